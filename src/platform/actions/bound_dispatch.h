#pragma once
// The journal of typed actions that changed an application's document: which action (label),
// whose replica (actor) and the document heads before and after it. It is what an undo or an
// activity view reads. The application's action host owns it, on the UI thread; it is bounded.
//
// A bound dispatch groups several actions: while one is open, every typed action reports
// against the heads the document had when the group began.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/document/document.h"

namespace remote::platform {

struct TypedActionRecord {
    std::string label;
    std::string actor_id;
    std::vector<ChangeHash> heads_before;
    std::vector<ChangeHash> heads_after;

    friend bool operator==(const TypedActionRecord&, const TypedActionRecord&) = default;
};

// How many records a journal keeps; older ones are dropped first.
inline constexpr std::size_t kTypedActionJournalLimit = 64;

class TypedActionJournal {
public:
    // The heads a typed action about to change the document reports against: those captured
    // when the open bound dispatch began, or nullopt when none is open (the caller then takes
    // the current heads).
    [[nodiscard]] std::optional<std::vector<ChangeHash>> typed_action_before() const;

    // Records that a typed action changed `doc` from `heads_before` to `heads_after`.
    void report_typed_action(const Document& doc, std::vector<ChangeHash> heads_before,
                             std::vector<ChangeHash> heads_after, std::string label = {});

    // Oldest record first.
    const std::deque<TypedActionRecord>& records() const { return records_; }

private:
    friend class BoundDispatch;
    std::deque<TypedActionRecord> records_;
    std::size_t bound_depth_ = 0;
    std::vector<ChangeHash> bound_heads_;
};

// Opens a bound dispatch on `journal` for the life of the object, starting at the heads `doc`
// has now. Scopes nest; the outermost one's heads count.
class BoundDispatch {
public:
    BoundDispatch(TypedActionJournal& journal, const Document& doc);
    ~BoundDispatch();
    BoundDispatch(const BoundDispatch&) = delete;
    BoundDispatch& operator=(const BoundDispatch&) = delete;

private:
    TypedActionJournal& journal_;
};

}  // namespace remote::platform
