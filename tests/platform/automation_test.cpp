// The automation endpoint: the request reader and its answers, and the socket's protection.
#include "platform/automation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/automation_client.h"
#include "platform/automation_server.h"
#include "platform/strict_json.h"
#include "support/support.h"

namespace remote::platform {
namespace {

using nlohmann::json;

// Answers every call and remembers what it was asked.
class RecordingHandler final : public EndpointHandler {
public:
    // Every call made on the handler, in order, as text the tests compare.
    std::vector<std::string> calls;

    // Returns an application root holding one button. The button's Rect holds two corners, and the
    // endpoint reports them as width 11 - 1 = 10 and height 22 - 2 = 20.
    std::expected<AccessNode, std::string> accessibility_tree() override {
        calls.push_back("tree");
        AccessNode root{.role = AccessRole::Application, .label = "Remote"};
        root.children.push_back(AccessNode{.role = AccessRole::Button,
                                           .label = "Connect",
                                           .id = "remote.x:connect",
                                           .actionable = true,
                                           .states = {.checked = true},
                                           .bounds = Rect{1, 2, 11, 22}});
        return root;
    }
    // Records the id with a text or kind argument, the kind written as its integer. Every id but
    // "remote.unknown" is handled, and that id yields the "not handled" error.
    std::expected<bool, std::string> semantic_action(std::string_view id, const SemanticArgument& argument) override {
        std::string shown(id);
        if (const auto* text = std::get_if<std::string>(&argument)) shown += " text=" + *text;
        if (const auto* kind = std::get_if<ArgumentKind>(&argument)) shown += " kind=" + std::to_string(int(*kind));
        calls.push_back("semantic " + shown);
        return id != "remote.unknown";
    }
    // Arguments the request leaves out arrive as an empty object and are recorded as "{}".
    std::expected<json, std::string> invoke_action(const std::string& resource, const std::string& action,
                                                   const json& arguments) override {
        calls.push_back("invoke " + resource + " " + action + " " + arguments.dump());
        return json{{"done", true}};
    }
    std::expected<void, std::string> write_screenshot(const std::string& path) override {
        calls.push_back("screenshot " + path);
        return {};
    }
    // Records a dry run with a trailing " dry"; the result is a fixed empty "add" list.
    std::expected<json, std::string> import_entries(const std::string& source, const json& entries,
                                                    bool dry_run) override {
        calls.push_back("import " + source + " " + entries.dump() + (dry_run ? " dry" : ""));
        return json{{"add", json::array()}};
    }
};

TEST(AutomationProtocol, AnswersEachCallOrRefusesWithoutAskingTheApplication) {
    // The id alone is kMaxAutomationRequestBytes long, so the request line is over the limit.
    const std::string too_long = R"({"call":"semantic","id":")" + std::string(kMaxAutomationRequestBytes, 'a') + "\"}";
    // Rows give the request, the exact answer line and the single handler call expected. Refusals
    // are decided before the handler is asked. kind must be an integer from 0 to 9, and text and
    // kind can't both be given. Unknown members are refused before availability is checked. The
    // strict parser refuses duplicate members, trailing content and unclosed objects, and nesting
    // deeper than 4 levels is refused. RecordingHandler has no status, resources or terminal, so
    // these report "not available".
    const struct {
        std::string request;
        std::string answer;  // exact answer line
        std::string asked;   // what the application was asked, empty for nothing
    } rows[] = {
        {R"({"call":"semantic","id":"remote.form.save"})", R"({"ok":true,"result":{"handled":true}})",
         "semantic remote.form.save"},
        {R"({"call":"semantic","id":"remote.field:name","text":"db"})", R"({"ok":true,"result":{"handled":true}})",
         "semantic remote.field:name text=db"},
        {R"({"call":"semantic","id":"remote.connection:x:select","kind":9})",
         R"({"ok":true,"result":{"handled":true}})", "semantic remote.connection:x:select kind=9"},
        {R"({"call":"semantic","id":"remote.unknown"})",
         R"({"error":"semantic id not handled: remote.unknown","ok":false})", "semantic remote.unknown"},
        {R"({"call":"invoke","resource":"remote.connections","action":"new"})", R"({"ok":true,"result":{"done":true}})",
         "invoke remote.connections new {}"},
        {R"({"call":"invoke","resource":"r","action":"rename","arguments":{"value":"x"}})",
         R"({"ok":true,"result":{"done":true}})", R"(invoke r rename {"value":"x"})"},
        {R"({"call":"screenshot","path":"/tmp/a.png"})", R"({"ok":true,"result":{"path":"/tmp/a.png"}})",
         "screenshot /tmp/a.png"},
        {R"({"call":"import","source":"ssh-config","entries":[{"alias":"a"}],"dry_run":true})",
         R"({"ok":true,"result":{"add":[]}})", R"(import ssh-config [{"alias":"a"}] dry)"},
        {R"({"call":"import","source":"ssh-config","entries":[]})", R"({"ok":true,"result":{"add":[]}})",
         "import ssh-config []"},
        {R"({"call":"import","source":"ssh-config","entries":{}})",
         R"({"error":"member `entries` must be an array","ok":false})", ""},
        {R"({"call":"import","source":"ssh-config","entries":[],"dry_run":1})",
         R"({"error":"member `dry_run` must be true or false","ok":false})", ""},
        // What the handler does not offer is said plainly, not faked.
        {R"({"call":"status"})",
         R"({"error":"not available: the application does not offer the session status","ok":false})", ""},
        {R"({"call":"resources"})", R"({"error":"not available: the application does not offer resources","ok":false})",
         ""},
        {R"({"call":"terminal"})",
         R"({"error":"not available: the application does not offer the terminal","ok":false})", ""},
        {R"({"call":"terminal","extra":1})", R"({"error":"unknown member `extra`","ok":false})", ""},
        // Refusals.
        {R"({"call":"semantic","id":"remote.form.save","text":"a","kind":1})",
         R"({"error":"give either `text` or `kind`, not both","ok":false})", ""},
        {R"({"call":"semantic","id":"a","kind":10})",
         R"({"error":"member `kind` must be an integer from 0 to 9","ok":false})", ""},
        {R"({"call":"semantic","id":"a","kind":-1})",
         R"({"error":"member `kind` must be an integer from 0 to 9","ok":false})", ""},
        {R"({"call":"semantic","id":"a","kind":1.5})",
         R"({"error":"member `kind` must be an integer from 0 to 9","ok":false})", ""},
        {R"({"call":"semantic","id":7})", R"({"error":"member `id` must be a string, not integer","ok":false})", ""},
        {R"({"call":"semantic"})", R"({"error":"missing member `id`","ok":false})", ""},
        {R"({"call":"semantic","id":"remote.form.save","extra":1})", R"({"error":"unknown member `extra`","ok":false})",
         ""},
        {R"({"call":"invoke","resource":"r","action":"a","arguments":{"value":1}})",
         R"({"error":"argument `value` must be a string","ok":false})", ""},
        {R"({"call":"invoke","resource":"r","action":"a","arguments":["x"]})",
         R"({"error":"member `arguments` must be an object of texts","ok":false})", ""},
        {R"({"call":"screenshot","path":"relative.png"})",
         R"({"error":"member `path` must be an absolute file name","ok":false})", ""},
        {R"({"call":"launch"})", R"({"error":"unknown call `launch`","ok":false})", ""},
        {R"({"id":"remote.form.save"})", R"({"error":"missing member `call`","ok":false})", ""},
        {R"(["semantic"])", R"({"error":"a request is a JSON object","ok":false})", ""},
        {R"({"call":"tree","call":"tree"})", R"({"error":"malformed request: duplicate member `call`","ok":false})",
         ""},
        {R"({"call":"semantic","id":"a"} {})", "", ""},
        {"{\"call\":\"tree\"", "", ""},
        {R"({"call":"invoke","resource":"r","action":"a","arguments":{"v":{"w":{"x":{"y":"z"}}}}})",
         R"({"error":"request nested deeper than 4 levels","ok":false})", ""},
        {too_long, R"({"error":"request too long: more than 65536 bytes","ok":false})", ""},
    };
    for (const auto& row : rows) {
        RecordingHandler handler;
        // Answers put "error" before "ok" because nlohmann::json objects keep their keys sorted.
        const std::string answer = answer_automation_request(handler, row.request);
        // Parser messages vary, so only the "malformed request" prefix is checked for those rows.
        if (row.answer.empty()) {
            EXPECT_TRUE(answer.starts_with(R"({"error":"malformed request: )")) << row.request << "\n" << answer;
        } else {
            EXPECT_EQ(answer, row.answer) << row.request.substr(0, 200);
        }
        // Answers are framed by newlines, so an answer must never contain one.
        EXPECT_EQ(answer.find('\n'), std::string::npos);
        if (row.asked.empty()) {
            EXPECT_TRUE(handler.calls.empty()) << row.request.substr(0, 200);
        } else {
            EXPECT_EQ(handler.calls, std::vector<std::string>{row.asked});
        }
    }
}

// Roles are written in lowercase, states list only those set, and bounds become x, y, width and
// height as numbers. The root has no bounds and so no "bounds" member.
TEST(AutomationProtocol, TreeCarriesRolesStatesAndBounds) {
    RecordingHandler handler;
    const auto answer = parse_strict_json(answer_automation_request(handler, R"({"call":"tree"})"));
    ASSERT_TRUE(answer.has_value());
    const json& button = (*answer)["result"]["children"][0];
    EXPECT_EQ(button["role"], "button");
    EXPECT_EQ(button["id"], "remote.x:connect");
    EXPECT_EQ(button["actionable"], true);
    EXPECT_EQ(button["states"], (json{{"checked", true}}));
    EXPECT_EQ(button["bounds"], (json{{"x", 1.0}, {"y", 2.0}, {"width", 10.0}, {"height", 20.0}}));
    EXPECT_FALSE((*answer)["result"].contains("bounds"));
}

TEST(AutomationProtocol, ErrorTextsStayOnOneLine) {
    // The newline is escaped inside the JSON string, so the error stays on one line.
    EXPECT_EQ(automation_failure("two\nlines"), R"({"error":"two\nlines","ok":false})");
}

// parse_ctl_arguments builds a request from command-line words, with "/work/dir" as the working
// directory. A relative screenshot path is joined to that directory. invoke arguments split at the
// first '=', so "value=x=y" gives "x=y". A missing '=', a repeated key, extra words, or a kind
// that is not an integer from 0 to 9 are usage errors.
TEST(AutomationClient, CommandLineBuildsTheRequest) {
    const struct {
        std::vector<std::string> args;
        std::string request;  // empty: a usage error
    } rows[] = {
        {{"tree"}, R"({"call":"tree"})"},
        {{"status"}, R"({"call":"status"})"},
        {{"terminal"}, R"({"call":"terminal"})"},
        {{"terminal", "x"}, ""},
        {{"resources"}, R"({"call":"resources"})"},
        {{"semantic", "remote.form.save"}, R"({"call":"semantic","id":"remote.form.save"})"},
        {{"semantic", "remote.field:name", "db 1"}, R"({"call":"semantic","id":"remote.field:name","text":"db 1"})"},
        {{"semantic", "remote.connection:a:select", "--kind", "9"},
         R"({"call":"semantic","id":"remote.connection:a:select","kind":9})"},
        {{"invoke", "remote.connection:a", "rename", "value=x=y"},
         R"({"action":"rename","arguments":{"value":"x=y"},"call":"invoke","resource":"remote.connection:a"})"},
        {{"screenshot", "shots/a.png"}, R"({"call":"screenshot","path":"/work/dir/shots/a.png"})"},
        {{"screenshot", "/tmp/b.png"}, R"({"call":"screenshot","path":"/tmp/b.png"})"},
        {{}, ""},
        {{"tree", "extra"}, ""},
        {{"semantic"}, ""},
        {{"semantic", "a", "--kind", "x"}, ""},
        {{"semantic", "a", "--kind", "10"}, ""},
        {{"invoke", "r"}, ""},
        {{"invoke", "r", "a", "novalue"}, ""},
        {{"invoke", "r", "a", "v=1", "v=2"}, ""},
        {{"screenshot"}, ""},
        {{"frobnicate"}, ""},
    };
    for (const auto& row : rows) {
        const auto request = parse_ctl_arguments(row.args, "/work/dir");
        if (row.request.empty()) {
            EXPECT_FALSE(request.has_value()) << ::testing::PrintToString(row.args);
        } else {
            ASSERT_TRUE(request.has_value()) << ::testing::PrintToString(row.args) << request.error();
            // Encoding sorts keys, hence "action" first for invoke.
            EXPECT_EQ(encode_automation_request(*request), row.request);
            // What the client sends, the endpoint reads back as the same request.
            EXPECT_TRUE(parse_automation_request(encode_automation_request(*request)).has_value());
        }
    }
}

// ---- the socket ----

class AutomationSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime.path().c_str(), 0700);
        // open creates velto/remote under the runtime directory and the socket inside it.
        auto opened = AutomationServer::open(runtime.path());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        server = std::move(*opened);
    }

    // Connects a client; -1 when the connection itself fails.
    int connect_client() const {
        // A blocking client socket; tests read from it with MSG_DONTWAIT, so they never wait on
        // it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, server->socket_path().c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Serves until `fd` has a whole line to read (or is closed), then reads it.
    std::string read_line(int fd) {
        // Each of up to 500 rounds services the server, then polls 10 ms. Bytes are read one at a
        // time, so only one line is consumed and any later line stays for the next call.
        // "<closed>" means the peer ended with nothing pending, "<timeout>" means no line came.
        std::string line;
        for (int round = 0; round < 500; ++round) {
            // The server runs on this thread, so nothing is accepted or answered unless service is
            // called here.
            server->service(handler);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char c;
            while (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) {
                if (c == '\n') return line;
                line += c;
            }
            // A peek that returns 0 means the server closed the connection; peeking consumes
            // nothing if data is still on the way.
            if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0) return line.empty() ? "<closed>" : line;
        }
        return "<timeout>";
    }

    static void send_text(int fd, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; the
        // whole text must go out in one send.
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    test::TempDir runtime;
    RecordingHandler handler;
    std::unique_ptr<AutomationServer> server;
};

// The directory must be 0700 and the socket 0600, at the path automation_socket_path gives;
// destroying the server removes the socket file.
TEST_F(AutomationSocket, PrivateDirectoryAndSocket) {
    struct stat st {};
    ASSERT_EQ(::stat((runtime / "velto/remote").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(server->socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(server->socket_path(), automation_socket_path(runtime.path()));
    // Gone with the server.
    server.reset();
    EXPECT_NE(::lstat((runtime / "velto/remote/automation.sock").c_str(), &st), 0);
}

TEST_F(AutomationSocket, AnswersRequestsInOrderAcrossSplitWrites) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    send_text(fd, R"({"call":"semantic",)");
    // Half a request without a newline must not reach the handler.
    server->service(handler);
    EXPECT_TRUE(handler.calls.empty());
    // The first request's rest and a second request arrive in one write; both are answered in
    // order.
    send_text(fd, "\"id\":\"remote.a\"}\n{\"call\":\"semantic\",\"id\":\"remote.b\"}\n");
    EXPECT_EQ(read_line(fd), R"({"ok":true,"result":{"handled":true}})");
    EXPECT_EQ(read_line(fd), R"({"ok":true,"result":{"handled":true}})");
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"semantic remote.a", "semantic remote.b"}));
    ::close(fd);
}

TEST_F(AutomationSocket, ALineWithoutEndPastTheLimitEndsTheConnection) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // Sends 4096-byte chunks with no newline until more than one chunk past the limit. It runs on
    // its own thread because send can block on a full buffer while this thread services the
    // server, and it stops when the server closes.
    std::thread writer([&] {
        for (std::size_t sent = 0; sent <= kMaxAutomationRequestBytes + chunk.size(); sent += chunk.size()) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        }
    });
    // The server answers the over-long line with an error, then closes the connection; the handler
    // is never asked.
    EXPECT_EQ(read_line(fd), R"({"error":"request too long: more than 65536 bytes","ok":false})");
    writer.join();
    EXPECT_EQ(read_line(fd), "<closed>");
    EXPECT_TRUE(handler.calls.empty());
    ::close(fd);
}

TEST_F(AutomationSocket, ClientsBeyondTheLimitAreTurnedAway) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < kMaxAutomationClients; ++i) {
        fds.push_back(connect_client());
        ASSERT_GE(fds.back(), 0);
    }
    // Service accepts the pending connections, so all kMaxAutomationClients slots are taken.
    server->service(handler);
    EXPECT_EQ(server->client_count(), kMaxAutomationClients);
    const int extra = connect_client();
    ASSERT_GE(extra, 0);
    // The extra client is accepted at socket level, told it is refused, and closed.
    EXPECT_EQ(read_line(extra), R"({"error":"connection refused: already serving 8 clients","ok":false})");
    EXPECT_EQ(read_line(extra), "<closed>");
    // A client that leaves makes room.
    ::close(fds.back());
    fds.pop_back();
    // Service must see the close to free the slot before the next client connects.
    server->service(handler);
    const int next = connect_client();
    send_text(next, "{\"call\":\"semantic\",\"id\":\"remote.c\"}\n");
    EXPECT_EQ(read_line(next), R"({"ok":true,"result":{"handled":true}})");
    for (int fd : fds) ::close(fd);
    ::close(extra);
    ::close(next);
}

// Answers `resources` with a string of `size` bytes.
class BigAnswers final : public EndpointHandler {
public:
    // The default answer size is 1 MiB.
    std::size_t size = 1u << 20;
    std::expected<json, std::string> resources() override { return json(std::string(size, 'r')); }
};

TEST_F(AutomationSocket, ClientsThatNeverReadAreLetGoAtTheCap) {
    BigAnswers big;
    // Every slot taken by a client that keeps asking and never reads.
    std::vector<int> silent;
    for (std::size_t i = 0; i < kMaxAutomationClients; ++i) {
        silent.push_back(connect_client());
        ASSERT_GE(silent.back(), 0);
        std::string requests;
        // Each client queues 2 * kMaxAutomationPendingOutput / size requests. Each answer is at
        // least size bytes, so unread output would reach about twice the cap.
        for (std::size_t n = 0; n < 2 * kMaxAutomationPendingOutput / big.size; ++n)
            requests += "{\"call\":\"resources\"}\n";
        send_text(silent.back(), requests);
    }
    // The round == 0 guard makes at least one service run before the count is checked, since the
    // count is 0 until the connections are accepted. At most 200 rounds pass before every client
    // must be gone.
    for (int round = 0; round < 200 && (round == 0 || server->client_count() > 0); ++round) server->service(big);
    EXPECT_EQ(server->client_count(), 0u);

    // The slots are free again, and one answer larger than the cap still reaches a reader whole.
    big.size = kMaxAutomationPendingOutput + (1u << 20);
    const int next = connect_client();
    ASSERT_GE(next, 0);
    send_text(next, "{\"call\":\"resources\"}\n");
    std::string line;
    // Services and drains in 64 KiB reads, for up to 2000 rounds, until the answer's newline
    // arrives.
    for (int round = 0; round < 2000 && !line.ends_with('\n'); ++round) {
        server->service(big);
        char buffer[64 * 1024];
        for (ssize_t n; (n = ::recv(next, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) line.append(buffer, n);
    }
    ASSERT_TRUE(line.ends_with('\n'));
    // The answer's string must arrive complete, at exactly size bytes.
    EXPECT_EQ(json::parse(line)["result"].get<std::string>().size(), big.size);
    for (int fd : silent) ::close(fd);
    ::close(next);
}

// Connects as the user "nobody" from a child process and sends a request; returns what the
// child saw: "connect failed", or the first answer line.
std::string try_as_nobody(const std::filesystem::path& socket, AutomationServer& server, EndpointHandler& handler) {
    // The child reports its result through this pipe because it runs in a separate process.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return "no user nobody";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string seen;
        // setgid comes first because after setuid to nobody the process can no longer change its
        // group.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            seen = "setuid failed";
        } else {
            // exchange_automation_request needs the server to answer, so the parent keeps
            // servicing it until the child exits.
            auto answer = exchange_automation_request(socket, R"({"call":"semantic","id":"remote.form.save"})",
                                                      std::chrono::seconds(5));
            seen = answer ? *answer : answer.error();
        }
        (void)::write(pipe_fds[1], seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    // Polls with WNOHANG so the single-threaded server keeps being serviced while the child waits
    // for its answer.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        server.service(handler);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string seen;
    char buffer[512];
    // The parent closed its write end, so reading stops at end of file once the child has exited.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    ::close(pipe_fds[0]);
    return seen;
}

TEST_F(AutomationSocket, AnotherUsersConnectionIsRefused) {
    // Changing to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // As created, the directory keeps other users out altogether.
    EXPECT_NE(try_as_nobody(server->socket_path(), *server, handler).find("no running program answers"),
              std::string::npos);
    // Even with the way opened, the endpoint checks who is calling and does nothing for them.
    ::chmod(runtime.path().c_str(), 0755);
    ::chmod((runtime / "velto").c_str(), 0755);
    ::chmod((runtime / "velto/remote").c_str(), 0755);
    ::chmod(server->socket_path().c_str(), 0666);
    // With the permissions opened up, the connection gets through. It is refused with an error,
    // the handler is never asked, and no client is kept.
    EXPECT_EQ(try_as_nobody(server->socket_path(), *server, handler),
              R"({"error":"connection refused: this endpoint serves only its own user","ok":false})");
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(server->client_count(), 0u);
}

TEST(AutomationServerOpen, DirectoriesAndSocketsThatAreNotOurs) {
    {  // A directory of ours that others could enter is made private.
        // The directory already exists as 0755; open must tighten it to 0700 and succeed.
        test::TempDir runtime;
        std::filesystem::create_directories(runtime / "velto/remote");
        ::chmod((runtime / "velto/remote").c_str(), 0755);
        auto server = AutomationServer::open(runtime.path());
        ASSERT_TRUE(server.has_value()) << server.error();
        struct stat st {};
        ::stat((runtime / "velto/remote").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    {  // A symbolic link in place of the directory is refused.
        test::TempDir runtime, elsewhere;
        std::filesystem::create_directories(runtime / "velto");
        // A symbolic link in place of velto/remote must make open fail with "cannot open".
        std::filesystem::create_directory_symlink(elsewhere.path(), runtime / "velto/remote");
        auto server = AutomationServer::open(runtime.path());
        ASSERT_FALSE(server.has_value());
        EXPECT_NE(server.error().find("cannot open"), std::string::npos) << server.error();
    }
    {  // A file in place of the socket is left alone.
        test::TempDir runtime;
        std::filesystem::create_directories(runtime / "velto/remote");
        // A regular file at the socket path must make open fail and stay as it was.
        test::write_file(runtime / "velto/remote/automation.sock", "data");
        auto server = AutomationServer::open(runtime.path());
        ASSERT_FALSE(server.has_value());
        EXPECT_NE(server.error().find("is not a socket"), std::string::npos) << server.error();
        EXPECT_EQ(test::read_file(runtime / "velto/remote/automation.sock"), "data");
    }
    {  // A live endpoint is not taken over; a stale one is replaced.
        test::TempDir runtime;
        auto first = AutomationServer::open(runtime.path());
        ASSERT_TRUE(first.has_value()) << first.error();
        // While the first server listens, a second open on the same path must fail.
        auto second = AutomationServer::open(runtime.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_NE(second.error().find("another instance already serves"), std::string::npos) << second.error();
        // A program that ended without cleaning up leaves its socket behind.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // first holds a pointer, so this destroys the first server and removes its socket, which
        // frees the path for the bind below.
        first->reset();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, automation_socket_path(runtime.path()).c_str(), sizeof addr.sun_path - 1);
        // Binding without listening leaves a socket file that no one answers; open must replace
        // it.
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
        auto third = AutomationServer::open(runtime.path());
        EXPECT_TRUE(third.has_value()) << third.error();
    }
    if (::geteuid() == 0) {  // A directory of another user is refused.
        test::TempDir runtime;
        std::filesystem::create_directories(runtime / "velto/remote");
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // chown to another user needs root; a directory owned by someone else is refused.
        ASSERT_EQ(::chown((runtime / "velto/remote").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        auto server = AutomationServer::open(runtime.path());
        ASSERT_FALSE(server.has_value());
        EXPECT_NE(server.error().find("belongs to another user"), std::string::npos) << server.error();
    }
}

}  // namespace
}  // namespace remote::platform
