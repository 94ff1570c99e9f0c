#pragma once
// The replicated document: a tree of maps and text objects with scalar values, merged
// between replicas without coordination.
//
// Usage (UI thread only; a Document is not thread-safe):
//
//   // Open the store the environment names (VELTO_REMOTE_DOCUMENT, XDG_DATA_HOME, HOME,
//   // VELTO_REMOTE_SYNC_DIR); see store.h. Tests may build a bare Document(actor) instead.
//   auto store = DocumentStore::open_from_environment();
//   if (!store) { /* one-line reason: corrupt or foreign file */ }
//   Document& doc = (*store)->document();
//
//   // Read. Keys come in ascending byte order; a missing key or a non-map object gives nullopt.
//   if (std::optional<ObjId> conns = doc.get_map(Document::root(), "connections")) {
//       for (const std::string& id : doc.keys(*conns)) {
//           std::optional<ObjId> profile = doc.get_map(*conns, id);
//           if (!profile) continue;                                       // not a map
//           std::optional<Value> port = doc.get(*profile, "port");       // any kind a replica wrote
//           if (port && kind_of(*port) == ValueKind::Int) use(std::get<std::int64_t>(*port));
//           const Value* host = doc.find(*profile, "host");              // the same without a copy
//           std::optional<ObjId> name = doc.get_text(*profile, "name");
//           std::string text = name ? doc.text(*name).value_or("") : "";
//       }
//   }
//   // Replicas that each made "connections" before they met: the key holds one map, and
//   // root_maps() lists every one, newest first, for a schema that folds them.
//   for (ObjId made : doc.root_maps("connections")) { /* ... */ }
//
//   // Write. The first write opens a transaction; commit() ends it as one change, which the
//   // store has written to disk (and to the sync folder) before commit() returns.
//   std::vector<ChangeHash> before = doc.heads();
//   ObjId m = *doc.put_object(Document::root(), "connections", ObjType::Map);
//   doc.put_if_changed(m, "host", Value{std::string("example.org")});   // equal value: no op
//   ObjId t = *doc.put_object(m, "name", ObjType::Text);
//   splice_text_diffed(doc, t, "Build box");                            // minimal splice
//   doc.delete_key(m, "group");
//   auto committed = doc.commit();        // error: rolled back, the document is unchanged
//   std::vector<ChangeHash> after = doc.heads();
//
//   // Replication: the store's watcher thread calls the notifier; the UI thread then merges.
//   (*store)->set_change_notifier([] { /* post a wake-up to the UI thread */ });
//   if ((*store)->merge_pending().value_or(false)) { /* document_changed */ }
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/document/change.h"
#include "platform/document/value.h"

namespace remote::platform {

// Bounds on the changes held back for missing dependencies.
inline constexpr std::size_t kMaxWaitingChanges = 100000;
inline constexpr std::size_t kMaxWaitingBytes = 64u << 20;

struct DocumentState;

// A bound on one field of the maps a schema keeps at the keys of a root container (a profile's
// name in "connections"): the text or string value at `key` of any map that sits at a key of a
// map made at root key `container` holds at most `max_chars` characters (Unicode scalar values).
struct FieldLimit {
    std::string container;
    std::string key;
    std::size_t max_chars = 0;
};

class Document {
public:
    // An empty document (the root map only) whose local changes are made by `actor`.
    explicit Document(ActorId actor);
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The actor that makes this replica's changes.
    const ActorId& actor() const;
    // The root map.
    static ObjId root() { return ObjId{}; }

    // ---- Reading (sees the open transaction's own writes) ----

    // The value at `key` of map `map`; nullopt when the key is absent or `map` is not a map.
    [[nodiscard]] std::optional<Value> get(ObjId map, std::string_view key) const;
    // Like get() without copying: the value stays valid until the next write or merge.
    const Value* find(ObjId map, std::string_view key) const;
    // The map object at `key`, if that key holds a map.
    [[nodiscard]] std::optional<ObjId> get_map(ObjId map, std::string_view key) const;
    // The text object at `key`, if that key holds a text.
    [[nodiscard]] std::optional<ObjId> get_text(ObjId map, std::string_view key) const;
    // The keys of `map` in ascending byte order; empty when `map` is not a map.
    std::vector<std::string> keys(ObjId map) const;
    // Calls `visit` for every key of `map` in ascending byte order, without copying. `visit`
    // must not write to the document.
    void for_each(ObjId map, const std::function<void(std::string_view, const Value&)>& visit) const;
    // Every map ever made at `key` of the root map, newest (highest op id) first: the one the key
    // holds, if it holds a map, and every one a concurrent or later write displaced. Displaced
    // maps are kept, and operations inside them still apply, so a schema whose replicas each
    // make their own root container before they first meet reads all of them. The same changes
    // give the same list on every replica.
    std::vector<ObjId> root_maps(std::string_view key) const;
    // Whether `obj` names a live or detached object of this document, and which kind.
    [[nodiscard]] std::optional<ObjType> object_type(ObjId obj) const;
    // The whole content of a text object (UTF-8).
    [[nodiscard]] std::expected<std::string, std::string> text(ObjId text) const;
    // The length of a text object in characters (Unicode scalar values).
    [[nodiscard]] std::expected<std::size_t, std::string> text_length(ObjId text) const;

    // The hashes of the changes no other change depends on, ascending. Empty for a new document.
    std::vector<ChangeHash> heads() const;
    // Whether the change is part of this document.
    bool has_change(const ChangeHash& hash) const;
    // Number of changes applied (local and merged).
    std::size_t change_count() const;

    // ---- Writing: every call below adds to the open transaction, opening one if needed ----

    // Puts a scalar (anything but MapRef/TextRef) at `key`, replacing what was there.
    [[nodiscard]] std::expected<void, std::string> put(ObjId map, std::string_view key, Value value);
    // Puts a scalar unless the key already holds an equal value of the same kind. Returns
    // whether an operation was made.
    [[nodiscard]] std::expected<bool, std::string> put_if_changed(ObjId map, std::string_view key, const Value& value);
    // Puts a new empty map or text object at `key` and returns it.
    [[nodiscard]] std::expected<ObjId, std::string> put_object(ObjId map, std::string_view key, ObjType type);
    // Removes `key`. Returns false (and makes no operation) when the key is absent.
    [[nodiscard]] std::expected<bool, std::string> delete_key(ObjId map, std::string_view key);
    // Replaces `remove` characters at character position `pos` of a text with `insert` (UTF-8).
    [[nodiscard]] std::expected<void, std::string> splice_text(ObjId text, std::size_t pos, std::size_t remove,
                                                               std::string_view insert);

    // ---- Transactions ----

    // Whether writes are waiting for commit().
    bool in_transaction() const;
    // Ends the open transaction as one change: runs the commit hook (the store persists it there),
    // then makes the change part of the document and returns its hash. Nothing open: nullopt.
    // When the hook fails the transaction is rolled back and its error returned. A transaction
    // that refers to more actors, or holds more operations or bytes, than one change may becomes
    // a chain of changes, each depending on the one before; the hash is the last one's. Every
    // change is checked with the decoder first: what other replicas would refuse is not made.
    [[nodiscard]] std::expected<std::optional<ChangeHash>, std::string> commit();
    // Undoes every write of the open transaction.
    void rollback();

    // Receives the changes of one commit, in order; either all are kept or none.
    using CommitHook = std::function<std::expected<void, std::string>(std::span<const EncodedChange>)>;
    // Installs the hook commit() runs before a change counts as made (the store's persistence).
    void set_commit_hook(CommitHook hook);

    // Installs the schema's field limits. From then on a write that would take a field past its
    // limit fails, and a change from another replica that would is refused as a whole; a
    // longer text already in the document stays, and may still shrink.
    void set_field_limits(std::vector<FieldLimit> limits);

    // ---- Merging changes of other replicas ----

    struct MergeReport {
        std::vector<EncodedChange> applied;  // in the order applied (a causal order)
        std::vector<std::string> rejected;   // one line per change refused
        std::size_t dropped = 0;             // not held back: too many changes wait already
    };
    // Applies every change not yet seen whose dependencies are present; holds the others back,
    // encoded, until theirs arrive (a later call releases them). Refused as a whole: a change that
    // does not apply (an operation fails, or takes a field past its limit), one whose op
    // counters would leave this replica no room for its own changes, and one that would make
    // more than kMaxChangeDeps heads. Fails only while a transaction is open.
    [[nodiscard]] std::expected<MergeReport, std::string> apply_changes(std::vector<ReceivedChange> changes);
    // The same for changes whose bytes matched their hash; each is decoded as it applies.
    // At most `budget` operations are applied (each change counts one more); the rest of the
    // work, even the rest of one change, is left for later calls (ready_changes()), so that one
    // call's work stays bounded however large a change is. While a change is applied in part,
    // reads see that part; the first local write finishes it (see take_settled()). A change
    // applied in steps ends in the same state as one applied at once.
    [[nodiscard]] std::expected<MergeReport, std::string> apply_encoded(std::vector<EncodedChange> changes,
                                                                        std::size_t budget = SIZE_MAX);
    // What local writes finished (or refused) of a change applied in steps, not yet reported;
    // the next apply_encoded() call reports it too. A store takes it before it persists a local
    // change, so that what that change depends on is stored first.
    [[nodiscard]] MergeReport take_settled();
    // Changes held back for missing dependencies (at most kMaxWaitingChanges, holding at most
    // kMaxWaitingBytes).
    std::size_t waiting_changes() const;
    // Changes whose dependencies arrived or that were handed in, and the one applied in part,
    // left for the next apply_encoded() call.
    std::size_t ready_changes() const;

    // ---- Snapshots ----

    // The whole merged state: every object with its deleted entries and characters and their op
    // ids, the changes it holds and its heads. Changes still waiting, and a change applied in
    // part, are not in it (a store reads those from its log again). Call it with no transaction
    // open and no change applied in part.
    [[nodiscard]] std::vector<std::uint8_t> snapshot() const;
    // A document in the state snapshot() recorded, whose local changes are made by `actor` (the
    // replica that wrote it). Bytes that are not such a snapshot are refused.
    [[nodiscard]] static std::expected<Document, std::string> from_snapshot(std::span<const std::uint8_t> bytes,
                                                                            const ActorId& actor);

    // Makes local changes number their op ids above `through`: the store reserves the ids of
    // every change this replica authored, applied or not.
    void reserve_op_ids(std::uint64_t through);

private:
    std::unique_ptr<DocumentState> s_;
};

// Makes a text object's content equal to `new_text` with one splice that keeps the longest
// common prefix and suffix (in characters), so that concurrent edits elsewhere in the text
// merge. Returns whether the text changed.
[[nodiscard]] std::expected<bool, std::string> splice_text_diffed(Document& doc, ObjId text, std::string_view new_text);

// A fresh random actor id.
ActorId random_actor_id();

}  // namespace remote::platform
