/*
 * Keeps each application's bounded journal of typed actions, and the depth counter that lets
 * nested BoundDispatch scopes all report against the heads captured by the outermost one. The
 * constructor and destructor of BoundDispatch are the only places that change the depth and the
 * shared heads.
 */
#include "platform/actions/bound_dispatch.h"

#include <utility>

namespace remote::platform {

std::optional<std::vector<ChangeHash>> TypedActionJournal::typed_action_before() const {
    // The depth, not the stored heads, decides whether a bound dispatch is open.
    if (bound_depth_ == 0) return std::nullopt;
    return bound_heads_;
}

void TypedActionJournal::report_typed_action(const Document& doc, std::vector<ChangeHash> heads_before,
                                             std::vector<ChangeHash> heads_after, std::string label) {
    // The record is appended before trimming, so the journal never holds more than
    // kTypedActionJournalLimit records; the oldest are dropped first.
    records_.push_back(
        TypedActionRecord{std::move(label), doc.actor().hex(), std::move(heads_before), std::move(heads_after)});
    while (records_.size() > kTypedActionJournalLimit) records_.pop_front();
}

BoundDispatch::BoundDispatch(TypedActionJournal& journal, const Document& doc) : journal_(journal) {
    // Post-increment: only the scope that lifts the depth from 0 to 1 captures the heads, so inner
    // scopes keep the outer scope's starting point.
    if (journal_.bound_depth_++ == 0) journal_.bound_heads_ = doc.heads();
}

BoundDispatch::~BoundDispatch() {
    // The > 0 test keeps the unsigned counter from wrapping; the last scope to close clears the
    // heads.
    if (journal_.bound_depth_ > 0 && --journal_.bound_depth_ == 0) journal_.bound_heads_.clear();
}

}  // namespace remote::platform
