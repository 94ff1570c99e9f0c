/*
 * Checks the ssh config reader and the import planner built on it. Each reader case writes its
 * files into a fresh home through Home, reads ~/.ssh/config, and compares the concrete hosts in
 * order with the counts of skipped patterns and Match blocks. Failing cases only look for a
 * fragment of the error message. The planner cases match read entries against existing profiles
 * and check the add, update, unchanged or rejected outcome of each. The JSON form that entries
 * travel in must round-trip and refuse anything off-shape.
 */
#include <gtest/gtest.h>

#include <map>

#include "ssh_config/import_plan.h"
#include "ssh_config/reader.h"
#include "support/support.h"

namespace remote::ssh_config {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A home with ~/.ssh/config and the other files of a case, relative to ~/.ssh.
struct Home {
    TempDir dir;
    fs::path ssh() const { return dir / "home" / ".ssh"; }
    // Names may contain directories, as conf.d/a.conf does, so parents are made first; each file
    // gets write_file's default mode 0600.
    explicit Home(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files) {
            const fs::path path = ssh() / name;
            fs::create_directories(path.parent_path());
            test::write_file(path, text);
        }
    }
    // The reader gets the config file, ~/.ssh as the base for relative Include paths, and the home
    // for a leading ~/.
    std::expected<ConfigRead, std::string> read() const { return read_config(ssh() / "config", ssh(), dir / "home"); }
};

// Worked case: in "first value wins", web takes User first from its own block and Port 2200 from
// "Host * !jump". The negation keeps jump out, so jump keeps Port 22 and no user, and "*" and
// "!jump" are the 2 skipped patterns.
TEST(SshConfig, ConcreteHostsResolveAsTheClientResolvesThem) {
    // patterns and match default to 0, so only the cases that skip something give them.
    const struct {
        const char* name;
        // In the Include-inside-Host case, the included "User in" applies to outer and the
        // included "Host other" opens a block for other. After the included file ends, Port 2100
        // applies to outer again, leaving other at 22.
        std::map<std::string, std::string> files;
        std::vector<HostEntry> hosts;
        std::size_t patterns = 0, match = 0;
    } cases[] = {
        {"plain",
         {{"config", "Host web\n  HostName web.example.com\n  User deploy\n  Port 2222\n"}},
         {{"web", "web.example.com", "deploy", 2222}}},
        {"no HostName: the alias is the host; '=' and quotes; keywords in any case",
         {{"config", "host=db\n\tUSER = \"ops\"\n"}},
         {{"db", "db", "ops", 22}}},
        {"several aliases on one line share the block; %h expands",
         {{"config", "Host a b\n  HostName %h.lan\n"}},
         {{"a", "a.lan", "", 22}, {"b", "b.lan", "", 22}}},
        {"first value wins; later wildcard blocks fill the gaps; a negation keeps a host out",
         {{"config",
           "Host web\n  User first\n  User second\nHost jump\n  HostName j\nHost * !jump\n  User "
           "everyone\n  Port 2200\n"}},
         {{"web", "web", "first", 2200}, {"jump", "j", "", 22}},
         2},
        {"settings before any Host apply to every host",
         {{"config", "User global\nHost x\n"}},
         {{"x", "x", "global", 22}}},
        {"Match blocks are skipped and counted; nothing in them applies",
         {{"config", "Host m\nMatch host m exec \"touch /tmp/never\"\n  User matched\n  ProxyCommand nc %h %p\n"}},
         {{"m", "m", "", 22}},
         0,
         1},
        {"wildcards and negations are counted, never imported",
         {{"config", "Host *.corp ?x !bad real\n"}},
         {{"real", "real", "", 22}},
         3},
        {"the same alias twice is one host",
         {{"config", "Host dup\n  User u1\nHost DUP\n  User u2\n"}},
         {{"dup", "dup", "u1", 22}}},
        {"Include: relative to ~/.ssh, globs in order, ~/ from home",
         {{"config", "Include conf.d/*.conf ~/.ssh/extra\nHost main\n"},
          {"conf.d/b.conf", "Host b\n"},
          {"conf.d/a.conf", "Host a\n  Port 2001\n"},
          {"conf.d/ignored.txt", "Host no\n"},
          {"extra", "Host e\n"}},
         {{"a", "a", "", 2001}, {"b", "b", "", 22}, {"e", "e", "", 22}, {"main", "main", "", 22}}},
        {"Include inside a Host block: its lines belong to the block until its own Host line",
         {{"config", "Host outer\n  Include inner\n  Port 2100\n"}, {"inner", "  User in\nHost other\n  User o\n"}},
         {{"outer", "outer", "in", 2100}, {"other", "other", "o", 22}}},
        {"an Include matching nothing is no error", {{"config", "Include none/*\nHost h\n"}}, {{"h", "h", "", 22}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home(c.files);
        const auto read = home.read();
        // ASSERT_TRUE returns from the whole test, so a case whose read fails also stops every
        // case after it.
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->hosts, c.hosts);
        EXPECT_EQ(read->skipped_patterns, c.patterns);
        EXPECT_EQ(read->skipped_match, c.match);
    }
}

TEST(SshConfig, RefusesLoopsAndWhatIsTooLargeOrMalformed) {
    // One byte over the limit; the expected message names 262144, so that message and
    // kMaxFileBytes must change together.
    const std::string big(kMaxFileBytes + 1, '#');
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::string error;  // a part of the message, after the home's path
    } cases[] = {
        {"a file including itself", {{"config", "Include config\n"}}, "/config: Include loop"},
        {"a loop through two files", {{"config", "Include a\n"}, {"a", "Include config\n"}}, "/config: Include loop"},
        {"a file too large", {{"config", "Include big\n"}, {"big", big}}, "/big is larger than 262144 bytes"},
        {"a bad port", {{"config", "Host h\n\n  Port 70000\n"}}, "/config:3: bad port '70000'"},
        {"an unterminated quote", {{"config", "Host \"h\n"}}, "/config:1: unterminated quote"},
        {"a line too long", {{"config", "# " + std::string(kMaxLineBytes, 'x')}}, "/config:1: line longer than 4096"},
        {"Host without a pattern", {{"config", "Host\n"}}, "/config:1: Host needs at least one pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home(c.files);
        const auto read = home.read();
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
    // A chain of includes deeper than the client allows.
    std::map<std::string, std::string> chain{{"config", "Include f0\n"}};
    // The loop writes f0 through f(kMaxIncludeDepth), each including the next; with 16 that is f0
    // to f16 behind config, and the last names a missing f17, so the depth error must come before
    // the missing file is reached.
    for (std::size_t i = 0; i <= kMaxIncludeDepth; ++i) {
        std::string next = "Include f";
        next.append(std::to_string(i + 1)).append("\n");
        chain[std::string("f").append(std::to_string(i))] = next;
    }
    Home home(chain);
    EXPECT_NE(home.read().error().find("Include nested deeper than 16 files"), std::string::npos);
    // With no files at all the config itself is missing, and the error says it cannot be read.
    EXPECT_NE(Home({}).read().error().find("cannot read"), std::string::npos);
}

// Every helper profile is SSH with Password auth, group Lab and a fresh v4 id, so the update case
// below can show that those survive while port and user change.
doc::ConnectionProfile ssh_profile(std::string name, std::string host, std::uint16_t port, std::string user) {
    doc::ConnectionProfile p;
    p.id = doc::Uuid::new_v4();
    p.name = std::move(name);
    p.host = std::move(host);
    p.port = port;
    p.user = std::move(user);
    p.kind = doc::ConnectionKind::Ssh;
    p.auth = doc::AuthMethod::Password;
    p.group = "Lab";
    return p;
}

// Matching on name and host: importing again updates and never duplicates; a profile of the same
// name but another target is another entry.
TEST(SshConfigImport, PlansAddsUpdatesAndRejects) {
    const auto kept = ssh_profile("web", "web.example.com", 22, "deploy");
    const auto moved = ssh_profile("db", "old-db.example.com", 22, "");
    auto vnc = ssh_profile("desk", "desk", 5900, "");
    vnc.kind = doc::ConnectionKind::Vnc;
    // Six entries in; four planned profiles come out in entry order and two are rejected.
    // WEB.example.com still matches web.example.com, and the VNC profile named desk is no match
    // because only SSH profiles match.
    const std::vector<HostEntry> entries{
        {"web", "WEB.example.com", "deploy", 22},  // same entry: unchanged
        {"db", "db.example.com", "", 22},          // another target: a new profile
        {"desk", "desk", "", 5900},                // only SSH profiles match
        {"web2", "web2", "ops", 2222},
        {"bad\x1b[2J", "h", "", 22},
        {"long", std::string(300, 'h'), "", 22},
    };
    auto plan = plan_import(entries, {kept, moved, vnc});
    ASSERT_EQ(plan.profiles.size(), 4U);
    EXPECT_EQ(plan.profiles[0].change, Change::Unchanged);
    EXPECT_EQ(plan.profiles[0].upsert.id, kept.id);
    EXPECT_EQ(plan.profiles[1].change, Change::Add);
    EXPECT_NE(plan.profiles[1].upsert.id, moved.id);
    EXPECT_EQ(plan.profiles[2].change, Change::Add);
    // A newly added profile gets PublicKey auth and an empty group, unlike the Password auth and
    // Lab group of the helper.
    const auto& added = plan.profiles[3].upsert;
    EXPECT_EQ(plan.profiles[3].change, Change::Add);
    EXPECT_EQ((std::tuple{added.name, added.host, added.port, added.user, added.kind, added.auth, added.group}),
              (std::tuple{std::string("web2"), std::string("web2"), std::uint16_t{2222}, std::string("ops"),
                          doc::ConnectionKind::Ssh, doc::AuthMethod::PublicKey, std::string()}));
    ASSERT_EQ(plan.rejected.size(), 2U);
    // The escape-sequence alias is not echoed into the message, while the 300-character host is
    // rejected with a message starting with its alias.
    EXPECT_EQ(plan.rejected[0], "(an alias that is not plain text): skipped");
    EXPECT_EQ(plan.rejected[1].rfind("long: Host", 0), 0U) << plan.rejected[1];

    // A changed port or user updates the same profile, keeping its id, auth and group.
    plan = plan_import({{"web", "web.example.com", "root", 2022}}, {kept});
    ASSERT_EQ(plan.profiles.size(), 1U);
    EXPECT_EQ(plan.profiles[0].change, Change::Update);
    EXPECT_EQ(plan.profiles[0].upsert,
              (actions::UpsertConnection{kept.id, "web", "web.example.com", 2022, "root", doc::ConnectionKind::Ssh,
                                         doc::AuthMethod::Password, "Lab"}));
    // plan_json lists aliases under the outcome each got, with empty outcomes as empty arrays.
    EXPECT_EQ(plan_json(plan), (nlohmann::json{{"add", nlohmann::json::array()},
                                               {"update", {"web"}},
                                               {"unchanged", nlohmann::json::array()},
                                               {"rejected", nlohmann::json::array()}}));
}

TEST(SshConfigImport, EntriesTravelAsStrictJson) {
    // Port 65535 is accepted at the top of the range; the bad list covers a non-array, ports 0 and
    // 65536, a missing port, an extra key and a non-string alias.
    const std::vector<HostEntry> entries{{"a", "a.lan", "u", 22}, {"b", "b", "", 65535}};
    EXPECT_EQ(entries_from_json(entries_json(entries)), entries);
    for (const char* bad :
         {R"({})", R"([{"alias":"a","host":"h","user":"","port":0}])",
          R"([{"alias":"a","host":"h","user":"","port":65536}])", R"([{"alias":"a","host":"h","user":""}])",
          R"([{"alias":"a","host":"h","user":"","port":22,"extra":1}])",
          R"([{"alias":1,"host":"h","user":"","port":22}])"}) {
        EXPECT_FALSE(entries_from_json(nlohmann::json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace remote::ssh_config
