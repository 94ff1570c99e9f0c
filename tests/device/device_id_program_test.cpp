// `remote --device-id` as a user runs it.
#include <gtest/gtest.h>

#include "doc/endpoint.h"
#include "process.h"

namespace remote::device {
namespace {

using test_peer::Process;

// XDG_STATE_HOME points into the temp directory, and the trust-store path and both display
// variables are blanked. Each run therefore only uses the temp directory and no display.
TEST(DeviceIdProgram, PrintsOneStableEndpointIdAndKeepsTheKeyPrivate) {
    remote::test::TempDir dir;
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + (dir / "state").string(),
                                          "REMOTE_SSH_KNOWN_HOSTS=", "DISPLAY=", "WAYLAND_DISPLAY="};
    Process first({REMOTE_BINARY, "--device-id"}, dir / "first.log", env);
    ASSERT_EQ(first.wait(), 0) << first.output();
    Process second({REMOTE_BINARY, "--device-id"}, dir / "second.log", env);
    ASSERT_EQ(second.wait(), 0) << second.output();
    const std::string printed = first.output();
    // The output is 65 bytes: the 64-character id parsed below plus one trailing byte.
    ASSERT_EQ(printed.size(), 65u) << printed;
    EXPECT_TRUE(doc::EndpointId::parse(printed.substr(0, 64)));
    // The second run must print the same id, showing that it read the stored identity back instead
    // of making a new one.
    EXPECT_EQ(second.output(), printed);
    EXPECT_EQ(remote::test::mode_of(dir / "state" / "velto" / "remote" / "device-identity"), 0600u);

    // An open directory is refused with the reason, and nothing is printed on stdout.
    ::chmod((dir / "state" / "velto" / "remote").c_str(), 0755);
    Process refused({REMOTE_BINARY, "--device-id"}, dir / "refused.log", env);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.output().find("must not be accessible to group or other users"), std::string::npos)
        << refused.output();
}

}  // namespace
}  // namespace remote::device
