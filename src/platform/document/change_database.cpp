/*
 * Keeps a replica's change log and actor id in one SQLite file. open() inspects the path before
 * SQLite touches it, takes an exclusive flock, and tells a fresh database from one of ours by its
 * application id, user version and a quick integrity check; only then does it switch to WAL and
 * either write the schema and a new actor or read the stored actor. append() then reuses one
 * prepared insert inside a single transaction, and for_each_change() reads the rows back in
 * insertion order. Statement wraps every other one-off query so it is finalized on each return
 * path.
 */
#include "platform/document/change_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/document/document.h"
#include "platform/os_error.h"
#include "platform/result.h"

namespace remote::platform {

namespace {

// Marks a database as ours in the SQLite header ("VRDS"), so a foreign file is told apart
// before anything is written to it.
constexpr int kApplicationId = 0x56524453;
// Stored as user_version; open() refuses a database holding any other value.
constexpr int kFormatVersion = 1;

// seq as INTEGER PRIMARY KEY is the rowid, so it grows in insertion order; the UNIQUE hash is what
// lets INSERT OR IGNORE skip a change already stored.
const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE changes(seq INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE, data BLOB NOT NULL);";

// Owns one prepared statement for the length of a scope. Callers check ok() before stepping, since
// a failed prepare leaves the handle null.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

// Prefix of every error that append() returns.
constexpr const char* kCannotStore = "cannot store change";

// sqlite3_open_v2 can leave the handle null when it cannot allocate one, so that case gets fixed
// text.
std::string describe(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// Runs a single-row integer query such as a PRAGMA.
[[nodiscard]] std::expected<std::int64_t, std::string> query_int(sqlite3* db, const char* sql) {
    Statement st(db, sql);
    if (!st.ok()) return std::unexpected(describe(db));
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(st.get(), 0);
    if (rc == SQLITE_DONE) return 0;
    return std::unexpected(describe(db));
}

// Prefers the message SQLite hands back, which must be freed with sqlite3_free, and falls back to
// the connection's last error.
[[nodiscard]] std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : describe(db);
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

// Ends a failed transaction. When the rollback fails as well, the failure that led here is the
// one worth reporting, and SQLite rolls an open transaction back when the database closes.
void roll_back(sqlite3* db) {
    static_cast<void>(exec(db, "ROLLBACK"));
}

enum class FileState { Missing, Empty, SQLite, Other };

// Only the first 16 bytes are read: the SQLite magic string with its terminating NUL.
[[nodiscard]] std::expected<FileState, std::string> inspect(const std::filesystem::path& path) {
    // Without blocking: a FIFO at the path must not hang the start; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return FileState::Missing;
        return std::unexpected(os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected("not a regular file; left untouched");
    char header[16] = {};
    const ssize_t n = ::read(fd.get(), header, sizeof header);
    // A zero-length file is Empty, which SQLite opens as a new database, whatever read() returned;
    // a short read of a non-empty file counts as Other.
    if (st.st_size == 0) return FileState::Empty;
    if (n == 16 && std::memcmp(header, "SQLite format 3", 16) == 0) return FileState::SQLite;
    return FileState::Other;
}

}  // namespace

std::string store_error(const std::filesystem::path& path, std::string_view error) {
    return fmt::format("document store {}: {}", path.string(), error);
}

std::string damaged_store_error(const std::filesystem::path& path, std::string_view why) {
    return store_error(path, fmt::format("damaged ({}); left untouched", why));
}

std::expected<std::unique_ptr<ChangeDatabase>, std::string> ChangeDatabase::open(const std::filesystem::path& path) {
    const auto in_store = [&](std::string_view error) { return store_error(path, error); };
    const auto damaged = [&](std::string_view why) { return damaged_store_error(path, why); };
    const auto fail = [&](std::string_view why) { return std::unexpected(in_store(why)); };
    // The path is checked before SQLite opens it, so a foreign file is never turned into a
    // database.
    REMOTE_TRY_ASSIGN_MAP(const FileState state, in_store, inspect(path));
    if (state == FileState::Other) return fail("not a document store (unknown file format); left untouched");
    // O_EXCL makes creation race-free; EEXIST means another process created the file in between,
    // and the checks below then judge it.
    if (state == FileState::Missing) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return fail(fmt::format("cannot create: {}", os_error_text(errno)));
        if (fd) ::fchmod(fd.get(), 0600);  // the umask may have taken bits away; never added any
    }

    std::unique_ptr<ChangeDatabase> self(new ChangeDatabase());
    self->path_ = path;
    // flock is separate from SQLite's own fcntl locks; this descriptor stays open until SQLite
    // has closed, since closing one would drop SQLite's locks on the file.
    self->lock_fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const auto cannot_open = [&](std::string_view why) { return fail(fmt::format("cannot open: {}", why)); };
    if (!self->lock_fd_) return cannot_open(os_error_text(errno));
    // LOCK_NB makes a second process fail at once instead of waiting for the first to close.
    if (::flock(self->lock_fd_.get(), LOCK_EX | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? "in use by another Remote process" : os_error_text(errno));
    // There is no SQLITE_OPEN_CREATE, since the file exists by now. NOMUTEX leaves the connection
    // unserialized, so only one thread may use it at a time.
    if (sqlite3_open_v2(path.c_str(), &self->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return cannot_open(describe(self->db_));
    sqlite3* db = self->db_;
    // Waits up to 5000 ms on a locked database before a call fails as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);

    // Tell our database from a foreign or damaged one before writing anything.
    REMOTE_TRY_ASSIGN_MAP(
        const std::int64_t app_id,
        [&](std::string_view e) { return in_store(fmt::format("damaged or not a database ({}); left untouched", e)); },
        query_int(db, "PRAGMA application_id"));
    REMOTE_TRY_ASSIGN_MAP(const std::int64_t tables, damaged, query_int(db, "SELECT count(*) FROM sqlite_master"));
    // Both a just-created file and an empty one read as application id 0 with no tables; a file
    // with tables but id 0 is foreign.
    const bool fresh = app_id == 0 && tables == 0;
    if (!fresh && app_id != kApplicationId)
        return fail("belongs to another program (not a document store); left untouched");
    if (!fresh) {
        REMOTE_TRY_ASSIGN_MAP(const std::int64_t version, damaged, query_int(db, "PRAGMA user_version"));
        if (version != kFormatVersion)
            return fail(fmt::format("written in store format {}, this program reads format {}; left untouched", version,
                                    kFormatVersion));
        // quick_check(1) reports at most one row, which reads "ok" when nothing is wrong.
        Statement check(db, "PRAGMA quick_check(1)");
        if (!check.ok() || sqlite3_step(check.get()) != SQLITE_ROW ||
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0)), "ok") != 0)
            return std::unexpected(damaged("integrity check failed"));
    }

    REMOTE_TRY_MAP(in_store, exec(db, "PRAGMA journal_mode=WAL"));
    // In WAL mode NORMAL keeps every committed transaction across a killed process; only a
    // power cut may lose the last ones, never consistency.
    REMOTE_TRY_MAP(in_store, exec(db, "PRAGMA synchronous=NORMAL"));

    // BEGIN IMMEDIATE takes the write lock before the recount, so no other writer can add tables
    // between the count and the schema.
    if (fresh) {
        self->actor_ = random_actor_id();
        REMOTE_TRY_MAP(in_store, exec(db, "BEGIN IMMEDIATE"));
        auto init = [&]() -> std::expected<void, std::string> {
            // Another process may have created it between our check and the lock.
            REMOTE_TRY_ASSIGN(const std::int64_t again, query_int(db, "SELECT count(*) FROM sqlite_master"));
            if (again != 0) return std::unexpected("created concurrently by another process; open it again");
            REMOTE_TRY(exec(db, fmt::format("PRAGMA application_id={}", kApplicationId).c_str()));
            REMOTE_TRY(exec(db, fmt::format("PRAGMA user_version={}", kFormatVersion).c_str()));
            REMOTE_TRY(exec(db, kSchema));
            Statement put(db, "INSERT INTO meta(key, value) VALUES('actor', ?)");
            if (!put.ok()) return std::unexpected(describe(db));
            // SQLITE_STATIC is enough because actor_ outlives the step.
            sqlite3_bind_blob(put.get(), 1, self->actor_.bytes.data(), 16, SQLITE_STATIC);
            if (sqlite3_step(put.get()) != SQLITE_DONE) return std::unexpected(describe(db));
            return exec(db, "COMMIT");
        };
        // Any failed step undoes the whole initialisation, so a half-written schema is never
        // committed.
        if (auto r = init(); !r) {
            roll_back(db);
            return fail(r.error());
        }
    } else {
        // A stored actor must be exactly 16 bytes; anything else marks the store as damaged.
        Statement get(db, "SELECT value FROM meta WHERE key = 'actor'");
        if (!get.ok() || sqlite3_step(get.get()) != SQLITE_ROW || sqlite3_column_bytes(get.get(), 0) != 16)
            return std::unexpected(damaged("no actor id"));
        std::memcpy(self->actor_.bytes.data(), sqlite3_column_blob(get.get(), 0), 16);
    }

    // Prepared once here and reused by every append(); INSERT OR IGNORE turns a duplicate hash
    // into a silent skip.
    if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO changes(hash, data) VALUES(?, ?)", -1, &self->insert_, nullptr) !=
        SQLITE_OK)
        return fail(describe(db));
    return self;
}

// Statements are finalized before the connection closes, because sqlite3_close fails while one is
// still open.
ChangeDatabase::~ChangeDatabase() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
    lock_fd_.reset();  // only now: closing it earlier would drop SQLite's locks on the file
}

std::expected<void, std::string> ChangeDatabase::for_each_change(
    const std::function<void(const ChangeHash&, std::span<const std::uint8_t>)>& visit) const {
    Statement st(db_, "SELECT hash, data FROM changes ORDER BY seq");
    if (!st.ok()) return std::unexpected(describe(db_));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        // A wrong-length hash stops the walk with an error, and visits already made stay made.
        if (sqlite3_column_bytes(st.get(), 0) != 32) return std::unexpected("a change row has a malformed hash");
        ChangeHash h;
        std::memcpy(h.data(), sqlite3_column_blob(st.get(), 0), 32);
        // SQLite returns a null pointer for an empty blob, so the span then gets length 0.
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 1));
        const int n = sqlite3_column_bytes(st.get(), 1);
        visit(h, std::span<const std::uint8_t>(data, data ? static_cast<std::size_t>(n) : 0));
    }
    if (rc != SQLITE_DONE) return std::unexpected(describe(db_));
    return {};
}

std::expected<void, std::string> ChangeDatabase::append(std::span<const EncodedChange> changes) {
    // Nothing to store opens no transaction.
    if (changes.empty()) return {};
    REMOTE_TRY_MAP(error_context(kCannotStore), exec(db_, "BEGIN IMMEDIATE"));
    for (const EncodedChange& c : changes) {
        // Each change's bytes stay alive through its step, so they are bound without copying.
        sqlite3_reset(insert_);
        sqlite3_bind_blob(insert_, 1, c.hash.data(), 32, SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 2, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_STATIC);
        if (sqlite3_step(insert_) != SQLITE_DONE) {
            // The message is taken before reset and rollback, which could replace the connection's
            // last error.
            std::string msg = describe(db_);
            sqlite3_reset(insert_);
            roll_back(db_);
            return std::unexpected(fmt::format("{}: {}", kCannotStore, msg));
        }
    }
    // The last step has finished; reset leaves the statement idle before COMMIT.
    sqlite3_reset(insert_);
    // A failed commit is rolled back too, so the call stores either every new change or none of
    // them.
    if (auto r = exec(db_, "COMMIT"); !r) {
        roll_back(db_);
        return std::unexpected(fmt::format("{}: {}", kCannotStore, r.error()));
    }
    return {};
}

}  // namespace remote::platform
