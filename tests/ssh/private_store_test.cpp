/*
 * Tests the private-file layer that guards the host-key store. The parent must be a real directory
 * with no group or other access. The store must be absent or a regular file with the same
 * restriction. Saves replace the file at mode 0600 through a rename and leave no temporary files.
 * known_hosts_path picks the store location from the environment and creates only the store's
 * directory. Any refused layout must come out with the same type, mode, inode and bytes. Several
 * tests change process-wide settings (umask, working directory, environment, file size limit,
 * SIGXFSZ disposition) for their duration.
 */
#include "platform/private_store.h"
#include "ssh/known_hosts.h"
#include "support/support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace remote::ssh {
namespace {

using namespace remote::test;
using platform::check_private_directory;
using platform::check_private_file;
using platform::known_hosts_path;
using platform::store_parent_label;

// Expected error texts, compared exactly, so changing a message's wording breaks these cases.
constexpr const char* parent_open = "SSH host-key store parent must not be accessible to group or other users";
constexpr const char* parent_not_dir = "SSH host-key store parent must be a real directory";
constexpr const char* file_open = "SSH host-key store must not be accessible to group or other users";
constexpr const char* not_regular = "SSH host-key store must be a regular file";
constexpr const char* no_parent = "SSH host-key store has no private parent directory";
constexpr const char* no_state = "no private state directory is available for SSH host trust";
// The missing-directory case expects the system's own text for ENOENT with no prefix added.
const std::string enoent = std::system_category().message(ENOENT);

// A valid one-pin store laid out as the encoder writes it (two-space indent, no final newline),
// used as the starting content of files.
const std::string pinned_store =
    "{\n  \"entries\": [\n    {\n      \"host\": \"a\",\n      \"port\": 22,\n      \"identity\": {\n"
    "        \"algorithm\": \"ssh-ed25519\",\n        \"fingerprint\": \"SHA256:x\"\n      }\n    }\n  ]\n}";

// One layout to test. setup builds it under a fresh root and returns the path handed to the store
// functions; error is the exact expected message.
struct PrivacyCase {
    const char* name;
    // Builds the layout under the root and returns the store path to check.
    std::function<fs::path(const fs::path& root)> setup;
    const char* error;  // nullptr: accepted
};

// Every layout is checked by check_private_file, load and save; a refused one must come
// out byte-for-byte and mode-for-mode as it was.
TEST(PrivateStore, PrivacyOfTheDirectoryAndTheFile) {
    // Each case changes one thing. Directory modes with any group or other bit are refused, even
    // execute alone (0701) or write alone (0702). File modes are refused the same way, while 0400
    // is accepted. Symlinks are refused in place of the directory or the file even when they point
    // at private targets.
    const std::vector<PrivacyCase> cases = {
        {"private dir, missing file",
         [](auto& r) {
             make_dir(r / "d", 0700);
             return r / "d" / "k.json";
         },
         nullptr},
        {"private dir, private file",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "k.json", pinned_store, 0600);
             return r / "d" / "k.json";
         },
         nullptr},
        {"owner-only read file",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "k.json", pinned_store, 0400);
             return r / "d" / "k.json";
         },
         nullptr},
        {"dir 0755",
         [](auto& r) {
             make_dir(r / "d", 0755);
             write_file(r / "d" / "k.json", pinned_store);
             return r / "d" / "k.json";
         },
         parent_open},
        {"dir 0750",
         [](auto& r) {
             make_dir(r / "d", 0750);
             return r / "d" / "k.json";
         },
         parent_open},
        {"dir 0701",
         [](auto& r) {
             make_dir(r / "d", 0701);
             return r / "d" / "k.json";
         },
         parent_open},
        {"dir 0702",
         [](auto& r) {
             make_dir(r / "d", 0702);
             return r / "d" / "k.json";
         },
         parent_open},
        {"file 0644",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "k.json", pinned_store, 0644);
             return r / "d" / "k.json";
         },
         file_open},
        {"file 0640",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "k.json", pinned_store, 0640);
             return r / "d" / "k.json";
         },
         file_open},
        {"file 0602",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "k.json", pinned_store, 0602);
             return r / "d" / "k.json";
         },
         file_open},
        {"dir is a symlink to a private dir",
         [](auto& r) {
             make_dir(r / "real", 0700);
             write_file(r / "real" / "k.json", pinned_store);
             fs::create_directory_symlink(r / "real", r / "d");
             return r / "d" / "k.json";
         },
         parent_not_dir},
        {"dir is a regular file",
         [](auto& r) {
             write_file(r / "d", "x");
             return r / "d" / "k.json";
         },
         parent_not_dir},
        {"dir missing", [](auto& r) { return r / "missing" / "k.json"; }, enoent.c_str()},
        {"file is a symlink to a private file",
         [](auto& r) {
             make_dir(r / "d", 0700);
             write_file(r / "d" / "target.json", pinned_store, 0600);
             // The relative target resolves inside d, so the link reaches a real private file; it
             // is refused because the store path itself is a link.
             fs::create_symlink("target.json", r / "d" / "k.json");
             return r / "d" / "k.json";
         },
         not_regular},
        {"file is a dangling symlink",
         [](auto& r) {
             make_dir(r / "d", 0700);
             // A dangling link is refused as not regular, not treated as a missing file, so a save
             // cannot create a file through it.
             fs::create_symlink(r / "nowhere", r / "d" / "k.json");
             return r / "d" / "k.json";
         },
         not_regular},
        {"file is a directory",
         [](auto& r) {
             make_dir(r / "d", 0700);
             make_dir(r / "d" / "k.json", 0700);
             return r / "d" / "k.json";
         },
         not_regular},
        {"file is a FIFO",
         [](auto& r) {
             make_dir(r / "d", 0700);
             ::mkfifo((r / "d" / "k.json").c_str(), 0600);
             return r / "d" / "k.json";
         },
         not_regular},
        {"path names the directory itself",
         [](auto& r) {
             make_dir(r / "d", 0700);
             // Appending an empty component leaves a trailing separator, so the path names d
             // itself, a directory rather than a regular file.
             return r / "d" / "";
         },
         not_regular},
        {"bare file name", [](auto&) { return fs::path("k.json"); }, no_parent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path file = c.setup(root.path());
        // Bytes are read only from regular files. The status is taken for every layout so that
        // mode and inode can be compared after the refused calls.
        const auto before_bytes = fs::is_regular_file(file) ? read_file(file) : std::string();
        const auto before = status_of(file);

        const auto checked = check_private_file(file);
        const auto loaded = load_known_hosts(file);
        // Saving an empty store exercises the write path. On an accepted layout it creates or
        // replaces the file at 0600 (the 0400 file ends at 0600 too). On a refused layout it must
        // fail with the same text as the check.
        const auto saved = save_known_hosts(file, KnownHosts{});
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_TRUE(saved.has_value()) << saved.error();
            EXPECT_EQ(mode_of(file), 0600u);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.error);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error(), c.error);
            // A refused save must neither replace the entry (same inode) nor change its type or
            // permission bits.
            const auto after = status_of(file);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (S_ISREG(before.st_mode)) {
                EXPECT_EQ(read_file(file), before_bytes);
            }
        }
    }
}

// The label prefixes only the permission error. A missing directory returns the bare system text
// without it.
TEST(PrivateStore, CheckPrivateDirectoryUsesTheLabelForModeOnly) {
    TempDir root;
    make_dir(root / "open", 0770);
    make_dir(root / "closed", 0700);
    EXPECT_EQ(check_private_directory(root / "open", "Label").error(),
              "Label must not be accessible to group or other users");
    EXPECT_TRUE(check_private_directory(root / "closed", store_parent_label).has_value());
    EXPECT_EQ(check_private_directory(root / "missing", store_parent_label).error(), enoent);
}

TEST(PrivateStore, EmptyStoreIsWrittenAsThreeLinesAtMode0600WhateverTheUmask) {
    // Umask 0 would leave group and other bits, and 0377 would drop owner write; the file is 0600
    // under all three, so its mode does not follow the umask.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0377}}) {
        SCOPED_TRACE(mask);
        ScopedUmask umask(mask);
        TempDir root;
        const auto file = root / "known-hosts.json";
        ASSERT_TRUE(save_known_hosts(file, KnownHosts{}).has_value());
        EXPECT_EQ(read_file(file), "{\n  \"entries\": []\n}");
        EXPECT_EQ(mode_of(file), 0600u);
        // Only the store file is left in the directory, so no temporary file from the write
        // remains.
        EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"known-hosts.json"});
    }
}

TEST(PrivateStore, SaveReplacesTheFileAndLeavesNoTemporaryFiles) {
    TempDir root;
    const auto file = root / "known-hosts.json";
    write_file(file, pinned_store);
    // A reader that opened the old file keeps seeing it whole: the file is replaced by a
    // rename, never rewritten in place.
    std::ifstream reader(file, std::ios::binary);
    KnownHosts store{{{"b", 2222, {"ssh-rsa", "SHA256:y"}}}};
    // Three saves in a row, each replacing the file that the previous one wrote.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_known_hosts(file, store).has_value());
    EXPECT_EQ(load_known_hosts(file).value(), store);
    std::stringstream old_contents;
    old_contents << reader.rdbuf();
    // The handle opened before the saves still reads the original bytes in full.
    EXPECT_EQ(old_contents.str(), pinned_store);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"known-hosts.json"});
}

// A write that fails half-way (the file size limit) must leave the old file as it was
// and remove the temporary file.
TEST(PrivateStore, FailedSaveLeavesThePreviousFileIntact) {
    TempDir root;
    const auto file = root / "known-hosts.json";
    write_file(file, pinned_store);
    KnownHosts big;
    // A hundred entries encode to far more than the 512-byte limit set below, so writing the new
    // file fails part way.
    for (int i = 0; i < 100; ++i) big.entries.push_back({"host" + std::to_string(i), 22, {"ssh-ed25519", "SHA256:z"}});

    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // Only the soft limit is lowered, so the saved limits can be set back afterwards.
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_known_hosts(file, big);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(saved.has_value());
    // The error is the plain system text for EFBIG.
    EXPECT_EQ(saved.error(), std::system_category().message(EFBIG));
    EXPECT_EQ(read_file(file), pinned_store);
    EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"known-hosts.json"});
}

// While another thread keeps swapping the store directory with a symbolic link to a
// second private directory, no save may ever land in that second directory: every step
// after the check works on the directory that was checked.
TEST(PrivateStore, SymlinkSwappedInAfterTheCheckIsNeverFollowed) {
    TempDir root;
    make_dir(root / "d", 0700);
    make_dir(root / "elsewhere", 0700);
    // swap is a link to elsewhere. Exchanging the names d and swap makes d the link and swap the
    // real directory, and the next exchange turns it back.
    fs::create_directory_symlink(root / "elsewhere", root / "swap");
    const auto file = root / "d" / "known-hosts.json";

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const auto a = (root / "d").string(), b = (root / "swap").string();
        while (!stop) {
            // RENAME_EXCHANGE swaps both names in one step, so d always exists, either as the real
            // directory or as the link.
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The port follows the loop counter (0 to 1999, inside 16 bits), so each save writes a
        // different store.
        KnownHosts store{{{"h", static_cast<std::uint16_t>(i), {"ssh-ed25519", "SHA256:s"}}}};
        // Either outcome is fine while the swapping goes on (the check after the rename
        // may see the link); what matters is where the bytes go.
        if (const auto result = save_known_hosts(file, store); !result) {
            // The only failure allowed is the refusal of a parent that is not a real directory.
            EXPECT_EQ(result.error(), parent_not_dir);
        }
        (void)load_known_hosts(file);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    // The swapper must have run at least once, and elsewhere must stay empty: no save, temporary
    // file included, ever went through the link.
    EXPECT_EQ(names_in(root / "elsewhere"), std::vector<std::string>{});

    // Put the real directory back under its name: it holds the file and nothing else.
    if (fs::is_symlink(root / "d")) {
        // After the loop d may still be the link; one more exchange puts the real directory back
        // under d.
        ASSERT_EQ(::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_TRUE(save_known_hosts(file, KnownHosts{}).has_value());
    // The real directory holds just the store file, so none of the 2000 saves, failed or not, left
    // a temporary file behind.
    EXPECT_EQ(names_in(root / "d"), std::vector<std::string>{"known-hosts.json"});
}

// ---- known_hosts_path ----

struct PathCase {
    const char* name;
    std::optional<std::string> override_path, xdg, home;  // relative to the temp root unless absolute
    std::string expected;                                 // path relative to the temp root, or an error text
    // When set, expected holds an error text instead of a path.
    bool is_error = false;
};

TEST(KnownHostsPath, PrecedenceOfTheEnvironment) {
    // Precedence runs REMOTE_SSH_KNOWN_HOSTS, then XDG_STATE_HOME, then HOME. An override is
    // returned as given, even relative, but its directory must already exist and be private. An
    // empty XDG_STATE_HOME acts as an empty prefix, so the path is relative to the working
    // directory.
    const std::vector<PathCase> cases = {
        {"override wins", "o/k.json", "x", "h", "o/k.json"},
        {"override may be relative", "./k.json", std::nullopt, std::nullopt, "./k.json"},
        {"override as bare name", "k.json", "x", "h", no_parent, true},
        {"override into missing dir is not created", "nodir/k.json", "x", "h", enoent, true},
        {"xdg over home", std::nullopt, "x", "h", "x/velto/remote/known-hosts.json"},
        {"xdg empty is the working directory", std::nullopt, "", "h", "velto/remote/known-hosts.json"},
        {"home", std::nullopt, std::nullopt, "h", "h/.local/state/velto/remote/known-hosts.json"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, no_state, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        // o is made private for the override cases. x and h are not made, so the XDG and HOME
        // cases show that the missing directories get created.
        make_dir(root / "o", 0700);
        // The temp root becomes the working directory, so relative overrides and expectations
        // resolve inside it.
        ScopedCwd cwd(root.path());
        ScopedEnv env;
        auto put = [&](const char* var, const std::optional<std::string>& value) {
            if (value)
                env.set(var, *value);
            else
                env.unset(var);
        };
        put("REMOTE_SSH_KNOWN_HOSTS", c.override_path);
        put("XDG_STATE_HOME", c.xdg);
        put("HOME", c.home);

        const auto path = known_hosts_path();
        if (c.is_error) {
            ASSERT_FALSE(path.has_value()) << *path;
            EXPECT_EQ(path.error(), c.expected);
            EXPECT_FALSE(fs::exists(root / "nodir"));
        } else {
            ASSERT_TRUE(path.has_value()) << path.error();
            EXPECT_EQ(*path, fs::path(c.expected));
            // The store file itself is never created here.
            EXPECT_FALSE(fs::exists(root / *path));  // only the directory is made, never the file
        }
        if (c.override_path) {
            // With an override set, neither the XDG directory nor the HOME directory is created.
            EXPECT_FALSE(fs::exists(root / "x") || fs::exists(root / "h"));
        }
    }
}

TEST(KnownHostsPath, CreatesTheStoreDirectoryWith0700AndAncestorsWithTheUmask) {
    // Ancestors get 0777 minus the umask (0755 with 022, 0500 with 0277), while the store
    // directory is 0700 under both masks.
    for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        ScopedUmask umask(mask);
        TempDir root;
        ScopedEnv env;
        env.unset("REMOTE_SSH_KNOWN_HOSTS").unset("XDG_STATE_HOME").set("HOME", (root / "h").string());

        const auto path = known_hosts_path();
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, root / "h/.local/state/velto/remote/known-hosts.json");
        EXPECT_EQ(mode_of(root / "h/.local/state/velto/remote"), 0700u);
        EXPECT_EQ(mode_of(root / "h/.local/state/velto"), 0777u & ~mask);
        EXPECT_FALSE(fs::exists(*path));

        // The first trust then creates the file, private.
        ASSERT_TRUE(trust_host_key(*path, "host", 22, {"ssh-ed25519", "SHA256:a"}).has_value());
        EXPECT_EQ(mode_of(*path), 0600u);
        // A second call, now that directory and file exist and pass the checks, returns the same
        // path.
        EXPECT_EQ(known_hosts_path().value(), *path);
    }
}

TEST(KnownHostsPath, ExistingStoreDirectoryIsCheckedNeverRepaired) {
    TempDir root;
    ScopedEnv env;
    env.unset("REMOTE_SSH_KNOWN_HOSTS").set("XDG_STATE_HOME", (root / "s").string()).unset("HOME");
    // The ancestors get default modes; only the store directory's and file's modes are under test.
    fs::create_directories(root / "s/velto");
    make_dir(root / "s/velto/remote", 0755);
    // An open store directory is reported, not tightened; its mode stays 0755.
    EXPECT_EQ(known_hosts_path().error(), parent_open);
    EXPECT_EQ(mode_of(root / "s/velto/remote"), 0755u);

    fs::remove(root / "s/velto/remote");
    make_dir(root / "elsewhere", 0700);
    fs::create_directory_symlink(root / "elsewhere", root / "s/velto/remote");
    EXPECT_EQ(known_hosts_path().error(), parent_not_dir);

    fs::remove(root / "s/velto/remote");
    make_dir(root / "s/velto/remote", 0700);
    // The file's content is not a valid store, but its 0644 mode is what gets reported, and the
    // mode is left as it was.
    write_file(root / "s/velto/remote/known-hosts.json", "{}", 0644);
    EXPECT_EQ(known_hosts_path().error(), file_open);
    EXPECT_EQ(mode_of(root / "s/velto/remote/known-hosts.json"), 0644u);
}

}  // namespace
}  // namespace remote::ssh
