#pragma once
// The journal of typed actions that changed a document: which action (label), whose replica
// (actor) and the document heads before and after it. It is what an undo or an activity view
// reads. Each document has its own journal, kept for the life of the process and bounded.
//
// A bound dispatch groups several actions: while one is open on a document, every typed action
// reports against the heads the document had when the group began.
#include <cstddef>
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

// How many records a document's journal keeps; older ones are dropped first.
inline constexpr std::size_t kTypedActionJournalLimit = 64;

// The heads a typed action about to change `doc` reports against: those captured when the open
// bound dispatch began, or nullopt when none is open (the caller then takes the current heads).
std::optional<std::vector<ChangeHash>> typed_action_before(const Document& doc);

// Records that a typed action changed `doc` from `heads_before` to `heads_after`.
void report_typed_action(const Document& doc, std::vector<ChangeHash> heads_before,
                         std::vector<ChangeHash> heads_after, std::string label = {});

// The journal of `doc`, oldest record first.
std::vector<TypedActionRecord> typed_action_journal(const Document& doc);

// Forgets the journal of `doc` (and any open bound dispatch); for a document about to go away.
void forget_typed_actions(const Document& doc);

// Opens a bound dispatch on `doc` for the life of the object. Scopes nest; the outermost
// one's heads count.
class BoundDispatch {
public:
    explicit BoundDispatch(const Document& doc);
    ~BoundDispatch();
    BoundDispatch(const BoundDispatch&) = delete;
    BoundDispatch& operator=(const BoundDispatch&) = delete;

private:
    const Document* doc_;
};

}  // namespace remote::platform
