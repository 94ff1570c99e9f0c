#pragma once
// The SQLite database that holds a replica's change log and its actor id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/document/change.h"
#include "platform/unique_fd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace remote::platform {

// An error about the store file at `path`: "document store PATH: ERROR".
[[nodiscard]] std::string store_error(const std::filesystem::path& path, std::string_view error);
// The error of a store file refused because it is damaged, which is never written to:
// "document store PATH: damaged (WHY); left untouched".
[[nodiscard]] std::string damaged_store_error(const std::filesystem::path& path, std::string_view why);

class ChangeDatabase {
public:
    // Opens the database at `path`, creating it (mode 0600) when the file does not exist or is
    // empty. A file that is not this store's database, or is damaged, is refused with a one-line
    // reason and never written to. The parent directory must exist. One process at a time holds
    // a database: two writers would make changes under one actor id with clashing op ids.
    [[nodiscard]] static std::expected<std::unique_ptr<ChangeDatabase>, std::string> open(
        const std::filesystem::path& path);
    ~ChangeDatabase();
    ChangeDatabase(const ChangeDatabase&) = delete;
    ChangeDatabase& operator=(const ChangeDatabase&) = delete;

    // This replica's actor, chosen when the database was created.
    const ActorId& actor() const { return actor_; }

    // Calls `visit` with every stored change in the order stored (a causal order). Stops at and
    // returns the first read error.
    [[nodiscard]] std::expected<void, std::string> for_each_change(
        const std::function<void(const ChangeHash&, std::span<const std::uint8_t>)>& visit) const;

    // Appends changes in one transaction; either all are stored or none. Changes already
    // stored are skipped.
    [[nodiscard]] std::expected<void, std::string> append(std::span<const EncodedChange> changes);

private:
    ChangeDatabase() = default;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    ActorId actor_;
    std::filesystem::path path_;
    UniqueFd lock_fd_;  // holds the flock for as long as the database is open
};

}  // namespace remote::platform
