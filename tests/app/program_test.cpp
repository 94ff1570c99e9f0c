// Runs the built program as a user would, under the offscreen platform.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/profile_document.h"
#include "platform/document/store.h"
#include "support/support.h"

namespace {

struct Result {
    int code;
    std::string output;
};

// Each test has a folder of its own, removed when it ends.
class Program : public ::testing::Test {
protected:
    std::filesystem::path temp_dir() const { return tmp_.path(); }
    std::filesystem::path temp_png(const std::string& name) const { return tmp_ / name; }

    // The program keeps its library in a file of the test's own, never in the user's home.
    Result run(const std::string& args, const std::string& env = "QT_QPA_PLATFORM=offscreen") const {
        const std::string cmd =
            "env -u DISPLAY -u WAYLAND_DISPLAY VELTO_REMOTE_DOCUMENT=" + (temp_dir() / "library.db").string() + " " +
            env + " " + REMOTE_BINARY + " " + args + " 2>&1";
        FILE* pipe = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (pipe != nullptr && fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
        const int status = pipe != nullptr ? pclose(pipe) : -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

private:
    remote::test::TempDir tmp_;
};

TEST_F(Program, ScreenshotWritesTheWindowSizedPng) {
    const auto png = temp_png("list.png");
    const auto r = run("--screenshot " + png.string());
    ASSERT_EQ(r.code, 0) << r.output;
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 1280);
    EXPECT_EQ(image.height(), 800);
    // The background token fills the frame.
    EXPECT_EQ(QColor(image.pixel(640, 400)), QColor(0x12, 0x14, 0x18));
}

TEST_F(Program, ScreenshotNeedsNoPlatformSetting) {
    const auto png = temp_png("auto.png");
    const auto r = run("--size 640x480 --scene narrow --screenshot " + png.string(), "QT_QPA_PLATFORM=");
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(QImage(QString::fromStdString(png.string())).size(), QSize(640, 480));
}

TEST_F(Program, BadInputGetsOneLineAndAnExitCode) {
    const struct {
        std::string args;
        std::string env;
        int code;
        std::string says;
    } rows[] = {
        {"--frobnicate", "QT_QPA_PLATFORM=offscreen", 2, "unknown option '--frobnicate'"},
        {"--size 12x", "QT_QPA_PLATFORM=offscreen", 2, "malformed size '12x'"},
        {"--size axb --screenshot x.png", "QT_QPA_PLATFORM=offscreen", 2, "malformed size"},
        {"--size 0x10", "QT_QPA_PLATFORM=offscreen", 2, "out of range"},
        {"--scene", "QT_QPA_PLATFORM=offscreen", 2, "needs a value"},
        {"--screenshot /nonexistent-dir/x.png", "QT_QPA_PLATFORM=offscreen", 1, "cannot write screenshot"},
        {"", "QT_QPA_PLATFORM=", 1, "xvfb-run"},
    };
    for (const auto& row : rows) {
        const auto r = run(row.args, row.env);
        EXPECT_EQ(r.code, row.code) << row.args << "\n" << r.output;
        EXPECT_NE(r.output.find(row.says), std::string::npos) << row.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("Aborted"), std::string::npos);
    }
}

TEST_F(Program, ForeignLibraryFileIsRefusedAndKept) {
    const auto foreign = temp_dir() / "foreign.db";
    {
        FILE* f = std::fopen(foreign.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a library at all\n", f);
        std::fclose(f);
    }
    const auto r = run("--screenshot " + temp_png("never.png").string(),
                       "QT_QPA_PLATFORM=offscreen VELTO_REMOTE_DOCUMENT=" + foreign.string());
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_FALSE(std::filesystem::exists(temp_png("never.png")));
    EXPECT_EQ(std::filesystem::file_size(foreign), 21U);
}

TEST_F(Program, SampleModeSeedsAnEmptyLibraryAndKeepsWhatIsStored) {
    const auto db = temp_dir() / "sample.db";
    std::filesystem::remove(db);
    const std::string env = "QT_QPA_PLATFORM=offscreen VELTO_REMOTE_SAMPLE=1 VELTO_REMOTE_DOCUMENT=" + db.string();
    ASSERT_EQ(run("--screenshot " + temp_png("sample.png").string(), env).code, 0);
    const auto read_back = [&] {
        remote::platform::StoreOptions options;
        options.location.database = db;
        auto store = remote::platform::DocumentStore::open(options);
        EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
        return store ? remote::library::load_profiles((*store)->document())
                     : std::vector<remote::doc::ConnectionProfile>{};
    };
    const auto first = read_back();
    ASSERT_EQ(first.size(), 8U);
    // A second start finds the stored library and writes no second copy of the samples.
    ASSERT_EQ(run("--screenshot " + temp_png("sample2.png").string(), env).code, 0);
    EXPECT_EQ(read_back(), first);
}

// Each review scene renders something other than the plain list. "narrow-open" reveals the
// navigation, which the wide window shows anyway, so it is compared with "narrow" (closed).
TEST_F(Program, EveryReviewSceneRendersItsOwnPicture) {
    // Every run uses the same data folder: the first stores the sample library, and every later
    // scene starts from that stored library (with ids other than its start-up list's).
    const std::string env =
        "QT_QPA_PLATFORM=offscreen VELTO_REMOTE_SAMPLE=1 VELTO_REMOTE_DOCUMENT=" + (temp_dir() / "scenes.db").string();
    const auto list_png = temp_png("scene-list.png");
    ASSERT_EQ(run("--screenshot " + list_png.string(), env).code, 0);
    const QImage list(QString::fromStdString(list_png.string()));
    ASSERT_FALSE(list.isNull());
    QImage narrow;
    for (const char* scene :
         {"narrow", "narrow-open", "form", "form-velto", "session-ssh", "session-vnc", "session-rdp", "session-velto",
          "session-connecting", "session-failed", "confirm-connect", "confirm-delete", "confirm-ssh-trust"}) {
        SCOPED_TRACE(scene);
        const auto png = temp_png(std::string("scene-") + scene + ".png");
        ASSERT_EQ(run(std::string("--scene ") + scene + " --screenshot " + png.string(), env).code, 0);
        const QImage shot(QString::fromStdString(png.string()));
        ASSERT_FALSE(shot.isNull());
        if (std::string_view(scene) == "narrow") narrow = shot;
        EXPECT_NE(shot, std::string_view(scene) == "narrow-open" ? narrow : list);
    }
}

TEST_F(Program, HelpAndVersion) {
    const auto help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.output.find("--screenshot"), std::string::npos);
    // Every scene is offered, the last included, and none is announced as still to come.
    EXPECT_NE(help.output.find("narrow, narrow-open, form"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("confirm-ssh-trust"), std::string::npos) << help.output;
    EXPECT_EQ(help.output.find("more arrive"), std::string::npos) << help.output;
    const auto version = run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output.rfind("Remote ", 0), 0U);
}

}  // namespace
