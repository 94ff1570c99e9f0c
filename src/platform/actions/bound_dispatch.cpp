#include "platform/actions/bound_dispatch.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace remote::platform {

namespace {

struct Journal {
    ActorId actor;  // tells a new document apart from a gone one that had the same address
    std::deque<TypedActionRecord> records;
    std::size_t bound_depth = 0;
    std::vector<ChangeHash> bound_heads;
};

struct Journals {
    std::mutex mutex;
    std::unordered_map<const Document*, Journal> by_document;
};

Journals& journals() {
    static Journals all;
    return all;
}

// The journal of `doc`; the caller holds the mutex.
Journal& journal_of(Journals& all, const Document& doc) {
    Journal& journal = all.by_document[&doc];
    if (journal.actor != doc.actor()) journal = Journal{doc.actor(), {}, 0, {}};
    return journal;
}

}  // namespace

std::optional<std::vector<ChangeHash>> typed_action_before(const Document& doc) {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    const Journal& journal = journal_of(all, doc);
    if (journal.bound_depth == 0) return std::nullopt;
    return journal.bound_heads;
}

void report_typed_action(const Document& doc, std::vector<ChangeHash> heads_before,
                         std::vector<ChangeHash> heads_after, std::string label) {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    Journal& journal = journal_of(all, doc);
    journal.records.push_back(
        TypedActionRecord{std::move(label), doc.actor().hex(), std::move(heads_before), std::move(heads_after)});
    while (journal.records.size() > kTypedActionJournalLimit) journal.records.pop_front();
}

std::vector<TypedActionRecord> typed_action_journal(const Document& doc) {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    const Journal& journal = journal_of(all, doc);
    return {journal.records.begin(), journal.records.end()};
}

void forget_typed_actions(const Document& doc) {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    all.by_document.erase(&doc);
}

BoundDispatch::BoundDispatch(const Document& doc) : doc_(&doc) {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    Journal& journal = journal_of(all, doc);
    if (journal.bound_depth++ == 0) journal.bound_heads = doc.heads();
}

BoundDispatch::~BoundDispatch() {
    Journals& all = journals();
    std::lock_guard lock(all.mutex);
    Journal& journal = journal_of(all, *doc_);
    if (journal.bound_depth > 0 && --journal.bound_depth == 0) journal.bound_heads.clear();
}

}  // namespace remote::platform
