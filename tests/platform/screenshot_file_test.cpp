// Where a screenshot asked for from outside may and may not land: each refusal leaves what was
// at the name as it was and nothing behind in the directory.
#include "platform/screenshot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/support.h"

namespace remote::platform {
namespace {

namespace fs = std::filesystem;
using remote::test::names_in;
using remote::test::read_file;
using remote::test::TempDir;
using remote::test::write_file;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// bytes_of views the string's bytes without copying, so the string must outlive the span; every
// use here stays within one full expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ScreenshotFile, RefusesWhatIsNotANewFileOrOurOwnPicture) {
    TempDir tmp;
    const auto sync = tmp / "sync";
    fs::create_directories(sync / "sub");
    const auto db = tmp / "library.db";
    write_file(db, "SQLite format 3");
    write_file(tmp / "library.db-wal", "wal");
    write_file(tmp / "notes.txt", "precious");
    write_file(tmp / "elsewhere.png", kPng);
    fs::create_symlink(tmp / "elsewhere.png", tmp / "link.png");
    ASSERT_EQ(::mkfifo((tmp / "fifo.png").c_str(), 0600), 0);
    // db-link.png shares library.db's inode, so it must still count as the database despite its
    // .png name. hard.png shares the inode of elsewhere.png, whose content is a valid PNG, so only
    // its extra link can cause its refusal.
    fs::create_hard_link(db, tmp / "db-link.png");
    fs::create_hard_link(tmp / "elsewhere.png", tmp / "hard.png");
    // The rows protect the database's -wal and -journal siblings by name only, alongside the
    // database and the sync folder with anything below it.
    const ProtectedFiles protect{db, sync};

    const struct {
        fs::path path;
        const char* reason;
    } rows[] = {
        {tmp / "fifo.png", "it is a FIFO"},
        {"/dev/null", "it is a device"},
        {tmp / "link.png", "it is a symbolic link"},
        {db, "database"},
        {tmp / "library.db-wal", "database"},
        {tmp / "library.db-journal", "database"},  // not there yet: still SQLite's name
        {tmp / "db-link.png", "database"},
        {tmp / "hard.png", "other hard links"},
        {sync / "shot.png", "sync folder"},
        {sync / "sub" / "shot.png", "sync folder"},
        {tmp / "notes.txt", "not a PNG image"},
        {tmp / "sync", "it is a directory"},
        {tmp / "missing" / "shot.png", "no directory"},
        {"relative.png", "not an absolute path"},
    };
    // The names are compared after every row is tried, so no refusal may leave a temporary file or
    // create library.db-journal or a missing/ directory.
    const auto before = names_in(tmp.path());
    for (const auto& row : rows) {
        auto r = write_screenshot_file(row.path, bytes_of(kPng), protect);
        ASSERT_FALSE(r.has_value()) << row.path;
        EXPECT_NE(r.error().find(row.reason), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(row.path.string()), std::string::npos) << r.error();
        // Each error must name both the reason and the path, all on one line.
        EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
    EXPECT_EQ(names_in(tmp.path()), before);
    EXPECT_TRUE(names_in(sync).size() == 1);  // "sub" only
    EXPECT_EQ(read_file(db), "SQLite format 3");
    EXPECT_EQ(read_file(tmp / "notes.txt"), "precious");
    EXPECT_EQ(read_file(tmp / "elsewhere.png"), kPng);
}

TEST(ScreenshotFile, WritesANewFileAndReplacesOurOwnPicture) {
    TempDir tmp;
    const ProtectedFiles protect{tmp / "library.db", tmp / "sync"};
    const auto shot = tmp / "shot.png";
    // A first write to a name that does not exist yet creates the file.
    ASSERT_TRUE(write_screenshot_file(shot, bytes_of(kPng), protect).has_value());
    EXPECT_EQ(read_file(shot), kPng);

    // Replaced by renaming a new file into place: a reader of the old one keeps its inode.
    const ino_t first = remote::test::status_of(shot).st_ino;
    // The second content still opens with the PNG bytes, so the existing file counts as the
    // field's own picture and may be replaced.
    const std::string second = kPng + " again";
    auto r = write_screenshot_file(shot, bytes_of(second), protect);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(shot), second);
    // A new inode shows the file was replaced by a rename, not rewritten in place; the name list
    // afterwards shows no temporary file was left beside it.
    EXPECT_NE(remote::test::status_of(shot).st_ino, first);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shot.png"});
}

}  // namespace
}  // namespace remote::platform
