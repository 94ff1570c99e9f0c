// The worker against real servers on 127.0.0.1 (Xvnc with no security and with VNC
// Authentication, x11vnc on Xvfb): the picture arrives, and a click and a key reach an X
// client on the server's display.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/keyring.h"
#include "rfb/clipboard.h"
#include "rfb/peer_servers.h"
#include "vnc/status.h"
#include "vnc/worker.h"

namespace remote::vnc {
namespace {

using namespace std::chrono_literals;
using rfb::test::VncServer;
using rfb::test::VncServerKind;
using test::eventually;

// The root window colour the test server is asked to paint; kRootRgba is the same colour as pixel
// bytes.
constexpr const char* kRootColour = "#1E90FF";
constexpr rfb::Rgba kRootRgba{0x1E, 0x90, 0xFF, 255};
// Opaque white, which the xev window shows once it is mapped.
constexpr rfb::Rgba kWhite{255, 255, 255, 255};

// Reads the whole file, or an empty string if it cannot be opened yet, so polling a log that is
// still being created is harmless.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes pictures until the pixel at (x, y) shows `colour`.
::testing::AssertionResult picture_shows(VncHandle& handle, std::uint32_t x, std::uint32_t y, rfb::Rgba colour) {
    // The last frame seen is kept because take_new_frame returns only frames that have not been
    // taken yet. Without this, a poll that finds no new frame would lose the picture to check.
    std::optional<rfb::Framebuffer> latest;
    // eventually retries the lambda until it returns true or gives up; its result reports which
    // happened.
    const bool seen = eventually([&] {
        if (auto frame = handle.take_new_frame()) latest = std::move(frame);
        return latest && latest->get_pixel(x, y) == colour;
    });
    if (seen) return ::testing::AssertionSuccess();
    // A failure tells "nothing arrived" apart from "the wrong colour arrived".
    if (!latest) return ::testing::AssertionFailure() << "no picture arrived";
    const auto px = latest->get_pixel(x, y);
    // Prints the pixel's four channels and the frame generation, so a stale frame can be told from
    // a wrong one.
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int{px[0]} << "," << int{px[1]}
                                         << "," << int{px[2]} << "," << int{px[3]} << " at generation "
                                         << latest->generation();
}

// Connects, checks the picture, then clicks and types into an event logger on the right
// half of the server's display and reads what it saw.
void picture_click_and_key(VncServerKind kind, const std::string& server_password,
                           std::optional<std::string> client_password) {
    // The server paints its root in kRootColour, so pixel (2,2) proves the picture came through.
    VncServer server(kind, server_password, kRootColour);
    ASSERT_EQ(server.error(), "");
    // start_vnc fails synchronously only on setup errors; a bad connection shows up later in
    // status().
    auto handle = start_vnc("127.0.0.1", server.port(), std::move(client_password));
    ASSERT_TRUE(handle) << handle.error();
    // On timeout the status message and server log are attached to explain why.
    ASSERT_TRUE(eventually([&] { return handle->is_connected(); })) << handle->status().message << server.log();
    ASSERT_TRUE(picture_shows(*handle, 2, 2, kRootRgba)) << server.log();
    // Loopback is a fast link: the session stays with the raw-first order.
    EXPECT_EQ(handle->encoding_choice(), EncodingChoice{});

    // find_program returns an empty string when the tool is missing, which the asserts below turn
    // into a clear failure.
    const std::string xev = rfb::test::find_program("xev"), xdotool = rfb::test::find_program("xdotool");
    const std::string stdbuf = rfb::test::find_program("stdbuf");
    ASSERT_FALSE(xev.empty()) << "xev (x11-utils) is not installed";
    ASSERT_FALSE(xdotool.empty()) << "xdotool is not installed";
    ASSERT_FALSE(stdbuf.empty()) << "stdbuf (coreutils) is not installed";
    // The X display name is ":" followed by the server's display number.
    const std::string display = ":" + std::to_string(server.display());
    rfb::test::TempDir dir;
    const auto events = dir.path / "xev.log";
    // Line-buffered, so each event is in the log as soon as it is reported.
    rfb::test::Child logger(
        {stdbuf, "-oL", xev, "-display", display, "-geometry", "32x48+32+0", "-event", "keyboard", "-event", "button"},
        events);
    // Waits until the logger's window exists on the display, so input sent next cannot arrive
    // before it is there to receive it.
    ASSERT_EQ(
        rfb::test::run({xdotool, "search", "--sync", "--name", "Event Tester"}, {}, nullptr, {"DISPLAY=" + display}),
        0);
    // The logger's white window shows in the picture too.
    ASSERT_TRUE(picture_shows(*handle, 48, 24, kWhite)) << server.log();

    // The logger window sits at +32+0 with size 32x48, so (48,24) is its centre. The pointer moves
    // there with no buttons, presses button 1 (mask 1) and releases (mask 0), giving one full
    // click.
    handle->send_input(PointerInput{0, 48, 24});
    handle->send_input(PointerInput{1, 48, 24});
    handle->send_input(PointerInput{0, 48, 24});
    // Key down then up with keysym 0x61, which the log must report back as "a".
    handle->send_input(KeyInput{true, 0x61});
    handle->send_input(KeyInput{false, 0x61});
    // Keeps polling until the log shows both the button press and the key press, since events
    // reach the file asynchronously.
    const bool seen = eventually([&] {
        const std::string log = read_text(events);
        return log.find("ButtonPress event") != std::string::npos && log.find("button 1,") != std::string::npos &&
               log.find("KeyPress event") != std::string::npos && log.find("(keysym 0x61, a)") != std::string::npos;
    });
    EXPECT_TRUE(seen) << "the event logger saw:\n" << read_text(events) << server.log();
    // Sending input must leave the session connected.
    EXPECT_EQ(handle->status(), session::Status::connected());
}

// No password on the server and none given to the client.
TEST(VncPeerXvnc, NoSecurityPictureClickAndKey) {
    picture_click_and_key(VncServerKind::XvncNone, "", std::nullopt);
}

// The client gets the right password up front, so no prompt is expected.
TEST(VncPeerXvnc, VncAuthenticationPictureClickAndKey) {
    picture_click_and_key(VncServerKind::XvncPassword, "s3cr3t-pw", "s3cr3t-pw");
}

// The same check against x11vnc running on Xvfb.
TEST(VncPeerX11vnc, PictureClickAndKey) {
    picture_click_and_key(VncServerKind::X11vnc, "", std::nullopt);
}

// The clipboard both ways through a real server: text set with xclip on the server's display
// reaches the handle, and text the client sends is what xclip reads back there.
void clipboard_both_ways(VncServerKind kind, const std::string& from_server, const std::string& to_server,
                         const std::string& server_reads) {
    // This helper is run without a password; the server paints kRootColour as in the other tests.
    VncServer server(kind, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    // timeout is needed because xclip -o can hang when no clipboard owner answers.
    const std::string xclip = rfb::test::find_program("xclip"), timeout = rfb::test::find_program("timeout");
    ASSERT_FALSE(xclip.empty()) << "xclip is not installed";
    ASSERT_FALSE(timeout.empty()) << "timeout (coreutils) is not installed";
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    // A picture first, so the session is past the handshake before clipboard traffic starts.
    ASSERT_TRUE(picture_shows(*handle, 2, 2, kRootRgba)) << handle->status().message << server.log();
    const std::string display = ":" + std::to_string(server.display());

    // Server to client: xclip owns the clipboard until it is stopped.
    rfb::test::TempDir dir;
    const auto text_file = dir.path / "clip.txt";
    // The text goes through a file so that arbitrary bytes and newlines reach xclip unchanged.
    std::ofstream(text_file) << from_server;
    // With -quiet xclip stays in the foreground as the clipboard owner for as long as the Child
    // runs.
    rfb::test::Child owner({xclip, "-display", display, "-quiet", "-selection", "clipboard", text_file.string()},
                           dir.path / "xclip.log");
    std::optional<std::string> received;
    EXPECT_TRUE(eventually([&] {
        // Events with no text are skipped, and only text equal to from_server ends the wait.
        if (auto event = handle->take_clipboard(); event && event->text) received = event->text;
        return received == from_server;
    })) << "received: "
        << received.value_or("(nothing)") << " state " << static_cast<int>(handle->status().state) << " "
        << handle->status().message << server.log();

    // Client to server.
    ASSERT_TRUE(handle->send_input(ClipboardInput{to_server}));
    std::string read_back;
    EXPECT_TRUE(eventually([&] {
        read_back.clear();
        // Polls xclip on the server display, with a 5-second cap per attempt, until it reads back
        // the expected text.
        return rfb::test::run({timeout, "5", xclip, "-display", display, "-o", "-selection", "clipboard"}, {},
                              &read_back) == 0 &&
               read_back == server_reads;
    })) << "xclip read: "
        << read_back << server.log();

    // A text over the limit is not sent: the handle says so and the server keeps the last one.
    ASSERT_TRUE(handle->send_input(ClipboardInput{std::string(rfb::kDefaultClipboardLimit + 1, 'x')}));
    // The notice replaces any text event, so the first event taken after the send is expected to
    // be it.
    std::optional<ClipboardEvent> notice;
    EXPECT_TRUE(eventually([&] {
        if (auto event = handle->take_clipboard()) notice = event;
        return notice.has_value();
    }));
    if (notice) {
        EXPECT_FALSE(notice->text);
        // kDefaultClipboardLimit + 1 is 1048577 bytes, which puts the limit at 1048576 bytes, 1024
        // KiB.
        EXPECT_EQ(notice->notice, "Clipboard text not sent (1048577 bytes, over the 1024 KiB limit)");
    }
    read_back.clear();
    // Read once, without polling: the refused text must never have arrived, so the earlier text is
    // still there.
    EXPECT_EQ(
        rfb::test::run({timeout, "5", xclip, "-display", display, "-o", "-selection", "clipboard"}, {}, &read_back), 0);
    EXPECT_EQ(read_back, server_reads);
    // A refused clipboard send does not end the session.
    EXPECT_EQ(handle->status(), session::Status::connected());
}

// Xvnc speaks the extended clipboard: UTF-8 both ways.
TEST(VncPeerXvnc, ClipboardBothWaysInUtf8) {
    // Non-ASCII characters and an embedded newline in both directions show that the text is
    // carried unchanged.
    clipboard_both_ways(VncServerKind::XvncNone, "héllo wörld €\nsecond line", "from the client – ünïcode €\nok",
                        "from the client – ünïcode €\nok");
}

// Xvnc reports its screens, so a settled wish for another size resizes its desktop.
TEST(VncPeerXvnc, DesktopFollowsTheWishedSize) {
    // Needs a server that reports its screens, as the comment above says of Xvnc.
    VncServer server(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(picture_shows(*handle, 2, 2, kRootRgba)) << server.log();
    // Asks for 96x80; success is the framebuffer reporting that size, not just a sent request.
    handle->send_input(DesktopSizeInput{96, 80});
    EXPECT_TRUE(eventually([&] {
        const auto size = handle->frame_size();
        return size && size->width == 96 && size->height == 80;
    })) << server.log();
    EXPECT_EQ(handle->status(), session::Status::connected());
}

// The password is wrong on purpose, to see how a refusal is reported.
TEST(VncPeerXvnc, WrongPasswordFailsWithTheServersReason) {
    VncServer server(VncServerKind::XvncPassword, "s3cr3t-pw", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto handle = start_vnc("127.0.0.1", server.port(), "wrong-pw");
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return handle->status().state == session::Status::State::Failed; }));
    // The failure message is the reason text sent by the server.
    EXPECT_EQ(handle->status(), session::Status::failed("Authentication failure"));
    // A refused login never yields a frame.
    EXPECT_EQ(handle->take_new_frame(), std::nullopt);
}

TEST(VncPeerXvnc, PasswordAskedInTheWindowAndAgainAfterARefusal) {
    VncServer server(VncServerKind::XvncPassword, "s3cr3t-pw", kRootColour);
    ASSERT_EQ(server.error(), "");
    // No password given, so the worker must ask through status().prompt.
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    std::optional<session::SecretPrompt> prompt;
    // Waits for a prompt whose serial is above after, so a prompt that was already answered and is
    // still in the status is not taken for a new one. It also stops if the session is no longer
    // live, so a failure ends the wait early.
    const auto next_prompt = [&](std::uint32_t after) {
        prompt.reset();
        eventually([&] {
            const auto status = handle->status();
            if (status.prompt && status.prompt->serial > after) prompt = status.prompt;
            return prompt.has_value() || !status.is_live();
        });
        return prompt.has_value();
    };
    ASSERT_TRUE(next_prompt(0)) << handle->status().message;
    // The prompt names the host and port that were dialled.
    EXPECT_EQ(prompt->prompt, "VNC password for 127.0.0.1:" + std::to_string(server.port()));
    // The first prompt has no retry reason.
    EXPECT_EQ(prompt->retry, "");
    // The answer names the serial of the prompt it answers.
    ASSERT_TRUE(handle->answer_secret(prompt->serial, platform::Secret("wrong-pw")));
    ASSERT_TRUE(next_prompt(prompt->serial)) << handle->status().message;
    // After a refusal the next prompt carries the server's reason in retry.
    EXPECT_EQ(prompt->retry, "Authentication failure");
    ASSERT_TRUE(handle->answer_secret(prompt->serial, platform::Secret("s3cr3t-pw")));
    // The correct second answer leads to a picture, so a refused attempt can be retried within the
    // same handle.
    ASSERT_TRUE(picture_shows(*handle, 2, 2, kRootRgba)) << handle->status().message;
    EXPECT_EQ(handle->status(), session::Status::connected());
}

// A password remembered in a real Secret Service (gnome-keyring on a private session bus): the
// first connect asks and offers to remember; the next one connects without asking.
TEST(VncPeerXvnc, RememberedPasswordConnectsWithoutAsking) {
    // A password server, with no password given to either start_vnc call below.
    VncServer server(VncServerKind::XvncPassword, "s3cr3t-pw", kRootColour);
    ASSERT_EQ(server.error(), "");
    rfb::test::TempDir dir;
    const auto bus_file = dir.path / "bus.txt";
    // HOME points at the temporary directory, so the keyring writes its files there and not in the
    // real home.
    const std::string env = "HOME=" + dir.path.string() + " ";
    // dbus-daemon forks and prints its address, then its pid, into bus_file; they are read back in
    // that order.
    ASSERT_EQ(std::system((env + "dbus-daemon --session --fork --print-address=1 --print-pid=1 >" + bus_file.string() +
                           " 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream printed(bus_file);
    std::string bus;
    pid_t bus_pid = 0;
    printed >> bus >> bus_pid;
    ASSERT_GT(bus_pid, 0);
    // The destructor runs on every exit from the test, including failed asserts and the skip, so
    // the bus is always stopped and the variable unset.
    struct EndBus {
        pid_t pid;
        ~EndBus() {
            ::kill(pid, SIGTERM);  // the keyring daemon leaves with its bus
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } end_bus{bus_pid};
    // gnome-keyring-daemon reads the unlock password from standard input, which printf supplies.
    if (std::system(("printf keyring-pass | " + env + "DBUS_SESSION_BUS_ADDRESS='" + bus +
                     "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1")
                        .c_str()) != 0) {
        // Skipped rather than failed, because the test needs the keyring daemon to be available.
        GTEST_SKIP() << "gnome-keyring-daemon could not start";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // Both start_vnc calls use the same slot, so the second one finds what the first stored.
    const platform::KeyringSlot slot{"vnc-profile", "this-device", {}};

    // The two unnamed arguments are left at their defaults; the slot lets the worker look up and
    // store the password.
    auto first = start_vnc("127.0.0.1", server.port(), std::nullopt, {}, nullptr, slot);
    ASSERT_TRUE(first) << first.error();
    std::optional<session::SecretPrompt> prompt;
    eventually([&] {
        const auto status = first->status();
        prompt = status.prompt;
        return prompt.has_value() || !status.is_live();
    });
    ASSERT_TRUE(prompt) << first->status().message;
    // With a slot, the prompt offers to remember the answer.
    EXPECT_TRUE(prompt->can_remember);
    // The true argument asks for the password to be stored in the slot once it is used.
    ASSERT_TRUE(first->answer_secret(prompt->serial, platform::Secret("s3cr3t-pw"), true));
    // A picture shows the password was right, so storing it had reason to happen.
    ASSERT_TRUE(picture_shows(*first, 2, 2, kRootRgba)) << first->status().message;

    auto second = start_vnc("127.0.0.1", server.port(), std::nullopt, {}, nullptr, slot);
    ASSERT_TRUE(second) << second.error();
    bool asked = false;
    // Watches for any prompt until the state leaves Connecting, so a brief prompt between polls is
    // still caught.
    eventually([&] {
        const auto status = second->status();
        asked = asked || status.prompt.has_value();
        return asked || status.state != session::Status::State::Connecting;
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(second->status(), session::Status::connected()) << second->status().message;
    // Removes the entry so the keyring holds nothing from this test; a true result also shows an
    // entry had been stored.
    const auto forgotten = platform::keyring_forget("vnc-profile", "this-device");
    ASSERT_TRUE(forgotten) << forgotten.error();
    EXPECT_TRUE(*forgotten);
}

TEST(VncPeerXvnc, CancellingThePasswordQuestionEndsTheAttempt) {
    VncServer server(VncServerKind::XvncPassword, "s3cr3t-pw", kRootColour);
    ASSERT_EQ(server.error(), "");
    auto handle = start_vnc("127.0.0.1", server.port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(eventually([&] { return handle->status().prompt.has_value(); })) << handle->status().message;
    // Answering with no secret cancels the question.
    ASSERT_TRUE(handle->answer_secret(handle->status().prompt->serial, std::nullopt));
    ASSERT_TRUE(eventually([&] { return handle->status().state == session::Status::State::Failed; }));
    // Cancelling ends as Failed with its own message, not an authentication failure.
    EXPECT_EQ(handle->status(), session::Status::failed("Login cancelled"));
}

TEST(VncPeerXvnc, ServerGoingAwayAfterConnectingIsClosed) {
    // optional lets the server be stopped in the middle of the test while the handle lives on.
    std::optional<VncServer> server;
    server.emplace(VncServerKind::XvncNone, "", kRootColour);
    ASSERT_EQ(server->error(), "");
    auto handle = start_vnc("127.0.0.1", server->port(), std::nullopt);
    ASSERT_TRUE(handle) << handle.error();
    // The session is fully connected before the server goes away.
    ASSERT_TRUE(picture_shows(*handle, 2, 2, kRootRgba));
    // Resetting the optional destroys the VncServer.
    server.reset();  // the server is stopped
    // Losing the server after connecting ends as Closed, not Failed.
    ASSERT_TRUE(eventually([&] { return handle->status().state == session::Status::State::Closed; }))
        << handle->status().message;
}

}  // namespace
}  // namespace remote::vnc
