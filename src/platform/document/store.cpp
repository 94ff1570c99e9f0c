#include "platform/document/store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/document/change_database.h"
#include "platform/document/sync_log.h"
#include "platform/document/sync_watcher.h"

namespace remote::platform {

namespace {

constexpr const char* kDocumentFile = "document.db";

const char* nonempty(const char* v) { return v && *v ? v : nullptr; }

// Creates every missing directory of `dir` with mode 0700; existing ones are left as they are.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path p;
    for (const auto& part : dir) {
        p /= part;
        if (p.empty() || p == p.root_path()) continue;
        if (::mkdir(p.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return std::unexpected(fmt::format("cannot create {}: {}", p.string(), std::strerror(errno)));
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(fmt::format("{} is not a directory", p.string()));
    }
    return {};
}

void warn_stderr(std::string_view line) { std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(line.size()), line.data()); }

}  // namespace

StoreLocation store_location_from(const std::function<const char*(const char*)>& getenv_fn) {
    StoreLocation loc;
    if (const char* doc = nonempty(getenv_fn("VELTO_REMOTE_DOCUMENT"))) {
        loc.database = std::filesystem::path(doc);
    } else if (const char* xdg = nonempty(getenv_fn("XDG_DATA_HOME")); xdg && xdg[0] == '/') {
        loc.database = std::filesystem::path(xdg) / "velto" / "remote" / kDocumentFile;
    } else if (const char* home = nonempty(getenv_fn("HOME"))) {
        loc.database = std::filesystem::path(home) / ".local" / "share" / "velto" / "remote" / kDocumentFile;
    }
    if (const char* sync = nonempty(getenv_fn("VELTO_REMOTE_SYNC_DIR"))) loc.sync_dir = std::filesystem::path(sync);
    return loc;
}

StoreLocation store_location_from_environment() {
    return store_location_from([](const char* name) { return std::getenv(name); });
}

struct DocumentStore::Impl {
    StoreOptions options;
    std::unique_ptr<ChangeDatabase> db;
    Document doc{ActorId{}};
    std::optional<OwnSyncLog> own_log;
    std::unique_ptr<SyncWatcher> watcher;
    bool own_log_behind = false;  // an append failed; catch up at the next merge

    void warn(std::string_view line) const { options.warn(line); }

    std::expected<void, std::string> persist_local(const EncodedChange& change) {
        if (db)
            if (auto r = db->append(std::span<const EncodedChange>(&change, 1)); !r) return r;
        if (own_log) {
            if (own_log_behind) catch_up_own_log();
            if (!own_log_behind)
                if (auto r = own_log->append(std::span<const EncodedChange>(&change, 1)); !r) {
                    warn(fmt::format("{}; this replica's changes reach the sync folder later", r.error()));
                    own_log_behind = true;
                }
        }
        return {};
    }

    // Appends to our own sync log every change of ours the database holds and the log lacks.
    void catch_up_own_log() {
        if (!own_log || !db) return;
        const auto path = *options.location.sync_dir / (doc.actor().hex() + std::string(kSyncLogSuffix));
        std::vector<ChangeHash> present;
        auto reopened = OwnSyncLog::open(path, &present);
        if (!reopened) {
            warn(reopened.error());
            own_log_behind = true;
            return;
        }
        *own_log = std::move(*reopened);
        std::unordered_set<ChangeHash, ChangeHashHash> have(present.begin(), present.end());
        std::vector<EncodedChange> missing;
        auto r = db->for_each_change([&](const ChangeHash& h, std::span<const std::uint8_t> bytes) {
            if (have.contains(h)) return;
            // Only changes this replica authored: the author's actor opens the encoding.
            if (change_author(bytes) != doc.actor()) return;
            missing.push_back(EncodedChange{h, {bytes.begin(), bytes.end()}});
        });
        if (!r) {
            warn(fmt::format("sync log catch-up: {}", r.error()));
            own_log_behind = true;
            return;
        }
        if (auto a = own_log->append(missing); !a) {
            warn(a.error());
            own_log_behind = true;
            return;
        }
        own_log_behind = false;
    }
};

DocumentStore::DocumentStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DocumentStore::~DocumentStore() {
    impl_->watcher.reset();
}

std::expected<std::unique_ptr<DocumentStore>, std::string> DocumentStore::open(StoreOptions options) {
    auto impl = std::make_unique<Impl>();
    if (!options.warn) options.warn = warn_stderr;
    impl->options = std::move(options);
    const StoreLocation& loc = impl->options.location;

    if (!loc.database) {
        impl->warn("no document location (VELTO_REMOTE_DOCUMENT, XDG_DATA_HOME and HOME are unset); "
                   "the connection library is kept in memory only");
        impl->doc = Document(random_actor_id());
    } else {
        if (loc.database->has_parent_path())
            if (auto r = make_private_dirs(loc.database->parent_path()); !r)
                return std::unexpected(fmt::format("document store {}: {}", loc.database->string(), r.error()));
        auto db = ChangeDatabase::open(*loc.database);
        if (!db) return std::unexpected(db.error());
        impl->db = std::move(*db);
        impl->doc = Document(impl->db->actor());

        // Replay the log. Rows were stored only after they applied, so each must decode, match
        // its hash and apply again; anything else means the file was damaged.
        std::vector<ReceivedChange> log;
        std::string damage;
        auto r = impl->db->for_each_change([&](const ChangeHash& h, std::span<const std::uint8_t> bytes) {
            if (!damage.empty()) return;
            auto rc = receive_change(bytes, h);
            if (!rc) damage = fmt::format("change {}: {}", to_hex(h), rc.error());
            else log.push_back(std::move(*rc));
        });
        if (!r) return std::unexpected(fmt::format("document store {}: damaged ({}); left untouched",
                                                   loc.database->string(), r.error()));
        if (!damage.empty())
            return std::unexpected(fmt::format("document store {}: damaged ({}); left untouched",
                                               loc.database->string(), damage));
        auto merged = impl->doc.apply_changes(std::move(log));
        if (!merged->rejected.empty())
            return std::unexpected(fmt::format("document store {}: damaged ({}); left untouched",
                                               loc.database->string(), merged->rejected.front()));
        if (impl->doc.waiting_changes() > 0)
            impl->warn(fmt::format("document store {}: {} changes wait for changes of other replicas",
                                   loc.database->string(), impl->doc.waiting_changes()));
    }

    if (loc.sync_dir) {
        auto made = make_private_dirs(*loc.sync_dir);
        const std::string own_name = impl->doc.actor().hex() + std::string(kSyncLogSuffix);
        if (!made) {
            impl->warn(fmt::format("sync folder: {}; replication is off", made.error()));
        } else {
            auto own = OwnSyncLog::open(*loc.sync_dir / own_name, nullptr);
            if (!own) {
                impl->warn(fmt::format("{}; replication is off", own.error()));
            } else {
                impl->own_log = std::move(*own);
                impl->catch_up_own_log();
                impl->watcher = std::make_unique<SyncWatcher>(*loc.sync_dir, own_name, impl->options.poll_interval,
                                                              impl->options.warn);
            }
        }
    }

    Impl* raw = impl.get();
    impl->doc.set_commit_hook([raw](const EncodedChange& c) { return raw->persist_local(c); });
    return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(impl)));
}

std::expected<std::unique_ptr<DocumentStore>, std::string> DocumentStore::open_from_environment() {
    StoreOptions options;
    options.location = store_location_from_environment();
    return open(std::move(options));
}

Document& DocumentStore::document() { return impl_->doc; }
const Document& DocumentStore::document() const { return impl_->doc; }

const std::optional<std::filesystem::path>& DocumentStore::database_path() const {
    return impl_->options.location.database;
}

void DocumentStore::set_change_notifier(std::function<void()> notifier) {
    if (impl_->watcher) impl_->watcher->set_notifier(std::move(notifier));
}

std::expected<bool, std::string> DocumentStore::merge_pending() {
    Impl& s = *impl_;
    if (!s.watcher || s.doc.in_transaction()) return false;
    if (s.own_log_behind) s.catch_up_own_log();
    auto incoming = s.watcher->take();
    if (incoming.empty() && s.doc.waiting_changes() == 0) return false;
    auto report = s.doc.apply_changes(std::move(incoming));
    if (!report) return std::unexpected(report.error());
    for (const auto& line : report->rejected) s.warn(fmt::format("sync: {}", line));
    if (s.db) {
        // They stay in the sync folder, so a failure here costs nothing but a later re-read.
        if (auto r = s.db->append(report->applied); !r) s.warn(r.error());
    }
    return !report->applied.empty();
}

}  // namespace remote::platform
