/*
 * Implements `remote ctl`: it turns the words after ctl into an AutomationRequest, sends that as
 * one JSON line to the running program's socket and prints the answer's result. run_ctl drives the
 * steps in order: help, then parse_ctl_arguments (a refusal exits with 2), then for a semantic
 * call an optional secret line read from standard input, then exchange_automation_request against
 * the socket path built from XDG_RUNTIME_DIR, and last a check of the answer's shape. Every
 * failure after parsing prints one line on stderr and returns 1. Each request uses its own
 * connection, and its write side is shut so the endpoint sees where the request ends.
 */
#include "platform/automation_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/automation_server.h"
#include "platform/os_error.h"
#include "platform/strict_json.h"
#include "platform/unique_fd.h"

namespace remote::platform {

namespace {

// The largest answer the client reads: a tree of many thousand nodes fits.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// Bounds the whole wait for the answer line in run_ctl. The clock starts after the request is
// sent, and the limit covers all reads together rather than each read.
constexpr std::chrono::seconds kAnswerTimeout{30};
// A text read from standard input for a semantic id: well inside the request line's limit.
constexpr std::size_t kMaxStdinText = 16 * 1024;

// Wraps a message as a failed parse, so that each refusal in parse_ctl_arguments is a single
// return.
[[nodiscard]] std::expected<AutomationRequest, std::string> usage_error(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace

// The help is built from automation_calls, so a call listed there appears here without any change
// to this text. Each call's name and arguments are padded to 40 columns before its summary.
std::string ctl_usage() {
    std::string text =
        "usage: remote ctl CALL [ARGS]\n"
        "Talks to the running program of the same user through its automation endpoint\n"
        "($XDG_RUNTIME_DIR/velto/remote/automation.sock) and prints the result as JSON.\n"
        "calls:\n";
    for (const auto& call : automation_calls()) {
        const std::string head =
            call.arguments.empty() ? std::string(call.name) : fmt::format("{} {}", call.name, call.arguments);
        text += fmt::format("  {:<40} {}\n", head, call.summary);
    }
    text +=
        "A login waiting for a password, passphrase or one-time code shows its question in `status`\n"
        "(session.prompt); answer it with `remote ctl semantic remote.session.secret.submit --stdin`\n"
        "and the answer on standard input, or cancel it with remote.session.secret.cancel.\n"
        "Where the desktop keyring can keep it (session.prompt.can_remember), run\n"
        "remote.session.secret.remember first to remember the answer on this device;\n"
        "remote.connection:ID:forget-secret (on the connection's edit screen) forgets it.\n";
    text += "exit status: 0 done, 1 the call failed or no program answered, 2 a usage error\n";
    return text;
}

std::expected<AutomationRequest, std::string> parse_ctl_arguments(const std::vector<std::string>& args,
                                                                  const std::filesystem::path& cwd) {
    if (args.empty()) return usage_error("missing CALL");
    const std::string& call = args[0];
    const std::size_t extra = args.size() - 1;
    // Yields the refusal message when the number of words after CALL lies outside low..high, and
    // nothing otherwise.
    const auto count = [&](std::size_t low, std::size_t high) -> std::optional<std::string> {
        if (extra < low || extra > high) return fmt::format("wrong number of arguments for `{}`", call);
        return std::nullopt;
    };
    if (call == "resources" || call == "tree" || call == "status" || call == "terminal") {
        if (auto e = count(0, 0)) return usage_error(*e);
        if (call == "resources") return ResourcesCall{};
        if (call == "tree") return TreeCall{};
        if (call == "terminal") return TerminalCall{};
        return StatusCall{};
    }
    if (call == "invoke") {
        if (extra < 2) return usage_error("invoke needs RESOURCE and ACTION");
        InvokeCall c{args[1], args[2], nlohmann::json::object()};
        // Each further word is split at its first '=': `a=1` gives a:"1" and `b=x=y` gives
        // b:"x=y". Both `=x` and `x` are refused, and so is a name given twice, so one argument
        // never silently replaces another.
        for (std::size_t i = 3; i < args.size(); ++i) {
            const auto eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0)
                return usage_error(fmt::format("argument `{}` is not NAME=TEXT", args[i]));
            const std::string name = args[i].substr(0, eq);
            if (c.arguments.contains(name)) return usage_error(fmt::format("argument `{}` given twice", name));
            c.arguments[name] = args[i].substr(eq + 1);
        }
        return c;
    }
    if (call == "semantic") {
        // The second word decides the form. `--stdin` marks the text as one that run_ctl reads
        // later, so the literal text "--stdin" cannot be sent this way; any other single word is
        // the text itself.
        if (extra == 1) return SemanticCall{args[1], std::monostate{}};
        if (extra == 2 && args[2] == "--stdin") return SemanticCall{args[1], std::string(), true};
        if (extra == 2) return SemanticCall{args[1], args[2]};
        if (extra == 3 && args[2] == "--kind") {
            int kind = -1;
            const auto& t = args[3];
            // The whole word must be a number in range. "3" gives Increment, while "3x" leaves p
            // short of the end and "10" is past the last kind, so both are refused.
            const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), kind);
            if (ec != std::errc() || p != t.data() + t.size() || kind < 0 || kind >= kArgumentKindCount) {
                return usage_error(fmt::format("--kind takes 0 to {}", kArgumentKindCount - 1));
            }
            return SemanticCall{args[1], static_cast<ArgumentKind>(kind)};
        }
        return usage_error("semantic takes ID [TEXT | --stdin | --kind N]");
    }
    if (call == "screenshot") {
        if (auto e = count(1, 1)) return usage_error(*e);
        if (args[1].empty()) return usage_error("screenshot needs a file name");
        std::filesystem::path path(args[1]);
        // With cwd /home/u/dir, `shot.png` becomes /home/u/dir/shot.png, and `../a.png` becomes
        // /home/u/a.png after normalising. Either way the request carries an absolute path.
        if (path.is_relative()) path = cwd / path;
        return ScreenshotCall{path.lexically_normal().string()};
    }
    return usage_error(fmt::format("unknown call `{}`", call));
}

std::expected<std::string, std::string> exchange_automation_request(const std::filesystem::path& socket_path,
                                                                    const std::string& line,
                                                                    std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating zero. addr was zeroed, so copying only the
    // characters leaves the path terminated.
    if (socket_path.native().size() >= sizeof addr.sun_path) {
        return std::unexpected(fmt::format("socket path too long: {}", socket_path.string()));
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(fmt::format("{}: {}", kCannotCreateSocket, os_error_text(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected(
            fmt::format("no running program answers at {}: {}", socket_path.string(), os_error_text(errno)));
    }
    const std::string request = line + "\n";
    // A program that turns the connection away answers and closes at once, possibly before the
    // request is written: the answer it left is still readable, so a failed send only counts
    // when nothing was said.
    std::string send_error;
    // Loops over partial sends. MSG_NOSIGNAL makes a peer that has already closed produce an error
    // here instead of a SIGPIPE.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            send_error = fmt::format("cannot send the request: {}", os_error_text(errno));
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);

    // The write side has been shut, which tells the endpoint the request is complete. From here a
    // single deadline bounds the whole read, and each poll is given only the milliseconds still
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char buffer[64 * 1024];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected("no answer from the program in time");
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout loops back to the deadline check, and that check then fails the exchange.
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // When the send had failed and nothing more can be read, the send error is reported as the
        // cause.
        if (n <= 0 && !send_error.empty()) return std::unexpected(send_error);
        if (n < 0) return std::unexpected(fmt::format("cannot read the answer: {}", os_error_text(errno)));
        if (n == 0) return std::unexpected("the program closed the connection without an answer");
        answer.append(buffer, static_cast<std::size_t>(n));
        // Only the first line counts as the answer, and anything after its newline is dropped. The
        // size cap is checked only while no newline has arrived yet.
        if (const auto end = answer.find('\n'); end != std::string::npos) return answer.substr(0, end);
        if (answer.size() > kMaxAnswerBytes) return std::unexpected("the answer is too long");
    }
}

int run_ctl(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        std::fputs(ctl_usage().c_str(), stdout);
        return 0;
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, relative screenshot names are resolved from the
    // root instead.
    auto request = parse_ctl_arguments(args, ec ? std::filesystem::path("/") : cwd);
    if (!request) {
        std::fprintf(stderr, "remote ctl: %s\n%s", request.error().c_str(), ctl_usage().c_str());
        return 2;
    }
    const auto fail = [](const std::string& text) {
        std::fprintf(stderr, "remote ctl: %s\n", text.c_str());
        return 1;
    };
    // Reads up to the first newline or end of input. A line of 16384 characters is accepted; one
    // more character fails with status 1 before anything is sent.
    if (auto* semantic = std::get_if<SemanticCall>(&*request); semantic && semantic->text_from_stdin) {
        // One line, as long as a request may carry; the line break is no part of it.
        std::string text;
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
            if (text.size() >= kMaxStdinText) return fail("the text on standard input is too long");
            text.push_back(static_cast<char>(c));
        }
        semantic->argument = std::move(text);
    }
    // Finds the socket from XDG_RUNTIME_DIR through automation_socket_path, the same function the
    // server uses to name it.
    auto runtime = runtime_directory();
    if (!runtime) return fail(runtime.error() + ": cannot find the program's endpoint");
    auto line = exchange_automation_request(automation_socket_path(*runtime), encode_automation_request(*request),
                                            kAnswerTimeout);
    if (!line) return fail(line.error());
    auto answer = parse_strict_json(*line);
    // The answer line must be a JSON object with a boolean "ok". On failure its "error" text is
    // shown when that is a string, and a generic line otherwise.
    if (!answer || !answer->is_object() || !answer->contains("ok") || !(*answer)["ok"].is_boolean()) {
        return fail("the program gave a malformed answer");
    }
    if (!(*answer)["ok"].get<bool>()) {
        const auto& error = (*answer)["error"];
        return fail(error.is_string() ? error.get<std::string>() : "the call failed");
    }
    // A success without "result" prints null. Invalid UTF-8 inside strings is replaced rather than
    // raising an exception while printing.
    const auto& result = answer->contains("result") ? (*answer)["result"] : nlohmann::json();
    std::printf("%s\n", result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

}  // namespace remote::platform
