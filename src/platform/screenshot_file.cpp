/*
 * Writes screenshot bytes to a caller-named absolute path, but only after checking what is already
 * there. The parent directory is opened once, and every later lookup, open, create and rename is
 * relative to that descriptor. An existing entry must not be protected, must be a regular file of
 * this user with one link, and must start with the PNG signature. The bytes go into a new
 * temporary file in the same directory, which is then renamed over the name; every refusal comes
 * back as one formatted line.
 */
#include "platform/screenshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace remote::platform {

namespace {

namespace fs = std::filesystem;

// An existing file must start with these eight bytes before it may be replaced.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// How far up the tree a directory is followed to see whether the sync folder holds it.
constexpr int kMaxDepth = 256;

// Symbolic links come first because the entry is inspected without following links.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Identity is by device and inode, so two different paths to the same file count as one.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory open at `dir_fd` is `ancestor` or lies below it.
bool lies_within(int dir_fd, const struct stat& ancestor) {
    // The descriptor is duplicated so the walk can replace and close cur without closing the
    // caller's directory.
    UniqueFd cur(::dup(dir_fd));
    for (int depth = 0; cur && depth < kMaxDepth; ++depth) {
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0) return false;
        if (same_file(st, ancestor)) return true;
        UniqueFd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        // At the root, ".." leads back to the same directory, which ends the walk.
        if (!parent || ::fstat(parent.get(), &up) != 0 || same_file(up, st)) return false;  // the root
        cur = std::move(parent);
    }
    return false;
}

// Repeats partial writes until every byte is out and retries on EINTR. A zero-byte write becomes
// "short write".
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? os_error_text(errno) : std::string("short write"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Why `name` in the directory `dir_fd` is one of the protected files, or empty.
std::string protected_reason(int dir_fd, const std::string& name, const struct stat* existing,
                             const ProtectedFiles& protect) {
    struct stat st {};
    // Uses stat, which follows links, so the sync folder is matched by identity even when given
    // through a symbolic link.
    if (protect.sync_dir && ::stat(protect.sync_dir->c_str(), &st) == 0 && lies_within(dir_fd, st))
        return "it is in the sync folder";
    if (protect.database) {
        const fs::path& db = *protect.database;
        const std::string db_name = db.filename().string();
        struct stat dir {};
        struct stat db_dir {};
        // A database path with no directory part is taken relative to the current directory.
        const fs::path parent = db.has_parent_path() ? db.parent_path() : fs::path(".");
        // The database and what SQLite keeps beside it ("-wal", "-shm", "-journal").
        if (::fstat(dir_fd, &dir) == 0 && ::stat(parent.c_str(), &db_dir) == 0 && same_file(dir, db_dir) &&
            name.starts_with(db_name))
            return "it is the connection library's database";
        // This catches the database reached by a name that does not start with its filename, such
        // as through another path to its directory.
        if (existing && ::stat(db.c_str(), &st) == 0 && same_file(*existing, st))
            return "it is the connection library's database";
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_screenshot_file(const fs::path& path, std::span<const std::uint8_t> png,
                                                       const ProtectedFiles& protect) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("cannot write screenshot {}: {}", path.string(), why));
    };
    if (!path.is_absolute()) return refuse("not an absolute path");
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return refuse("it names a directory");
    // The *at calls below all use this descriptor, so a later rename of the path's directories
    // cannot redirect them.
    UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return refuse(fmt::format("no directory {}: {}", path.parent_path().string(), os_error_text(errno)));

    // What is there now: looked at without following a link and without opening anything that
    // is not a regular file (opening a device may already do something).
    struct stat at {};
    const bool exists = ::fstatat(dir.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT means a new file; any other failure refuses.
    if (!exists && errno != ENOENT) return refuse(os_error_text(errno));
    if (auto why = protected_reason(dir.get(), name, exists ? &at : nullptr, protect); !why.empty()) return refuse(why);
    if (exists) {
        if (!S_ISREG(at.st_mode))
            return refuse(fmt::format("it is {}; only a regular file is written", kind_of(at.st_mode)));
        // O_NOFOLLOW refuses a link swapped in after the check, and O_NONBLOCK keeps a FIFO
        // swapped in from blocking the open.
        UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return refuse(os_error_text(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return refuse(os_error_text(errno));
        // Compares against the earlier fstatat result, catching an entry replaced between the look
        // and the open.
        if (!S_ISREG(st.st_mode) || !same_file(st, at)) return refuse("it changed while it was checked");
        if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
        if (st.st_nlink != 1) return refuse("it has other hard links");
        std::uint8_t head[sizeof kPngSignature] = {};
        // Reads at offset 0, so a file shorter than eight bytes is refused too.
        if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
            std::memcmp(head, kPngSignature, sizeof head) != 0)
            return refuse("it exists and is not a PNG image; not replaced");
    }

    // A temporary file beside it, renamed into place: the name's old file is never written into.
    const std::string stem = name.substr(0, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The temporary name is built from the filename cut to 200 bytes, the pid and the attempt
        // number. For example, "shot.png" from pid 4242 on the first attempt gives
        // ".shot.png.4242-0.tmp".
        const std::string temp = fmt::format(".{}.{}-{}.tmp", stem, ::getpid(), attempt);
        // O_EXCL fails on any existing entry, so an old file or link is never reused; EEXIST moves
        // on to the next attempt.
        UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) {
            if (errno == EEXIST) continue;
            return refuse(os_error_text(errno));
        }
        auto written = write_all(out.get(), png);
        // The rename runs only after a complete write, and rename replaces the old entry in one
        // step, so the name never holds partial bytes.
        if (written && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
            written = std::unexpected(os_error_text(errno));
        if (!written) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            return refuse(written.error());
        }
        return {};
    }
    return refuse("no free name for a temporary file beside it");
}

}  // namespace remote::platform
