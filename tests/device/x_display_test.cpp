// The share capturing a real X display (Xvfb) and applying input to it with XTest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/decoder_thread.h"
#include "peer_support.h"

namespace remote::device {
namespace {

using namespace test_peer;
using remote::test::TempDir;

// Xvfb on a display number it picks itself; -noreset keeps the root colour after xsetroot leaves.
class Xvfb {
public:
    // Forks and execs the X server with -displayfd 3, which writes the display number it picks to
    // fd 3 followed by a newline. display stays empty when the pipe, the exec or the server fails.
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp", "-noreset",
                     nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent closes its write end first, so read returns 0 once the child exits, and the
        // loop ends instead of blocking when the server never reports.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    // Only a forked child is signalled and reaped; pid_ stays -1 when the pipe fails.
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t pid_ = -1;
};

TEST(DeviceXDisplay, ShareSendsTheDisplayAndMovesItsPointer) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    const std::string display_env = "DISPLAY=" + x.display;
    remote::test::run("DISPLAY=" + x.display + " xsetroot -solid '#c81e1e'");

    TempDir dir;
    RelayProcess relay(dir);
    Process share_process({REMOTE_SHARE_BINARY, "--identity", (dir / "id").string(), "--auto-accept", "--x-display"},
                          dir / "share.log", {relay.env(), display_env});
    // Reads the share's 64-hex-digit endpoint id from its log, then waits until it is ready for
    // requests.
    const auto id_text = share_process.wait_for("endpoint id ([0-9a-f]{64})");
    ASSERT_TRUE(id_text) << share_process.output();
    ASSERT_TRUE(share_process.wait_for("waiting for requests")) << share_process.output();

    EventLog events;
    auto connection = DeviceConnection::start(relay.address(), DeviceIdentity::generate(),
                                              *doc::EndpointId::parse(*id_text), events.sink());
    ASSERT_TRUE(connection);
    auto surface = events.next_of<SurfaceShared>();
    ASSERT_TRUE(surface) << share_process.output();
    // The shared surface must match the server's 320x240 screen.
    EXPECT_EQ(*surface, (SurfaceShared{320, 240}));

    auto shared = std::make_shared<DecoderShared>();
    // The wake queue holds one entry; submit_frame posts to it and the decoder thread publishes
    // pictures into shared.
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    ASSERT_TRUE(start_decoder_thread(std::move(woken), shared));
    std::optional<Picture> picture;
    // Up to 100 frames are fed, and after each one the decoder is polled 40 times 5 ms apart
    // (about 200 ms) until a picture appears.
    for (int i = 0; i < 100 && !picture; ++i) {
        auto frame = events.next_of<EncodedFrame>();
        ASSERT_TRUE(frame);
        submit_frame(wake, *shared, frame->bytes);
        for (int j = 0; j < 40 && !picture; ++j) {
            picture = take_decoded_frame(*shared);
            if (!picture) std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(picture);
    // (120 * 320 + 160) * 4 is the byte offset of row 120, column 160, the centre of 320x240 at
    // four bytes per pixel. Each channel must be within 30 of the root colour set above.
    const auto* p = picture->rgba.data() + (120 * 320 + 160) * 4;
    EXPECT_NEAR(p[0], 0xc8, 30);
    EXPECT_NEAR(p[1], 0x1e, 30);
    EXPECT_NEAR(p[2], 0x1e, 30);

    ASSERT_TRUE((*connection)->send_input(PointerMove{101.4, 57}));
    std::string where;
    // Polls up to 100 times, 50 ms apart. The trailing space keeps "x:101 y:570" from matching,
    // and the x of 101.4 must end up at 101.
    for (int i = 0; i < 100 && !where.starts_with("x:101 y:57 "); ++i) {
        std::this_thread::sleep_for(50ms);
        where = remote::test::run("DISPLAY=" + x.display + " xdotool getmouselocation");
    }
    EXPECT_TRUE(where.starts_with("x:101 y:57 ")) << where << share_process.output();
}

}  // namespace
}  // namespace remote::device
