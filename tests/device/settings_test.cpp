/*
 * Tests the key = value settings parser, where the settings file is looked for, and how the relay
 * address is chosen. parse_settings runs over a table whose errors must match word for word,
 * including the given file name and a 1-based line number. settings_path uses XDG_CONFIG_HOME only
 * when it is absolute and otherwise falls back to HOME/.config. relay_address prefers the
 * environment variable over the file and names the file when neither gives a relay. The file must
 * be a regular file within the size bound.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "device/settings.h"
#include "support/support.h"

namespace remote::device {
namespace {

using test::TempDir;

TEST(DeviceSettings, ParsesKeyValueLinesAndNamesTheFileAndLineOfAProblem) {
    // Each case gives an expected relay or a whole error, never both; a null error means parsing
    // must succeed.
    const struct {
        const char* text;
        std::optional<std::string> relay;  // "host port" when it parses
        const char* error;                 // the whole message when it does not
    } cases[] = {
        {"", std::nullopt, nullptr},
        {"# nothing set\n\n   \n", std::nullopt, nullptr},
        {"relay = relay.example:7000\n", "relay.example 7000", nullptr},
        {"  relay\t=\t[::1]:7000  \r\n", "::1 7000", nullptr},
        {"# a comment\nrelay=10.0.0.1:1", "10.0.0.1 1", nullptr},
        {"relay = relay.example\n", std::nullopt, "s.conf:1: relay address 'relay.example' is not host:port"},
        {"\n\nrelay = h:0\n", std::nullopt, "s.conf:3: relay address 'h:0' is not host:port"},
        {"relay = a:1\nrelay = b:2\n", std::nullopt, "s.conf:2: relay is set twice"},
        {"relay a:1\n", std::nullopt, "s.conf:1: expected 'key = value'"},
        {" = a:1\n", std::nullopt, "s.conf:1: expected 'key = value'"},
        {"stun = a:1\n", std::nullopt, "s.conf:1: unknown setting 'stun' (known: relay)"},
        {"re\x1b[2Jlay = a:1\n", std::nullopt, "s.conf:1: unknown setting (known: relay)"},
    };
    // Comments, blank lines, and surrounding spaces, tabs and a CR are skipped. A bracketed IPv6
    // host comes back without brackets. A missing port or port 0 is refused, and a repeated key is
    // reported at its second line. A key containing a control byte is left out of the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_settings(c.text, "s.conf");
        if (c.error != nullptr) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->relay.has_value(), c.relay.has_value());
        if (parsed->relay && c.relay) {
            EXPECT_EQ(parsed->relay->host + " " + std::to_string(parsed->relay->port), *c.relay);
        }
    }
    const std::string long_line = "# " + std::string(kMaxSettingsLine, 'x') + "\n";
    EXPECT_EQ(parse_settings("\n" + long_line, "s.conf").error(), "s.conf:2: line longer than 1024 bytes");
}

TEST(DeviceSettings, FileLocationReadingAndTheRelayOrder) {
    TempDir dir;
    test::ScopedEnv env;
    // The relay variable is unset so that only the file decides, and HOME points into the
    // temporary directory.
    env.unset("VELTO_RELAY").set("HOME", (dir / "home").string()).unset("XDG_CONFIG_HOME");
    EXPECT_EQ(settings_path(), dir / "home" / ".config" / "velto" / "remote" / "settings.conf");
    env.set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    EXPECT_EQ(settings_path(), dir / "home" / ".config" / "velto" / "remote" / "settings.conf");
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    const auto file = dir / "config" / "velto" / "remote" / "settings.conf";
    EXPECT_EQ(settings_path(), file);

    // Missing: no settings, and the error says both ways with the file's place.
    ASSERT_TRUE(load_settings(file));
    EXPECT_EQ(relay_address().error(),
              "VELTO_RELAY is not set and no relay is configured: set VELTO_RELAY to host:port, or add "
              "'relay = host:port' to " +
                  file.string());

    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, "relay = relay.example:7000\n");
    auto relay = relay_address();
    ASSERT_TRUE(relay) << relay.error();
    EXPECT_EQ(relay->host, "relay.example");
    env.set("VELTO_RELAY", "127.0.0.1:9");  // the variable overrides the file
    EXPECT_EQ(relay_address()->host, "127.0.0.1");
    env.unset("VELTO_RELAY");

    // Bounded and only a regular file: a large file or a directory is refused unread.
    test::write_file(file, std::string(kMaxSettingsBytes + 1, '#'));
    // The file is kMaxSettingsBytes + 1 = 65537 bytes, one past the bound named in the message.
    EXPECT_EQ(relay_address().error(), file.string() + " is larger than 65536 bytes");
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_EQ(load_settings(file).error(), "cannot read " + file.string() + ": not a regular file");
    std::filesystem::remove(file);
    // Opening a FIFO for reading would wait for a writer, so it must be refused as not a regular
    // file for this test to return.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // a FIFO does not hold the reader
    EXPECT_EQ(load_settings(file).error(), "cannot read " + file.string() + ": not a regular file");
}

}  // namespace
}  // namespace remote::device
