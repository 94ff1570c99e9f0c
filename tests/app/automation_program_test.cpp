// The running program driven from outside as another program of the user would: `remote ctl`
// over the automation endpoint, against the real window under the offscreen platform.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "library/profile_document.h"
#include "platform/document/store.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exit status and captured output of one child command. code is -1 when the shell did not exit
// normally, for example when it was killed by a signal.
struct Result {
    int code;
    std::string out;
    std::string err;
};

// Each test gets its own temporary directory holding the runtime directory, through which ctl
// finds the program, and the library database. Runs therefore never reach one another's program or
// data.
class RunningProgram : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = dir.path() / "run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        db = dir.path() / "library.db";
    }
    // stop() does nothing when no child is running, so TearDown may follow a test that already
    // stopped the program or never started it.
    void TearDown() override { stop(); }

    void start() {
        // The child sets its environment and replaces itself with the program under the offscreen
        // Qt platform, with DISPLAY unset, so no display server is needed.
        pid = ::fork();
        if (pid == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("VELTO_REMOTE_DOCUMENT", db.c_str(), 1);
            ::unsetenv("VELTO_REMOTE_SAMPLE");
            // Sync is on only when a test chose a sync folder; otherwise a value inherited from
            // the caller's environment is removed.
            if (sync)
                ::setenv("VELTO_REMOTE_SYNC_DIR", sync->c_str(), 1);
            else
                ::unsetenv("VELTO_REMOTE_SYNC_DIR");
            // live must be set before start() is called. It turns on real sessions and supplies a
            // password through the environment.
            if (live) {
                ::setenv("REMOTE_LIVE_SESSIONS", "1", 1);
                ::setenv("REMOTE_SSH_PASSWORD", "not-used", 1);
            }
            ::unsetenv("DISPLAY");
            ::execl(REMOTE_BINARY, REMOTE_BINARY, "--size", "1280x800", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A socket left by an earlier run may still be there: wait until this program answers.
        for (int i = 0; i < 100; ++i) {
            // Polls up to 100 times at 100 ms intervals, about ten seconds in all. Only a
            // successful tree call counts, so a socket left by an earlier run does not end the
            // wait.
            if (ctl("tree").code == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the program opened no endpoint";
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        // pid is reset so a second stop(), such as the one in TearDown, does nothing.
        pid = -1;
    }

    Result ctl(const std::string& args) {
        const auto out = dir.path() / "out.txt";
        const auto err = dir.path() / "err.txt";
        // Runs through the shell from the temporary directory, so relative paths in args resolve
        // there. stdout and stderr are sent to files that are read back. args is pasted in
        // unquoted, so callers add their own single quotes.
        const std::string cmd = "cd " + dir.path().string() + " && XDG_RUNTIME_DIR=" + runtime.string() + " " +
                                REMOTE_BINARY + " ctl " + args + " >" + out.string() + " 2>" + err.string();
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, remote::test::read_file(out),
                remote::test::read_file(err)};
    }
    json ctl_json(const std::string& args) {
        const Result r = ctl(args);
        EXPECT_EQ(r.code, 0) << args << "\n" << r.err;
        // On failure an expectation is recorded and a null json is returned instead of parsing
        // empty output, so later lookups fail as expectations.
        return r.code == 0 ? json::parse(r.out) : json();
    }
    bool semantic(const std::string& id, const std::string& text = {}) {
        // The id and the optional text are each wrapped in single quotes for the shell; the text
        // argument is left off entirely when empty.
        const Result r = ctl("semantic '" + id + "'" + (text.empty() ? "" : " '" + text + "'"));
        EXPECT_EQ(r.code, 0) << id << "\n" << r.err;
        return r.code == 0;
    }

    std::vector<remote::doc::ConnectionProfile> stored_profiles() {
        remote::platform::StoreOptions options;
        options.location.database = db;
        // Opens the database directly, which works only after stop(): while the window runs it
        // holds the library, as the import test shows.
        auto store = remote::platform::DocumentStore::open(options);
        EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
        return store ? remote::library::load_profiles((*store)->document())
                     : std::vector<remote::doc::ConnectionProfile>{};
    }

    remote::test::TempDir dir;
    fs::path runtime;
    fs::path db;
    // -1 means no child is running.
    pid_t pid = -1;
    bool live = false;
    // When set, start() passes it to the child as the sync folder.
    std::optional<fs::path> sync;
};

// Every node of the tree with a given label prefix.
void find_nodes(const json& node, const std::string& prefix, std::vector<json>& out) {
    // Walks depth-first, a parent before its children. value() gives an empty label or an empty
    // children list to nodes that lack them.
    if (node.value("label", "").starts_with(prefix)) out.push_back(node);
    for (const auto& child : node.value("children", json::array())) find_nodes(child, prefix, out);
}
std::vector<json> nodes_labelled(const json& tree, const std::string& prefix) {
    std::vector<json> out;
    find_nodes(tree, prefix, out);
    return out;
}

// The program is started twice. The profile is checked in the database only after the first stop,
// and the second run deletes a profile that was loaded from that database.
TEST_F(RunningProgram, CreateAndDeleteAProfileThroughSemanticIds) {
    start();
    ASSERT_TRUE(semantic("remote.connection.new"));
    ASSERT_TRUE(semantic("remote.field:name", "Build box"));
    ASSERT_TRUE(semantic("remote.field:host", "build.example.net"));
    ASSERT_TRUE(semantic("remote.field:user", "alice"));
    ASSERT_TRUE(semantic("remote.form.save"));

    // The new row is in the tree, and in the document.
    const json tree = ctl_json("tree");
    // The row label joins name, kind and user@host:port. Port 22 shows although the form never set
    // one.
    const auto rows = nodes_labelled(tree, "Build box, SSH, alice@build.example.net:22");
    ASSERT_EQ(rows.size(), 1u) << tree.dump(2);
    EXPECT_EQ(rows[0]["role"], "list item");
    EXPECT_TRUE(rows[0].contains("bounds"));
    const std::string select = rows[0]["id"];
    ASSERT_TRUE(select.starts_with("remote.connection:") && select.ends_with(":select")) << select;
    // The select id is "remote.connection:" (18 characters), then the id, then ":select" (7
    // characters). Taking size minus 25 characters from offset 18 leaves the bare id.
    const std::string id = select.substr(18, select.size() - 18 - 7);
    stop();
    auto stored = stored_profiles();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id.to_string(), id);
    EXPECT_EQ(stored[0].name, "Build box");
    EXPECT_EQ(stored[0].host, "build.example.net");

    // Delete goes through the confirmation; until it is confirmed nothing changes.
    start();
    ASSERT_TRUE(semantic("remote.connection:" + id + ":edit"));
    ASSERT_TRUE(semantic("remote.connection:" + id + ":delete"));
    const json asking = ctl_json("tree");
    const auto dialogs = nodes_labelled(asking, "Delete Build box");
    ASSERT_EQ(dialogs.size(), 1u) << asking.dump(2);
    EXPECT_EQ(dialogs[0]["role"], "dialog");
    EXPECT_EQ(dialogs[0]["states"]["modal"], true);
    // While the modal confirmation is up, the form's Save is not handled: ctl exits 1 with exactly
    // this message.
    const Result refused = ctl("semantic remote.form.save");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "remote ctl: semantic id not handled: remote.form.save\n");
    ASSERT_TRUE(semantic("remote.confirmation.confirm"));
    // The confirmed delete leaves the form: its Save is gone and cannot write the profile back.
    EXPECT_EQ(ctl("semantic remote.form.save").code, 1);
    const json after = ctl_json("tree");
    EXPECT_TRUE(nodes_labelled(after, "Build box").empty()) << after.dump(2);
    // The id must be absent from the whole dumped tree, not only from row labels.
    EXPECT_EQ(after.dump().find(id), std::string::npos) << after.dump(2);
    EXPECT_EQ(nodes_labelled(after, "No machines yet").size(), 1u);
    stop();
    EXPECT_TRUE(stored_profiles().empty());
}

// A notice goes by itself: some seconds after it was shown the window, left alone (reading the
// tree wakes nothing), no longer offers it.
TEST_F(RunningProgram, ANoticeClearsItselfWithoutInput) {
    start();
    ASSERT_TRUE(semantic("remote.connection.new"));
    ASSERT_TRUE(semantic("remote.field:name", "Build box"));
    ASSERT_TRUE(semantic("remote.field:host", "build.example.net"));
    ASSERT_TRUE(semantic("remote.form.save"));
    const auto rows = nodes_labelled(ctl_json("tree"), "Build box, SSH");
    ASSERT_EQ(rows.size(), 1u);
    const std::string select = rows[0]["id"];
    const std::string id = select.substr(18, select.size() - 18 - 7);
    ASSERT_TRUE(semantic("remote.connection:" + id + ":edit"));
    ASSERT_TRUE(semantic("remote.connection:" + id + ":delete"));
    // Cancelling the delete is what puts up the notice that the checks below look for, together
    // with its dismiss control.
    ASSERT_TRUE(semantic("remote.confirmation.cancel"));
    const std::string shown = ctl_json("tree").dump();
    EXPECT_NE(shown.find("remote.action.notice"), std::string::npos);
    EXPECT_NE(shown.find("remote.notice.dismiss"), std::string::npos);

    // The wait is fixed at ten seconds, so the notice must clear itself within that time for the
    // test to pass.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::string later = ctl_json("tree").dump();
    EXPECT_EQ(later.find("remote.action.notice"), std::string::npos) << later;
}

// `remote import ssh-config`: written straight into the library without a window, refused while
// another process holds it, and handed to the running window through its endpoint, where it is
// dispatched like a form's save. Importing again updates and never duplicates.
TEST_F(RunningProgram, ImportSshConfigDirectlyAndThroughTheWindow) {
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".ssh" / "conf.d");
    // The config mixes entries the importer must handle. It has an Include of conf.d, a concrete
    // host web whose ProxyCommand would create the marker file ran if it were executed, a wildcard
    // Host * and a Match block.
    remote::test::write_file(home / ".ssh" / "config",
                             "Include conf.d/*\nHost web\n  HostName web.example.com\n  User deploy\n"
                             "  ProxyCommand touch " +
                                 (dir.path() / "ran").string() +
                                 "\nHost *\n  Port 2200\n"
                                 "Match all\n  User nobody\n");
    // lab is concrete and !skip is negated, so together with Host * the summary counts two skipped
    // patterns.
    remote::test::write_file(home / ".ssh" / "conf.d" / "lab", "Host lab !skip\n  Port 2022\n");
    // Like ctl, but HOME points at the fake home so the default config is found, and the database
    // path is given so the import can write without a window.
    const auto import = [&](const std::string& args) {
        const auto out = dir.path() / "import.out";
        const auto err = dir.path() / "import.err";
        const std::string cmd = "HOME=" + home.string() + " XDG_RUNTIME_DIR=" + runtime.string() +
                                " VELTO_REMOTE_DOCUMENT=" + db.string() + " " + REMOTE_BINARY + " import " + args +
                                " >" + out.string() + " 2>" + err.string();
        const int status = std::system(cmd.c_str());
        return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, remote::test::read_file(out),
                      remote::test::read_file(err)};
    };
    const auto summary = (home / ".ssh" / "config").string() +
                         ": 2 hosts in 2 files; skipped 2 wildcard or negated patterns and 1 Match block\n";

    Result r = import("ssh-config --dry-run");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, summary + "would add: lab\nwould add: web\ndry run: the library was not changed\n");
    EXPECT_TRUE(stored_profiles().empty());

    r = import("ssh-config");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, summary + "added: lab\nadded: web\n");
    auto stored = stored_profiles();
    ASSERT_EQ(stored.size(), 2U);
    std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // web has no Port of its own and takes 2200 from Host *. lab keeps 2022 from its own block,
    // which the Include places before Host *. lab has no HostName, so its host is its alias, and
    // the skipped Match block gives it no user.
    EXPECT_EQ((std::tuple{stored[1].name, stored[1].host, stored[1].user, stored[1].port, stored[1].kind}),
              (std::tuple{std::string("web"), std::string("web.example.com"), std::string("deploy"),
                          std::uint16_t{2200}, remote::doc::ConnectionKind::Ssh}));
    EXPECT_EQ((std::tuple{stored[0].host, stored[0].user, stored[0].port}),
              (std::tuple{std::string("lab"), std::string(), std::uint16_t{2022}}));
    // The marker file must not exist, proving the ProxyCommand was never run.
    EXPECT_FALSE(fs::exists(dir.path() / "ran")) << "a command of the configuration was run";

    {  // another process holds the library
        remote::platform::StoreOptions options;
        options.location.database = db;
        // A store held open by this test process makes the next import find the library in use and
        // exit 1. The holder is released at the end of the block.
        auto holder = remote::platform::DocumentStore::open(options);
        ASSERT_TRUE(holder) << holder.error();
        r = import("ssh-config");
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("in use by another Remote process"), std::string::npos) << r.err;
    }

    // With the window open the entries go to it (writing directly would be refused: the window
    // holds the library); a changed port updates the same profile.
    remote::test::write_file(home / ".ssh" / "conf.d" / "lab", "Host lab\n  Port 2023\n");
    start();
    // The window now holds the library, so the entries go to it instead. lab, rewritten without
    // !skip, drops the skipped count to one, and its new port is reported as updated.
    r = import("ssh-config");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, (home / ".ssh" / "config").string() +
                         ": 2 hosts in 2 files; skipped 1 wildcard or negated pattern and 1 Match block\n"
                         "updated: lab\nunchanged: web\n");
    stop();
    stored = stored_profiles();
    ASSERT_EQ(stored.size(), 2U);
    const auto lab = std::find_if(stored.begin(), stored.end(), [](const auto& p) { return p.name == "lab"; });
    ASSERT_NE(lab, stored.end());
    EXPECT_EQ(lab->port, 2023);

    // A config path that cannot be read exits 1 and names the path. An unknown option is a usage
    // error and exits 2.
    r = import("ssh-config " + (home / "missing").string());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot read " + (home / "missing").string()), std::string::npos) << r.err;
    EXPECT_EQ(import("ssh-config --bogus").code, 2);
}

TEST_F(RunningProgram, CtlCallsAndErrors) {
    // Without a running program.
    const Result nobody = ctl("tree");
    EXPECT_EQ(nobody.code, 1);
    EXPECT_TRUE(nobody.err.starts_with("remote ctl: no running program answers at ")) << nobody.err;

    start();
    const Result help = ctl("--help");
    EXPECT_EQ(help.code, 0);
    // Help lists each call on its own line, indented by two spaces.
    for (const char* call : {"resources", "invoke", "semantic", "tree", "screenshot", "status"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + call), std::string::npos) << call;
    }
    const Result usage = ctl("frobnicate");
    EXPECT_EQ(usage.code, 2);
    EXPECT_TRUE(usage.err.starts_with("remote ctl: unknown call `frobnicate`\nusage: remote ctl")) << usage.err;

    // A relative file name is the caller's, not the program's.
    const json shot = ctl_json("screenshot shot.png");
    // The name is resolved against ctl's working directory, the temporary directory from the cd in
    // ctl(), and the absolute path is reported back.
    EXPECT_EQ(shot["path"], (dir.path() / "shot.png").string());
    QImage image(QString::fromStdString((dir.path() / "shot.png").string()));
    // The image size matches the --size given to the program in start().
    EXPECT_EQ(image.size(), QSize(1280, 800));

    const json tree = ctl_json("tree");
    EXPECT_EQ(tree["label"], "Remote");
    EXPECT_EQ(tree["role"], "application");

    const Result unhandled = ctl("semantic remote.nowhere");
    EXPECT_EQ(unhandled.code, 1);
    EXPECT_EQ(unhandled.err, "remote ctl: semantic id not handled: remote.nowhere\n");
}

// A screenshot asked for at a FIFO or at the library's own database is refused at once; the
// program goes on answering and its library opens again afterwards.
TEST_F(RunningProgram, ScreenshotsNeverLandOnAFifoOrTheDatabase) {
    // A sync folder is set up so that a path inside it can be tried as a target.
    sync = dir.path() / "sync";
    start();
    const auto fifo = dir.path() / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* reason;
    } rows[] = {
        {fifo.string(), "it is a FIFO"},
        {"/dev/null", "it is a device"},
        {db.string(), "database"},
        {(*sync / "shot.png").string(), "sync folder"},
    };
    for (const auto& row : rows) {
        const Result r = ctl("screenshot '" + row.path + "'");
        // Each refusal exits 1, and the error names the kind of target that was refused.
        EXPECT_EQ(r.code, 1) << row.path;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    }
    // The FIFO is still in place, so the refused screenshot did not replace it.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(ctl_json("tree")["label"], "Remote");
    stop();
    EXPECT_TRUE(stored_profiles().empty());  // the database still opens
}

// Resources listed and invoked by id: actions reach the document, operations the record, and a
// background operation is left pending and finished on later frames, read back by `status`.
TEST_F(RunningProgram, ResourcesInvokeAndStatus) {
    // live makes connect actually dial. Port 1 on loopback is used below, where nothing is
    // expected to listen.
    live = true;
    start();
    ASSERT_TRUE(semantic("remote.connection.new"));
    ASSERT_TRUE(semantic("remote.field:name", "Lab"));
    ASSERT_TRUE(semantic("remote.field:host", "127.0.0.1"));
    ASSERT_TRUE(semantic("remote.field:port", "1"));
    ASSERT_TRUE(semantic("remote.field:user", "alice"));
    ASSERT_TRUE(semantic("remote.form.save"));

    const json listed = ctl_json("resources");
    ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump(2);
    EXPECT_EQ(listed[0]["id"], "remote.connections");
    ASSERT_EQ(listed[0]["children"].size(), 1u) << listed.dump(2);
    const json row = listed[0]["children"][0];
    EXPECT_EQ(row["label"], "Lab");
    const std::string id = row["id"];
    ASSERT_TRUE(id.starts_with("remote.connection:")) << id;

    // Arguments of an action are passed as key=value words after its name.
    EXPECT_EQ(ctl_json("invoke '" + id + "' rename 'value=Lab two'"), (json{{"state", "done"}}));
    EXPECT_EQ(ctl_json("invoke '" + id + "' favorite"), (json{{"state", "done"}}));
    EXPECT_EQ(nodes_labelled(ctl_json("tree"), "Lab two, SSH").size(), 1u);

    const Result unknown = ctl("invoke '" + id + "' explode");
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "remote ctl: unknown action `explode` of resource " + id + "\n");
    // Before any connect, both session and operation are null, and sync is off because no sync
    // folder was set.
    EXPECT_EQ(ctl_json("status"), (json{{"session", nullptr}, {"operation", nullptr}, {"sync", {{"state", "off"}}}}));

    // Nothing listens on port 1: the connection is begun, answered as pending, and fails later.
    const json begun = ctl_json("invoke '" + id + "' connect");
    ASSERT_EQ(begun["state"], "pending") << begun.dump();
    json status;
    // Polls for up to about ten seconds until an operation is reported and has left the pending
    // state.
    for (int i = 0; i < 100; ++i) {
        status = ctl_json("status");
        if (status["operation"].is_object() && status["operation"]["state"] != "pending") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(status["operation"].is_object()) << status.dump(2);
    // The operation id returned by invoke is the one status reports.
    EXPECT_EQ(status["operation"]["id"], begun["operation"]);
    EXPECT_EQ(status["operation"]["action"], "connect");
    EXPECT_EQ(status["operation"]["state"], "failed") << status.dump(2);
    // The session names its connection by the bare id, the resource id after its 18-character
    // prefix.
    EXPECT_EQ(status["session"]["connection"], id.substr(18));
    EXPECT_EQ(status["session"]["state"], "failed") << status.dump(2);

    stop();
    const auto stored = stored_profiles();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Lab two");
    EXPECT_TRUE(stored[0].favorite);
}

// A session left behind the list ends with its profile when another program deletes it.
TEST_F(RunningProgram, DeletingAProfileEndsItsSession) {
    live = true;
    start();
    ASSERT_TRUE(semantic("remote.connection.new"));
    ASSERT_TRUE(semantic("remote.field:name", "Lab"));
    ASSERT_TRUE(semantic("remote.field:host", "127.0.0.1"));
    ASSERT_TRUE(semantic("remote.field:port", "1"));
    ASSERT_TRUE(semantic("remote.field:user", "alice"));
    ASSERT_TRUE(semantic("remote.form.save"));
    const std::string id = ctl_json("resources")[0]["children"][0]["id"];

    ASSERT_EQ(ctl_json("invoke '" + id + "' connect")["state"], "pending");
    // Going back to the list leaves the session running behind it.
    ASSERT_TRUE(semantic("remote.nav.list"));
    EXPECT_EQ(ctl_json("status")["session"]["connection"], id.substr(18));
    EXPECT_EQ(ctl_json("invoke '" + id + "' delete"), (json{{"state", "done"}}));
    // Deleting through the resource also ends the session tied to that profile.
    EXPECT_EQ(ctl_json("status")["session"], nullptr);
    stop();
    EXPECT_TRUE(stored_profiles().empty());
}

// Garbage after our own log's last record: the next start sets it aside and says so in the
// status and the tree, where the user and other programs see it.
TEST_F(RunningProgram, ARepairedSyncLogShowsInStatusAndTree) {
    sync = dir.path() / "sync";
    start();
    ASSERT_TRUE(semantic("remote.connection.new"));
    ASSERT_TRUE(semantic("remote.field:name", "Lab"));
    ASSERT_TRUE(semantic("remote.field:host", "127.0.0.1"));
    ASSERT_TRUE(semantic("remote.form.save"));
    EXPECT_EQ(ctl_json("status")["sync"], (json{{"state", "ok"}}));
    stop();

    // Exactly one log ending in .changes is expected in the sync folder after one save.
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(*sync))
        if (e.path().extension() == ".changes") logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string whole = remote::test::read_file(logs[0]);
    // Four stray bytes are appended after the log's last record.
    remote::test::write_file(logs[0], whole + "\xde\xad\xbe\xef");

    start();
    const json status = ctl_json("status");
    // The damaged copy is set aside under a name that starts with the log's path followed by
    // .damaged-, and that name is given in detail.
    EXPECT_EQ(status["sync"]["state"], "recovered") << status.dump(2);
    const std::string detail = status["sync"].value("detail", "");
    EXPECT_NE(detail.find(logs[0].string() + ".damaged-"), std::string::npos) << detail;
    const auto nodes = nodes_labelled(ctl_json("tree"), "Sync recovered: ");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["id"], "remote.sync.status");
    // The log itself is restored to its content from before the stray bytes were added.
    EXPECT_EQ(remote::test::read_file(logs[0]), whole);
    stop();
    // The saved profile survives the repair.
    EXPECT_EQ(stored_profiles().size(), 1u);
}

}  // namespace
