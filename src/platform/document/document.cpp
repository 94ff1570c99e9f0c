#include "platform/document/document.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/utf8.h"

namespace remote::platform {

namespace {

constexpr const char* kNotText = "not a text object";
constexpr const char* kNotMap = "not a map object";
constexpr const char* kKeyTooLong = "key too long";
constexpr const char* kTransactionOpen = "a local transaction is open";

struct MapEntry {
    OpId id;
    Value value;
    bool deleted = false;  // a tombstone keeps the id of the delete that beat older writes
};

// A map's entries in ascending key order. A profile holds about ten keys: those live in one
// sorted vector, which a lookup reads in a few cache lines. A map that outgrows it (the
// connections map) moves to a tree, where an insert stays cheap.
class MapObject {
public:
    const MapEntry* find(std::string_view key) const {
        if (tree_) {
            auto it = tree_->find(key);
            return it == tree_->end() ? nullptr : &it->second;
        }
        auto it = lower(key);
        return it != flat_.end() && it->first == key ? &it->second : nullptr;
    }
    MapEntry* find(std::string_view key) { return const_cast<MapEntry*>(std::as_const(*this).find(key)); }
    void insert(std::string_view key, MapEntry entry) {
        if (tree_) {
            tree_->insert_or_assign(std::string(key), std::move(entry));
            return;
        }
        auto it = lower(key);
        if (it != flat_.end() && it->first == key) {
            it->second = std::move(entry);
            return;
        }
        flat_.emplace(it, std::string(key), std::move(entry));
        if (flat_.size() > kFlatLimit) {
            tree_ = std::make_unique<Tree>();
            for (auto& [k, e] : flat_) tree_->emplace_hint(tree_->end(), std::move(k), std::move(e));
            flat_ = {};
        }
    }
    // Replaces the contents with `entries`, in ascending key order without repeats (a snapshot
    // being read): the entries are taken as they are, without a search or a copy per key.
    void assign_sorted(std::vector<std::pair<std::string, MapEntry>> entries) {
        if (entries.size() <= kFlatLimit) {
            tree_.reset();
            flat_ = std::move(entries);
            return;
        }
        flat_ = {};
        tree_ = std::make_unique<Tree>();
        for (auto& [k, e] : entries) tree_->emplace_hint(tree_->end(), std::move(k), std::move(e));
    }
    void erase(std::string_view key) {
        if (tree_) {
            if (auto it = tree_->find(key); it != tree_->end()) tree_->erase(it);
            return;
        }
        if (auto it = lower(key); it != flat_.end() && it->first == key) flat_.erase(it);
    }
    template <typename F>
    void each(F&& f) const {
        if (tree_)
            for (const auto& [k, e] : *tree_) f(k, e);
        else
            for (const auto& [k, e] : flat_) f(k, e);
    }

private:
    static constexpr std::size_t kFlatLimit = 48;
    using Flat = std::vector<std::pair<std::string, MapEntry>>;
    using Tree = std::map<std::string, MapEntry, std::less<>>;

    Flat::const_iterator lower(std::string_view key) const {
        return std::lower_bound(flat_.begin(), flat_.end(), key,
                                [](const auto& e, std::string_view k) { return std::string_view(e.first) < k; });
    }
    Flat::iterator lower(std::string_view key) {
        return flat_.begin() + (std::as_const(*this).lower(key) - flat_.cbegin());
    }

    Flat flat_;
    std::unique_ptr<Tree> tree_;
};

// One character of a text. Deleted characters stay as tombstones: later inserts and other
// replicas' concurrent inserts refer to them by id.
struct TextElem {
    OpId id;
    char32_t ch;
    bool deleted;
};

struct OpIdKeyedHash {
    std::size_t operator()(const OpId& id) const noexcept {
        const std::uint64_t words[2] = {id.counter, id.actor};
        return keyed_hash(words, sizeof words);
    }
};

// A text's characters in document order, in blocks of a few hundred, so that an insert moves
// at most one block. Once a text outgrows one block its elements are indexed by id (a keyed
// hash: the ids come from other replicas), so that finding the element an operation refers to
// does not scan the text.
struct TextBlock {
    std::vector<TextElem> elems;
    std::size_t visible = 0;
    std::size_t index = 0;                   // position in TextObject::blocks
    std::uint64_t min_counter = UINT64_MAX;  // lowest op counter among elems

    void recount() {
        visible = 0;
        min_counter = UINT64_MAX;
        for (const auto& e : elems) {
            visible += e.deleted ? 0 : 1;
            min_counter = std::min(min_counter, e.id.counter);
        }
    }
};

class TextObject {
public:
    struct Pos {
        std::size_t block = 0;
        std::size_t off = 0;
    };

    std::size_t visible() const { return visible_; }
    const std::vector<std::unique_ptr<TextBlock>>& blocks() const { return blocks_; }

    std::optional<Pos> find(const OpId& id) const {
        if (where_) {
            const TextBlock* found = where_->find(id);
            if (!found) return std::nullopt;
            const TextBlock& b = *found;
            for (std::size_t i = 0; i < b.elems.size(); ++i)
                if (b.elems[i].id == id) return Pos{b.index, i};
            return std::nullopt;
        }
        for (std::size_t bi = 0; bi < blocks_.size(); ++bi)
            for (std::size_t i = 0; i < blocks_[bi]->elems.size(); ++i)
                if (blocks_[bi]->elems[i].id == id) return Pos{bi, i};
        return std::nullopt;
    }
    // Whether any of the ids `first` .. `first + count - 1` is taken.
    bool any_taken(OpId first, std::uint64_t count) const {
        if (where_) {
            for (std::uint64_t i = 0; i < count; ++i)
                if (where_->find(OpId{first.counter + i, first.actor})) return true;
            return false;
        }
        const std::uint64_t last = first.counter + count - 1;
        for (const auto& b : blocks_)
            for (const auto& e : b->elems)
                if (e.id.actor == first.actor && e.id.counter >= first.counter && e.id.counter <= last) return true;
        return false;
    }
    bool at_end(Pos p) const { return p.block >= blocks_.size(); }
    // Whether every element from `p` to its block's end has a counter above `counter`.
    bool rest_of_block_above(Pos p, std::uint64_t counter) const {
        return p.off == 0 && blocks_[p.block]->min_counter > counter;
    }
    const TextElem& at(Pos p) const { return blocks_[p.block]->elems[p.off]; }
    Pos next(Pos p) const {
        if (++p.off == blocks_[p.block]->elems.size()) {
            ++p.block;
            p.off = 0;
        }
        return p;
    }

    // Inserts visible characters before `p` (at the end when `p` is past it).
    void insert(Pos p, std::span<const TextElem> run) {
        if (blocks_.empty()) blocks_.push_back(std::make_unique<TextBlock>());
        if (p.block >= blocks_.size()) p = Pos{blocks_.size() - 1, blocks_.back()->elems.size()};
        TextBlock& b = *blocks_[p.block];
        b.elems.insert(b.elems.begin() + static_cast<std::ptrdiff_t>(p.off), run.begin(), run.end());
        b.visible += run.size();
        for (const auto& e : run) b.min_counter = std::min(b.min_counter, e.id.counter);
        visible_ += run.size();
        if (where_)
            for (const auto& e : run) where_->set(e.id, &b);
        if (b.elems.size() > 2 * kBlock) split(p.block);
    }

    // Fills an empty text with elements in document order (a snapshot being read). A text of
    // one block (a profile's name) keeps the vector it is given.
    void load(std::vector<TextElem> elems) {
        if (elems.empty()) return;
        if (elems.size() <= kBlock) {
            auto b = std::make_unique<TextBlock>();
            b->elems = std::move(elems);
            b->recount();
            visible_ += b->visible;
            blocks_.push_back(std::move(b));
            return;
        }
        for (std::size_t from = 0; from < elems.size(); from += kBlock) {
            auto b = std::make_unique<TextBlock>();
            b->elems.assign(elems.begin() + static_cast<std::ptrdiff_t>(from),
                            elems.begin() + static_cast<std::ptrdiff_t>(std::min(from + kBlock, elems.size())));
            b->recount();
            b->index = blocks_.size();
            visible_ += b->visible;
            blocks_.push_back(std::move(b));
        }
        if (blocks_.size() < 2) return;
        where_ = std::make_unique<Index>();
        for (const auto& b : blocks_)
            for (const auto& e : b->elems) where_->set(e.id, b.get());
    }

    void set_deleted(Pos p, bool deleted) {
        TextBlock& b = *blocks_[p.block];
        TextElem& e = b.elems[p.off];
        if (e.deleted == deleted) return;
        e.deleted = deleted;
        if (deleted) {
            --b.visible;
            --visible_;
        } else {
            ++b.visible;
            ++visible_;
        }
    }

    // Removes the run of `count` elements with consecutive ids from `first` (undo of an insert:
    // newer inserts inside the run were undone before, so the run is contiguous).
    void erase_run(OpId first, std::size_t count) {
        while (count > 0) {
            auto p = find(first);
            if (!p) return;
            TextBlock& b = *blocks_[p->block];
            std::size_t n = 0;
            while (p->off + n < b.elems.size() && n < count &&
                   b.elems[p->off + n].id == OpId{first.counter + n, first.actor}) {
                const TextElem& e = b.elems[p->off + n];
                if (!e.deleted) {
                    --b.visible;
                    --visible_;
                }
                if (where_) where_->erase(e.id);
                ++n;
            }
            auto from = b.elems.begin() + static_cast<std::ptrdiff_t>(p->off);
            b.elems.erase(from, from + static_cast<std::ptrdiff_t>(n));
            if (b.elems.empty()) {
                blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(p->block));
                renumber(p->block);
            } else {
                b.recount();
            }
            first.counter += n;
            count -= n;
        }
    }

private:
    static constexpr std::size_t kBlock = 256;

    void renumber(std::size_t from) {
        for (std::size_t i = from; i < blocks_.size(); ++i) blocks_[i]->index = i;
    }
    void split(std::size_t bi) {
        std::vector<TextElem>& src = blocks_[bi]->elems;
        std::vector<std::unique_ptr<TextBlock>> pieces;
        for (std::size_t from = kBlock; from < src.size(); from += kBlock) {
            auto nb = std::make_unique<TextBlock>();
            const std::size_t to = std::min(from + kBlock, src.size());
            nb->elems.assign(src.begin() + static_cast<std::ptrdiff_t>(from),
                             src.begin() + static_cast<std::ptrdiff_t>(to));
            nb->recount();
            pieces.push_back(std::move(nb));
        }
        src.resize(kBlock);
        src.shrink_to_fit();
        blocks_[bi]->recount();
        blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(bi) + 1, std::make_move_iterator(pieces.begin()),
                       std::make_move_iterator(pieces.end()));
        renumber(bi);
        if (!where_) {
            where_ = std::make_unique<Index>();
            for (const auto& b : blocks_)
                for (const auto& e : b->elems) where_->set(e.id, b.get());
        } else {
            for (std::size_t i = bi + 1; i <= bi + pieces.size(); ++i)
                for (const auto& e : blocks_[i]->elems) where_->set(e.id, blocks_[i].get());
        }
    }

    std::vector<std::unique_ptr<TextBlock>> blocks_;
    std::size_t visible_ = 0;
    // Element id to block; made when the text first spans two blocks (a profile's name never does).
    // Split into shards by hash, so that growing it rehashes one small shard at a time: one
    // table of a million characters would stop the caller for its whole rehash.
    class Index {
    public:
        TextBlock* find(const OpId& id) const {
            const std::size_t h = OpIdKeyedHash{}(id);
            const auto& shard = shards_[h >> kShardShift];
            auto it = shard.find(id);
            return it == shard.end() ? nullptr : it->second;
        }
        void set(const OpId& id, TextBlock* b) { shards_[OpIdKeyedHash{}(id) >> kShardShift][id] = b; }
        void erase(const OpId& id) { shards_[OpIdKeyedHash{}(id) >> kShardShift].erase(id); }

    private:
        static constexpr int kShardBits = 8;
        static constexpr int kShardShift = 64 - kShardBits;
        std::array<std::unordered_map<OpId, TextBlock*, OpIdKeyedHash>, std::size_t{1} << kShardBits> shards_;
    };
    std::unique_ptr<Index> where_;
};

using Object = std::variant<MapObject, TextObject>;

// How to take one applied operation back: used for rollback and for refusing a malformed change
// after some of its operations were applied.
struct Undo {
    enum class Kind : std::uint8_t { MapSet, ObjectCreated, TextInserted, TextDeleted } kind;
    ObjId obj;
    OpId id;                // TextInserted (first id), TextDeleted
    std::size_t count = 0;  // TextInserted
    bool root_map = false;  // ObjectCreated: a map made at root key `at->key`
    // MapSet: the key and what it held; ObjectCreated of a map at a root key: the key. Kept
    // apart, so that the entries of a change of a million text operations stay small.
    struct KeyState {
        std::string key;
        std::optional<MapEntry> previous;
    };
    std::unique_ptr<KeyState> at;
};

std::unique_ptr<Undo::KeyState> key_state(std::string key, std::optional<MapEntry> previous = std::nullopt) {
    return std::make_unique<Undo::KeyState>(Undo::KeyState{std::move(key), std::move(previous)});
}

// Characters (Unicode scalar values) of valid UTF-8: every byte that does not continue a sequence.
std::size_t utf8_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Object ids hash by counter and the whole actor id, with a key other replicas do not know.
struct ObjIdKeyedHash {
    const std::vector<ActorId>* actors = nullptr;
    std::size_t operator()(const ObjId& id) const noexcept {
        std::array<std::uint8_t, 24> buf{};
        std::memcpy(buf.data(), &id.op.counter, 8);
        if (id.op.counter != 0 && id.op.actor < actors->size())
            std::memcpy(buf.data() + 8, (*actors)[id.op.actor].bytes.data(), 16);
        return keyed_hash(buf.data(), buf.size());
    }
};

// A change held back for missing dependencies, kept encoded: decoded operations take many
// times the bytes of their encoding.
struct Waiting {
    EncodedChange change;
    std::size_t missing = 0;
};

bool same_value(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    return a == b;
}

bool is_scalar(const Value& v) {
    return !std::holds_alternative<MapRef>(v) && !std::holds_alternative<TextRef>(v);
}

// Records why a change from another replica was not applied.
void refuse_change(Document::MergeReport& report, const ChangeHash& hash, std::string_view why) {
    report.rejected.push_back(fmt::format("change {} refused: {}", to_hex(hash), why));
}

// The snapshot encoding: varints, fixed-size ids and hashes, length-prefixed strings.
class SnapshotWriter {
public:
    std::vector<std::uint8_t> out;
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void string(std::string_view v) {
        varint(v.size());
        bytes(v.data(), v.size());
    }
    void id(OpId v) {
        varint(v.counter);
        varint(v.actor);
    }
};

class SnapshotReader {
public:
    explicit SnapshotReader(std::span<const std::uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == in_.size(); }
    std::size_t left() const { return in_.size() - pos_; }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64 && pos_ < in_.size(); shift += 7) {
            const std::uint8_t b = in_[pos_++];
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) return v;
        }
        ok_ = false;
        return 0;
    }
    // A count of things that each take at least `min_bytes`: never more than the bytes left allow.
    std::size_t count(std::size_t min_bytes) {
        const std::uint64_t n = varint();
        if (n > left() / min_bytes) ok_ = false;
        return ok_ ? static_cast<std::size_t>(n) : 0;
    }
    std::span<const std::uint8_t> fixed(std::size_t n) {
        if (n > left()) {
            ok_ = false;
            return {};
        }
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::string string() {
        const std::size_t n = count(1);
        auto s = fixed(n);
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }
    // An op id whose actor is in a table of `actors`.
    OpId id(std::size_t actors) {
        const std::uint64_t counter = varint();
        const std::uint64_t actor = varint();
        if (counter >= kMaxOpCounter || (counter != 0 && actor >= actors)) ok_ = false;
        return ok_ && counter != 0 ? OpId{counter, static_cast<std::uint32_t>(actor)} : OpId{};
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

constexpr std::uint64_t kSnapshotFormat = 1;

}  // namespace

struct DocumentState {
    DocumentState() : slot_of(16, ObjIdKeyedHash{&actors}) {}
    DocumentState(const DocumentState&) = delete;
    DocumentState& operator=(const DocumentState&) = delete;

    std::vector<ActorId> actors;  // actors[0] is this replica's actor
    std::unordered_map<ActorId, std::uint32_t, ActorIdHash> actor_index;
    // Objects by slot; ObjIds the document hands out carry their slot, ids read from changes
    // are found through `slot_of`. Objects are only ever removed from the end (by undo).
    struct Slot {
        ObjId id;
        Object obj;
        ObjId parent;     // the map it was made in (the root map's own slot: the root)
        std::string key;  // the key it was made at
    };
    std::vector<Slot> objects;
    std::unordered_map<ObjId, std::uint32_t, ObjIdKeyedHash> slot_of;
    // Every map made at a root key, in the order applied, also those whose write lost or was
    // overwritten later: a schema whose replicas each make a root container reads them all.
    std::map<std::string, std::vector<ObjId>, std::less<>> root_maps;
    std::uint64_t max_op = 0;
    std::vector<FieldLimit> limits;
    std::unordered_set<ChangeHash, ChangeHashHash> known;
    std::set<ChangeHash> heads;

    bool open = false;
    std::uint64_t tx_max_op_before = 0;
    std::vector<Op> tx_ops;  // ids in the document's actor table
    std::vector<Undo> undo;
    // Objects from this slot on were made by the open transaction or the change being applied:
    // undoing their creation drops them whole, so what is written inside them needs no entry.
    std::size_t fresh_from = SIZE_MAX;
    Document::CommitHook hook;

    std::unordered_map<ChangeHash, Waiting, ChangeHashHash> waiting;
    std::size_t waiting_bytes = 0;
    std::unordered_map<ChangeHash, std::vector<ChangeHash>, ChangeHashHash> dependents;
    // Released by a merge but not yet applied: the rest of a merge's work for the next call.
    std::deque<EncodedChange> ready;
    // Handed to a merge but not yet looked at.
    std::deque<EncodedChange> incoming;
    // A change from another replica being applied a bounded number of operations at a time, so
    // that one change as large as the limits allow never holds the caller for long. Its
    // operations are decoded as they are applied. Until it is done the document shows part of
    // it; a local write first finishes it, so that no local change is made on a partial one.
    struct Applying {
        std::unique_ptr<EncodedChange> change;  // the reader points into its bytes
        ChangeReader reader;
        std::vector<std::uint32_t> index;  // the change's actor table in the document's
        std::uint64_t counter = 0;         // the next op's counter
        std::size_t mark = 0;              // undo entries before it
    };
    std::optional<Applying> applying;
    // What a local write finished or refused of a change being applied, for the next merge call
    // (or the store's commit hook) to report.
    Document::MergeReport settled;

    // Lamport order: counter first, then the actor's bytes.
    bool greater(const OpId& a, const OpId& b) const {
        if (a.counter != b.counter) return a.counter > b.counter;
        return actors[a.actor] > actors[b.actor];
    }

    std::uint32_t intern(const ActorId& a) {
        auto [it, inserted] = actor_index.try_emplace(a, static_cast<std::uint32_t>(actors.size()));
        if (inserted) actors.push_back(a);
        return it->second;
    }

    // Pointers returned stay valid until the next object is created.
    Object* object(ObjId id) const {
        auto* self = const_cast<DocumentState*>(this);
        if (id.slot < objects.size() && self->objects[id.slot].id.op == id.op) return &self->objects[id.slot].obj;
        auto it = slot_of.find(id);
        return it == slot_of.end() ? nullptr : &self->objects[it->second].obj;
    }
    // The id with its slot filled in, for ids read from changes.
    std::optional<ObjId> resolve(ObjId id) const {
        if (id.slot < objects.size() && objects[id.slot].id.op == id.op) return objects[id.slot].id;
        auto it = slot_of.find(id);
        if (it == slot_of.end()) return std::nullopt;
        return objects[it->second].id;
    }
    ObjId create(OpId op, Object obj, ObjId parent = {}, std::string key = {}) {
        ObjId id{op, static_cast<std::uint32_t>(objects.size())};
        objects.push_back(Slot{id, std::move(obj), parent, std::move(key)});
        slot_of.emplace(id, id.slot);
        return id;
    }
    MapObject* map(ObjId id) {
        Object* o = object(id);
        return o ? std::get_if<MapObject>(o) : nullptr;
    }
    const MapObject* map(ObjId id) const {
        const Object* o = object(id);
        return o ? std::get_if<MapObject>(o) : nullptr;
    }
    TextObject* text(ObjId id) {
        Object* o = object(id);
        return o ? std::get_if<TextObject>(o) : nullptr;
    }
    const TextObject* text(ObjId id) const {
        const Object* o = object(id);
        return o ? std::get_if<TextObject>(o) : nullptr;
    }

    // The limit on the characters of a value or text at `key` of map `map`: set when `map` sits
    // at a key of a map made at a root key, and a field limit names that root key and `key`.
    std::optional<FieldLimit> field_limit(ObjId map, std::string_view key) const {
        if (limits.empty() || map.is_root()) return std::nullopt;
        const auto entry = resolve(map);
        if (!entry) return std::nullopt;
        const Slot& e = objects[entry->slot];
        if (e.parent.is_root()) return std::nullopt;  // a root container itself
        const auto container = resolve(e.parent);
        if (!container) return std::nullopt;
        const Slot& c = objects[container->slot];
        if (!c.parent.is_root()) return std::nullopt;
        for (const FieldLimit& l : limits)
            if (l.container == c.key && l.key == key) return l;
        return std::nullopt;
    }

    bool is_fresh(ObjId id) const {
        const auto r = resolve(id);
        return r && r->slot >= fresh_from;
    }

    static std::string too_long(const FieldLimit& l) {
        return fmt::format("{} longer than {} characters", l.key, l.max_chars);
    }

    // Applies one operation with id `id` (ids in the document's actor table). `checked` guards
    // against ids that collide with existing ones, which only a malformed change can carry.
    [[nodiscard]] std::expected<void, std::string> apply_op(const Op& op, OpId id, bool checked) {
        switch (op.kind) {
        case OpKind::Put:
        case OpKind::MakeMap:
        case OpKind::MakeText:
        case OpKind::DeleteKey: return apply_map_op(op, id, checked);
        case OpKind::Insert: return apply_insert(op, id, checked);
        case OpKind::DeleteText: return apply_text_delete(op);
        }
        return std::unexpected("unknown operation");
    }

    [[nodiscard]] std::expected<void, std::string> apply_map_op(const Op& op, OpId id, bool checked) {
        if (!map(op.obj)) return std::unexpected("operation on a missing map");
        MapEntry entry{id, Value{Null{}}, false};
        if (op.kind == OpKind::MakeMap || op.kind == OpKind::MakeText) {
            if (slot_of.contains(ObjId{id})) return std::unexpected("object id used twice");
            // The object exists even when this write loses, so that later ops inside it apply.
            if (op.kind == OpKind::MakeMap)
                entry.value = MapRef{create(id, MapObject{}, op.obj, op.key)};
            else
                entry.value = TextRef{create(id, TextObject{}, op.obj, op.key)};
            const bool root_map = op.kind == OpKind::MakeMap && op.obj.is_root();
            if (root_map) root_maps[op.key].push_back(std::get<MapRef>(entry.value).id);
            undo.push_back(
                Undo{Undo::Kind::ObjectCreated, ObjId{id}, {}, 0, root_map, root_map ? key_state(op.key) : nullptr});
        } else if (op.kind == OpKind::Put) {
            if (const auto* str = std::get_if<std::string>(&op.value))
                if (auto limit = field_limit(op.obj, op.key); limit && utf8_chars(*str) > limit->max_chars)
                    return std::unexpected(too_long(*limit));
            entry.value = op.value;
        } else {
            entry.deleted = true;
        }
        MapObject* m = map(op.obj);
        const bool fresh = is_fresh(op.obj);
        if (MapEntry* current = m->find(op.key)) {
            if (checked && current->id == id) return std::unexpected("op id used twice");
            if (!greater(id, current->id)) return {};  // an earlier or concurrent higher write wins
            if (!fresh) undo.push_back(Undo{Undo::Kind::MapSet, op.obj, {}, 0, false, key_state(op.key, *current)});
            *current = std::move(entry);
        } else {
            if (!fresh) undo.push_back(Undo{Undo::Kind::MapSet, op.obj, {}, 0, false, key_state(op.key)});
            m->insert(op.key, std::move(entry));
        }
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> apply_insert(const Op& op, OpId id, bool checked) {
        TextObject* t = text(op.obj);
        if (!t) return std::unexpected("insert into a missing text");
        TextObject::Pos pos{};
        if (op.ref.counter != 0) {
            auto found = t->find(op.ref);
            if (!found) return std::unexpected("insert after a missing character");
            pos = t->next(*found);
        }
        if (checked && t->any_taken(id, op.text.size())) return std::unexpected("character id used twice");
        if (!limits.empty()) {
            const Slot& slot = objects[resolve(op.obj)->slot];
            if (auto limit = field_limit(slot.parent, slot.key);
                limit && t->visible() + op.text.size() > limit->max_chars)
                return std::unexpected(too_long(*limit));
        }
        // Concurrent inserts at the same place order by descending id; skipping every element
        // with a greater id also skips their descendants, whose ids are greater still. A block
        // whose every counter is higher is skipped whole.
        while (!t->at_end(pos)) {
            if (t->rest_of_block_above(pos, id.counter)) {
                pos = TextObject::Pos{pos.block + 1, 0};
                continue;
            }
            if (!greater(t->at(pos).id, id)) break;
            pos = t->next(pos);
        }
        std::vector<TextElem> run;
        run.reserve(op.text.size());
        for (std::size_t i = 0; i < op.text.size(); ++i)
            run.push_back(TextElem{OpId{id.counter + i, id.actor}, op.text[i], false});
        t->insert(pos, run);
        if (is_fresh(op.obj)) return {};
        // Inserts that number on from the one before share one entry: undoing them removes the
        // characters by id, wherever they sit.
        if (!undo.empty() && undo.back().kind == Undo::Kind::TextInserted && undo.back().obj == op.obj &&
            undo.back().id.actor == id.actor && undo.back().id.counter + undo.back().count == id.counter)
            undo.back().count += run.size();
        else
            undo.push_back(Undo{Undo::Kind::TextInserted, op.obj, id, run.size()});
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> apply_text_delete(const Op& op) {
        TextObject* t = text(op.obj);
        if (!t) return std::unexpected("delete in a missing text");
        auto found = t->find(op.ref);
        if (!found) return std::unexpected("delete of a missing character");
        if (t->at(*found).deleted) return {};
        t->set_deleted(*found, true);
        if (!is_fresh(op.obj)) undo.push_back(Undo{Undo::Kind::TextDeleted, op.obj, op.ref});
        return {};
    }

    void undo_to(std::size_t mark) {
        while (undo.size() > mark) {
            Undo u = std::move(undo.back());
            undo.pop_back();
            switch (u.kind) {
            case Undo::Kind::MapSet: {
                MapObject* m = map(u.obj);
                if (u.at->previous)
                    m->insert(u.at->key, std::move(*u.at->previous));
                else
                    m->erase(u.at->key);
                break;
            }
            case Undo::Kind::ObjectCreated:
                if (u.root_map) {
                    // Undo runs newest first, so the map is the last one made at its key.
                    auto it = root_maps.find(u.at->key);
                    it->second.pop_back();
                    if (it->second.empty()) root_maps.erase(it);
                }
                slot_of.erase(u.obj);
                objects.pop_back();  // undo runs newest first, so it is the last one
                break;
            case Undo::Kind::TextInserted: {
                text(u.obj)->erase_run(u.id, u.count);
                break;
            }
            case Undo::Kind::TextDeleted: {
                TextObject* t = text(u.obj);
                if (auto p = t->find(u.id)) t->set_deleted(*p, false);
                break;
            }
            }
        }
    }

    void add_head(const ChangeHash& hash, const std::vector<ChangeHash>& deps) {
        known.insert(hash);
        for (const ChangeHash& d : deps) heads.erase(d);
        heads.insert(hash);
    }

    // How many heads there would be after a change with these dependencies.
    std::size_t heads_after(const std::vector<ChangeHash>& deps) const {
        std::vector<ChangeHash> covered;
        for (const ChangeHash& d : deps)
            if (heads.contains(d)) covered.push_back(d);
        std::sort(covered.begin(), covered.end());
        covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
        return heads.size() + 1 - covered.size();
    }

    // Local write: the next op id, opening the transaction if needed.
    OpId next_id() {
        if (!open) {
            open = true;
            tx_max_op_before = max_op;
            fresh_from = objects.size();
        }
        return OpId{max_op + 1, 0};
    }

    [[nodiscard]] std::expected<void, std::string> local(Op op) {
        if (max_op + op.width() >= kMaxOpCounter) return std::unexpected("no operation ids left");
        const OpId id = next_id();
        REMOTE_TRY(apply_op(op, id, false));
        max_op += op.width();
        tx_ops.push_back(std::move(op));
        return {};
    }

    // ---- Snapshots ----

    void write_value(SnapshotWriter& w, const Value& v) const {
        w.varint(v.index());
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::string>)
                    w.string(x);
                else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                   std::is_same_v<T, bool>)
                    w.varint(static_cast<std::uint64_t>(x));
                else if constexpr (std::is_same_v<T, double>)
                    w.varint(std::bit_cast<std::uint64_t>(x));
                else if constexpr (std::is_same_v<T, Timestamp>)
                    w.varint(static_cast<std::uint64_t>(x.millis));
                else if constexpr (std::is_same_v<T, Counter>)
                    w.varint(static_cast<std::uint64_t>(x.value));
                else if constexpr (std::is_same_v<T, MapRef> || std::is_same_v<T, TextRef>)
                    w.id(x.id.op);
            },
            v);
    }

    [[nodiscard]] bool read_value(SnapshotReader& r, Value& v) const {
        const std::uint64_t tag = r.varint();
        switch (static_cast<ValueKind>(tag)) {
        case ValueKind::Null: v = Null{}; break;
        case ValueKind::String: v = r.string(); break;
        case ValueKind::Int: v = static_cast<std::int64_t>(r.varint()); break;
        case ValueKind::Uint: v = r.varint(); break;
        case ValueKind::Float: v = std::bit_cast<double>(r.varint()); break;
        case ValueKind::Boolean: {
            const std::uint64_t b = r.varint();
            if (b > 1) return false;
            v = b == 1;
            break;
        }
        case ValueKind::Timestamp: v = Timestamp{static_cast<std::int64_t>(r.varint())}; break;
        case ValueKind::Counter: v = Counter{static_cast<std::int64_t>(r.varint())}; break;
        case ValueKind::Map:
        case ValueKind::Text: {
            const auto target = resolve(ObjId{r.id(actors.size())});
            const bool is_map = tag == static_cast<std::uint64_t>(ValueKind::Map);
            if (!target || is_map != std::holds_alternative<MapObject>(objects[target->slot].obj)) return false;
            if (is_map)
                v = MapRef{*target};
            else
                v = TextRef{*target};
            break;
        }
        default: return false;
        }
        return r.ok();
    }

    std::vector<std::uint8_t> snapshot() const {
        SnapshotWriter w;
        w.varint(kSnapshotFormat);
        w.varint(actors.size());
        for (const ActorId& a : actors) w.bytes(a.bytes.data(), a.bytes.size());
        w.varint(max_op);
        w.varint(known.size());
        for (const ChangeHash& h : known) w.bytes(h.data(), h.size());
        w.varint(heads.size());
        for (const ChangeHash& h : heads) w.bytes(h.data(), h.size());
        // Every object's identity first (a map may hold an object made after it), then contents.
        w.varint(objects.size() - 1);
        for (std::size_t i = 1; i < objects.size(); ++i) {
            const Slot& o = objects[i];
            w.id(o.id.op);
            w.id(o.parent.op);
            w.string(o.key);
            w.varint(std::holds_alternative<MapObject>(o.obj) ? 0 : 1);
        }
        for (const Slot& o : objects) {
            if (const auto* m = std::get_if<MapObject>(&o.obj)) {
                std::size_t n = 0;
                m->each([&](const std::string&, const MapEntry&) { ++n; });
                w.varint(n);
                m->each([&](const std::string& key, const MapEntry& e) {
                    w.string(key);
                    w.id(e.id);
                    w.varint(e.deleted ? 1 : 0);
                    write_value(w, e.value);
                });
            } else {
                const auto& t = std::get<TextObject>(o.obj);
                std::size_t n = 0;
                for (const auto& b : t.blocks()) n += b->elems.size();
                w.varint(n);
                for (const auto& b : t.blocks())
                    for (const TextElem& e : b->elems) {
                        w.id(e.id);
                        w.varint(std::uint64_t{e.ch} << 1 | (e.deleted ? 1 : 0));
                    }
            }
        }
        w.varint(root_maps.size());
        for (const auto& [key, maps] : root_maps) {
            w.string(key);
            w.varint(maps.size());
            for (const ObjId& m : maps) w.id(m.op);
        }
        return std::move(w.out);
    }

    // Reads snapshot() bytes into this empty state (the root map only).
    [[nodiscard]] bool load(std::span<const std::uint8_t> bytes, const ActorId& actor) {
        SnapshotReader r(bytes);
        if (r.varint() != kSnapshotFormat) return false;
        const std::size_t n_actors = r.count(16);
        if (n_actors == 0) return false;
        actors.clear();
        actor_index.clear();
        for (std::size_t i = 0; i < n_actors && r.ok(); ++i) {
            ActorId a;
            std::memcpy(a.bytes.data(), r.fixed(16).data(), 16);
            if (intern(a) != i) return false;  // listed twice
        }
        if (!r.ok() || actors[0] != actor) return false;
        max_op = r.varint();
        if (max_op >= kMaxOpCounter) return false;
        auto read_hashes = [&](auto add) {
            const std::size_t n = r.count(32);
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                ChangeHash h;
                std::memcpy(h.data(), r.fixed(32).data(), 32);
                add(h);
            }
        };
        read_hashes([&](const ChangeHash& h) { known.insert(h); });
        read_hashes([&](const ChangeHash& h) { heads.insert(h); });
        for (const ChangeHash& h : heads)
            if (!known.contains(h)) return false;

        const std::size_t n_objects = r.count(4);
        objects.reserve(objects.size() + n_objects);
        slot_of.reserve(objects.size() + n_objects);
        for (std::size_t i = 0; i < n_objects && r.ok(); ++i) {
            const OpId id = r.id(n_actors);
            const auto parent = resolve(ObjId{r.id(n_actors)});
            std::string key = r.string();
            const std::uint64_t type = r.varint();
            if (!r.ok() || id.counter == 0 || !parent || slot_of.contains(ObjId{id}) || type > 1) return false;
            if (!std::holds_alternative<MapObject>(objects[parent->slot].obj)) return false;
            create(id, type == 0 ? Object{MapObject{}} : Object{TextObject{}}, *parent, std::move(key));
        }
        for (Slot& o : objects) {
            if (!r.ok()) return false;
            if (auto* m = std::get_if<MapObject>(&o.obj)) {
                const std::size_t n = r.count(4);
                std::vector<std::pair<std::string, MapEntry>> entries;
                entries.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::string key = r.string();
                    MapEntry e{r.id(n_actors), Null{}, false};
                    const std::uint64_t deleted = r.varint();
                    if (deleted > 1 || !read_value(r, e.value) || (i > 0 && key <= entries.back().first)) return false;
                    e.deleted = deleted == 1;
                    entries.emplace_back(std::move(key), std::move(e));
                }
                m->assign_sorted(std::move(entries));
            } else {
                const std::size_t n = r.count(3);
                std::vector<TextElem> elems(n);
                for (TextElem& e : elems) {
                    e.id = r.id(n_actors);
                    const std::uint64_t v = r.varint();
                    const std::uint64_t ch = v >> 1;
                    if (e.id.counter == 0 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
                    e.ch = static_cast<char32_t>(ch);
                    e.deleted = (v & 1) != 0;
                }
                if (!r.ok()) return false;
                std::get<TextObject>(o.obj).load(std::move(elems));
            }
        }
        const std::size_t n_keys = r.count(2);
        for (std::size_t i = 0; i < n_keys && r.ok(); ++i) {
            std::string key = r.string();
            const std::size_t n = r.count(2);
            auto& maps = root_maps[key];
            for (std::size_t k = 0; k < n && r.ok(); ++k) {
                const auto m = resolve(ObjId{r.id(n_actors)});
                if (!m || !objects[m->slot].parent.is_root() ||
                    !std::holds_alternative<MapObject>(objects[m->slot].obj))
                    return false;
                maps.push_back(*m);
            }
        }
        return r.ok() && r.at_end();
    }

    // ---- Merging ----

    // Starts applying a change whose dependencies are all present.
    void begin(EncodedChange e, Document::MergeReport& report) {
        auto owned = std::make_unique<EncodedChange>(std::move(e));
        auto reader = ChangeReader::open(owned->bytes);
        if (!reader) return refuse_change(report, owned->hash, reader.error());
        const Change& head = reader->head();
        // Every head is a dependency of the next local change, which must stay encodable.
        if (heads_after(head.deps) > kMaxChangeDeps)
            return refuse_change(report, owned->hash, "too many concurrent changes");
        std::vector<std::uint32_t> index(head.actors.size());
        for (std::size_t i = 0; i < head.actors.size(); ++i) index[i] = intern(head.actors[i]);
        const std::uint64_t start = head.start_op;
        fresh_from = objects.size();
        applying.emplace(Applying{std::move(owned), std::move(*reader), std::move(index), start, undo.size()});
    }

    // Applies up to `budget` more operations of the change being applied (taking them off the
    // budget); once the last one is read the change is part of the document, and what waited for
    // it is ready. A failing operation refuses the whole change.
    void step(std::size_t& budget, Document::MergeReport& report) {
        Applying& a = *applying;
        auto local_id = [&](OpId id) { return id.counter == 0 ? OpId{} : OpId{id.counter, a.index[id.actor]}; };
        Op op;
        while (budget > 0) {
            auto more = a.reader.next(op);
            if (!more) return abandon(more.error(), report);
            if (!*more) return finish(report);
            --budget;
            // Counters near the ceiling would leave this replica no ids for its own next change.
            if (a.counter + op.width() - 1 >= kMaxMergedOpCounter)
                return abandon("op counter leaves no room for local changes", report);
            op.obj = resolve(ObjId{local_id(op.obj.op)}).value_or(ObjId{local_id(op.obj.op), UINT32_MAX});
            op.ref = local_id(op.ref);
            if (auto r = apply_op(op, OpId{a.counter, a.index[0]}, true); !r) return abandon(r.error(), report);
            a.counter += op.width();
        }
    }

    void finish(Document::MergeReport& report) {
        Applying& a = *applying;
        undo.erase(undo.begin() + static_cast<std::ptrdiff_t>(a.mark), undo.end());
        max_op = std::max(max_op, a.counter - 1);
        add_head(a.change->hash, a.reader.head().deps);
        release(a.change->hash);
        report.applied.push_back(std::move(*a.change));
        applying.reset();
        fresh_from = SIZE_MAX;
    }

    void abandon(std::string_view why, Document::MergeReport& report) {
        undo_to(applying->mark);
        refuse_change(report, applying->change->hash, why);
        applying.reset();
        fresh_from = SIZE_MAX;
    }

    // Before a local write: the change being applied is finished first.
    void settle() {
        std::size_t unbounded = SIZE_MAX;
        if (applying) step(unbounded, settled);
    }

    void release(const ChangeHash& h) {
        auto d = dependents.find(h);
        if (d == dependents.end()) return;
        std::vector<ChangeHash> waiting_on = std::move(d->second);
        dependents.erase(d);
        for (const ChangeHash& w : waiting_on) {
            auto it = waiting.find(w);
            if (it == waiting.end() || --it->second.missing > 0) continue;
            waiting_bytes -= it->second.change.bytes.size();
            ready.push_back(std::move(it->second.change));
            waiting.erase(it);
        }
    }

    // Starts applying a change, or holds it back until its dependencies arrive.
    void take(EncodedChange e, Document::MergeReport& report) {
        if (known.contains(e.hash) || waiting.contains(e.hash)) return;
        auto deps = change_deps(e.bytes);
        if (!deps) return refuse_change(report, e.hash, deps.error());
        std::size_t missing = 0;
        for (const ChangeHash& d : *deps) missing += known.contains(d) ? 0 : 1;
        if (missing == 0) return begin(std::move(e), report);
        if (waiting.size() >= kMaxWaitingChanges || waiting_bytes + e.bytes.size() > kMaxWaitingBytes) {
            ++report.dropped;
            return;
        }
        for (const ChangeHash& d : *deps)
            if (!known.contains(d)) dependents[d].push_back(e.hash);
        waiting_bytes += e.bytes.size();
        const ChangeHash h = e.hash;
        waiting.emplace(h, Waiting{std::move(e), missing});
    }

    // Works through the change being applied, then those released from waiting, then those
    // handed in, until `budget` operations were applied (a change counts one more).
    void work(std::size_t budget, Document::MergeReport& report) {
        while (budget > 0) {
            if (applying) {
                step(budget, report);
                continue;
            }
            std::deque<EncodedChange>& from = !ready.empty() ? ready : incoming;
            if (from.empty()) return;
            EncodedChange e = std::move(from.front());
            from.pop_front();
            --budget;
            if (&from == &ready) {
                if (!known.contains(e.hash)) begin(std::move(e), report);
            } else {
                take(std::move(e), report);
            }
        }
    }
};

// A generous upper bound of one operation's encoded size.
std::size_t op_size_bound(const Op& op) {
    std::size_t n = 64 + op.key.size() + op.text.size() * 4;
    if (const auto* str = std::get_if<std::string>(&op.value)) n += str->size();
    return n;
}

Document::Document(ActorId actor) : s_(std::make_unique<DocumentState>()) {
    s_->intern(actor);
    s_->create(OpId{}, MapObject{});
}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

const ActorId& Document::actor() const {
    return s_->actors[0];
}

const Value* Document::find(ObjId map, std::string_view key) const {
    const MapObject* m = s_->map(map);
    if (!m) return nullptr;
    const MapEntry* e = m->find(key);
    return e && !e->deleted ? &e->value : nullptr;
}

std::optional<Value> Document::get(ObjId map, std::string_view key) const {
    const Value* v = find(map, key);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<ObjId> Document::get_map(ObjId map, std::string_view key) const {
    const Value* v = find(map, key);
    if (const auto* r = v ? std::get_if<MapRef>(v) : nullptr) return r->id;
    return std::nullopt;
}

std::optional<ObjId> Document::get_text(ObjId map, std::string_view key) const {
    const Value* v = find(map, key);
    if (const auto* r = v ? std::get_if<TextRef>(v) : nullptr) return r->id;
    return std::nullopt;
}

std::vector<std::string> Document::keys(ObjId map) const {
    std::vector<std::string> out;
    if (const MapObject* m = s_->map(map))
        m->each([&](const std::string& k, const MapEntry& e) {
            if (!e.deleted) out.push_back(k);
        });
    return out;
}

void Document::for_each(ObjId map, const std::function<void(std::string_view, const Value&)>& visit) const {
    if (const MapObject* m = s_->map(map))
        m->each([&](const std::string& k, const MapEntry& e) {
            if (!e.deleted) visit(k, e.value);
        });
}

std::vector<ObjId> Document::root_maps(std::string_view key) const {
    auto it = s_->root_maps.find(key);
    if (it == s_->root_maps.end()) return {};
    std::vector<ObjId> maps = it->second;
    std::sort(maps.begin(), maps.end(), [&](const ObjId& a, const ObjId& b) { return s_->greater(a.op, b.op); });
    return maps;
}

std::optional<ObjType> Document::object_type(ObjId obj) const {
    const auto* o = s_->object(obj);
    if (!o) return std::nullopt;
    return std::holds_alternative<MapObject>(*o) ? ObjType::Map : ObjType::Text;
}

std::expected<std::string, std::string> Document::text(ObjId text) const {
    const TextObject* t = s_->text(text);
    if (!t) return std::unexpected(kNotText);
    std::string out;
    out.reserve(t->visible());
    for (const auto& b : t->blocks())
        for (const auto& e : b->elems)
            if (!e.deleted) utf8::append(out, e.ch);
    return out;
}

std::expected<std::size_t, std::string> Document::text_length(ObjId text) const {
    const TextObject* t = s_->text(text);
    if (!t) return std::unexpected(kNotText);
    return t->visible();
}

std::vector<ChangeHash> Document::heads() const {
    return {s_->heads.begin(), s_->heads.end()};
}
bool Document::has_change(const ChangeHash& hash) const {
    return s_->known.contains(hash);
}
std::size_t Document::change_count() const {
    return s_->known.size();
}

std::expected<void, std::string> Document::put(ObjId map, std::string_view key, Value value) {
    s_->settle();
    if (!is_scalar(value)) return std::unexpected("put takes a scalar; use put_object for maps and texts");
    if (key.size() > kMaxKeyBytes) return std::unexpected(kKeyTooLong);
    if (const auto* s = std::get_if<std::string>(&value); s && s->size() > kMaxStringBytes)
        return std::unexpected("string value too long");
    if (!s_->map(map)) return std::unexpected(kNotMap);
    Op op;
    op.kind = OpKind::Put;
    op.obj = map;
    op.key = std::string(key);
    op.value = std::move(value);
    return s_->local(std::move(op));
}

std::expected<bool, std::string> Document::put_if_changed(ObjId map, std::string_view key, const Value& value) {
    s_->settle();
    if (auto current = get(map, key); current && same_value(*current, value)) return false;
    REMOTE_TRY(put(map, key, value));
    return true;
}

std::expected<ObjId, std::string> Document::put_object(ObjId map, std::string_view key, ObjType type) {
    s_->settle();
    if (key.size() > kMaxKeyBytes) return std::unexpected(kKeyTooLong);
    if (!s_->map(map)) return std::unexpected(kNotMap);
    Op op;
    op.kind = type == ObjType::Map ? OpKind::MakeMap : OpKind::MakeText;
    op.obj = map;
    op.key = std::string(key);
    const OpId id = s_->next_id();
    REMOTE_TRY(s_->local(std::move(op)));
    return *s_->resolve(ObjId{id});
}

std::expected<bool, std::string> Document::delete_key(ObjId map, std::string_view key) {
    s_->settle();
    if (!s_->map(map)) return std::unexpected(kNotMap);
    if (!get(map, key)) return false;
    Op op;
    op.kind = OpKind::DeleteKey;
    op.obj = map;
    op.key = std::string(key);
    REMOTE_TRY(s_->local(std::move(op)));
    return true;
}

std::expected<void, std::string> Document::splice_text(ObjId text, std::size_t pos, std::size_t remove,
                                                       std::string_view insert) {
    s_->settle();
    const TextObject* t = s_->text(text);
    if (!t) return std::unexpected(kNotText);
    if (pos > t->visible() || remove > t->visible() - pos) return std::unexpected("splice outside the text");
    if (insert.size() > kMaxStringBytes) return std::unexpected("inserted text too long");
    auto chars = utf8::decode(insert);
    if (!chars) return std::unexpected(kInsertNotUtf8);

    // Ids of the characters to remove and of the visible character the insert follows.
    std::vector<OpId> removed;
    removed.reserve(remove);
    OpId after{};
    std::size_t seen = 0;
    bool done = pos == 0 && remove == 0;
    for (const auto& b : t->blocks()) {
        if (done) break;
        // Blocks wholly before the character the insert follows are skipped by their count.
        if (seen + b->visible < pos) {
            seen += b->visible;
            continue;
        }
        for (const auto& e : b->elems) {
            if (e.deleted) continue;
            if (seen + 1 == pos) after = e.id;
            if (seen >= pos && seen < pos + remove) removed.push_back(e.id);
            if (++seen >= pos + remove && seen >= pos) {
                done = true;
                break;
            }
        }
    }
    for (const OpId& id : removed) {
        Op op;
        op.kind = OpKind::DeleteText;
        op.obj = text;
        op.ref = id;
        REMOTE_TRY(s_->local(std::move(op)));
    }
    if (!chars->empty()) {
        Op op;
        op.kind = OpKind::Insert;
        op.obj = text;
        op.ref = after;
        op.text = std::move(*chars);
        REMOTE_TRY(s_->local(std::move(op)));
    }
    return {};
}

bool Document::in_transaction() const {
    return s_->open;
}

std::expected<std::optional<ChangeHash>, std::string> Document::commit() {
    DocumentState& s = *s_;
    if (!s.open) return std::optional<ChangeHash>{};
    if (s.tx_ops.empty()) {
        s.open = false;
        s.fresh_from = SIZE_MAX;
        return std::optional<ChangeHash>{};
    }
    // One change, unless the transaction refers to more actors or holds more operations or
    // bytes than one change may: then a chain of changes, each depending on the one before, so
    // that a local edit always commits whatever history it was made on.
    const std::vector<ChangeHash> heads_before = heads();
    std::vector<EncodedChange> sealed;
    std::vector<std::vector<ChangeHash>> deps_of;
    std::uint64_t counter = s.tx_max_op_before + 1;
    std::vector<std::uint32_t> to_change(s.actors.size(), UINT32_MAX);
    std::size_t i = 0;
    while (i < s.tx_ops.size()) {
        Change c;
        c.start_op = counter;
        c.deps = sealed.empty() ? heads_before : std::vector<ChangeHash>{sealed.back().hash};
        std::fill(to_change.begin(), to_change.end(), UINT32_MAX);
        auto wire = [&](OpId id) {
            if (id.counter == 0) return OpId{};
            if (to_change[id.actor] == UINT32_MAX) {
                to_change[id.actor] = static_cast<std::uint32_t>(c.actors.size());
                c.actors.push_back(s.actors[id.actor]);
            }
            return OpId{id.counter, to_change[id.actor]};
        };
        wire(OpId{1, 0});
        std::size_t bytes = 64 + c.deps.size() * 32;
        for (; i < s.tx_ops.size(); ++i) {
            const Op& op = s.tx_ops[i];
            std::size_t new_actors = 0;
            if (op.obj.op.counter != 0 && to_change[op.obj.op.actor] == UINT32_MAX) ++new_actors;
            if (op.ref.counter != 0 && to_change[op.ref.actor] == UINT32_MAX &&
                !(op.obj.op.counter != 0 && op.obj.op.actor == op.ref.actor))
                ++new_actors;
            const std::size_t size = op_size_bound(op) + new_actors * 16;
            if (!c.ops.empty() && (c.actors.size() + new_actors > kMaxChangeActors || c.ops.size() >= kMaxChangeOps ||
                                   bytes + size > kMaxChangeBytes))
                break;
            Op w = op;
            w.obj = ObjId{wire(op.obj.op)};
            w.ref = wire(op.ref);
            c.ops.push_back(std::move(w));
            bytes += size;
            counter += op.width();
        }
        EncodedChange e = seal_change(c);
        // A change the decoder would refuse must never reach the log: every replica, this one
        // included at its next start, would refuse it.
        if (auto check = check_change(e.bytes); !check) {
            rollback();
            return std::unexpected(fmt::format("change cannot be stored: {}", check.error()));
        }
        deps_of.push_back(std::move(c.deps));
        sealed.push_back(std::move(e));
    }
    if (s.hook) {
        if (auto r = s.hook(sealed); !r) {
            rollback();
            return std::unexpected(r.error());
        }
    }
    for (std::size_t k = 0; k < sealed.size(); ++k) s.add_head(sealed[k].hash, deps_of[k]);
    s.tx_ops.clear();
    s.undo.clear();
    s.open = false;
    s.fresh_from = SIZE_MAX;
    return std::optional<ChangeHash>{sealed.back().hash};
}

void Document::rollback() {
    DocumentState& s = *s_;
    // Nothing open: the undo entries, if any, are those of a change being applied in steps.
    if (!s.open) return;
    s.undo_to(0);
    s.tx_ops.clear();
    s.max_op = s.tx_max_op_before;
    s.open = false;
    s.fresh_from = SIZE_MAX;
}

void Document::set_commit_hook(CommitHook hook) {
    s_->hook = std::move(hook);
}

std::expected<Document::MergeReport, std::string> Document::apply_changes(std::vector<ReceivedChange> changes) {
    std::vector<EncodedChange> encoded;
    encoded.reserve(changes.size());
    for (ReceivedChange& rc : changes) encoded.push_back(std::move(rc.encoded));
    return apply_encoded(std::move(encoded));
}

std::expected<Document::MergeReport, std::string> Document::apply_encoded(std::vector<EncodedChange> changes,
                                                                          std::size_t budget) {
    DocumentState& s = *s_;
    if (s.open) return std::unexpected(kTransactionOpen);
    MergeReport report = take_settled();
    for (EncodedChange& e : changes) s.incoming.push_back(std::move(e));
    s.work(budget, report);
    return report;
}

Document::MergeReport Document::take_settled() {
    return std::exchange(s_->settled, MergeReport{});
}

std::size_t Document::ready_changes() const {
    return s_->ready.size() + s_->incoming.size() + (s_->applying ? 1 : 0);
}

void Document::set_field_limits(std::vector<FieldLimit> limits) {
    s_->limits = std::move(limits);
}

void Document::reserve_op_ids(std::uint64_t through) {
    if (s_->open || through >= kMaxOpCounter) return;
    s_->max_op = std::max(s_->max_op, through);
}

std::size_t Document::waiting_changes() const {
    return s_->waiting.size();
}

std::expected<bool, std::string> splice_text_diffed(Document& doc, ObjId text, std::string_view new_text) {
    REMOTE_TRY_ASSIGN(const std::string current_utf8, doc.text(text));
    auto target = utf8::decode(new_text);
    if (!target) return std::unexpected("new text is not UTF-8");
    const std::u32string current = *utf8::decode(current_utf8);
    std::size_t prefix = 0;
    while (prefix < current.size() && prefix < target->size() && current[prefix] == (*target)[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < current.size() - prefix && suffix < target->size() - prefix &&
           current[current.size() - 1 - suffix] == (*target)[target->size() - 1 - suffix])
        ++suffix;
    const std::size_t remove = current.size() - prefix - suffix;
    const std::size_t insert_len = target->size() - prefix - suffix;
    if (remove == 0 && insert_len == 0) return false;
    std::string insert;
    for (std::size_t i = prefix; i < prefix + insert_len; ++i) utf8::append(insert, (*target)[i]);
    REMOTE_TRY(doc.splice_text(text, prefix, remove, insert));
    return true;
}

std::vector<std::uint8_t> Document::snapshot() const {
    return s_->snapshot();
}

std::expected<Document, std::string> Document::from_snapshot(std::span<const std::uint8_t> bytes,
                                                             const ActorId& actor) {
    Document doc(actor);
    if (!doc.s_->load(bytes, actor)) return std::unexpected("snapshot is damaged or not of this replica");
    return doc;
}

ActorId random_actor_id() {
    ActorId a;
    init_crypto();
    randombytes_buf(a.bytes.data(), a.bytes.size());
    return a;
}

}  // namespace remote::platform
