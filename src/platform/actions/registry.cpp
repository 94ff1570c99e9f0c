/*
 * Turns an encoded action into a change on the document. The registry looks up the decoder for the
 * type id, and the transport applies the decoded action inside the document's transaction, then
 * commits it as one change. Each failure comes back as an ActionError whose kind names the stage
 * where it happened: UnknownType, Decode, Apply or Transport.
 */
#include "platform/actions/registry.h"

#include <utility>

#include "platform/result.h"

namespace remote::platform {

bool ActionRegistry::register_type(std::string type_id, ActionDecoder decoder) {
    // insert_or_assign overwrites any existing decoder, so `inserted` is false exactly when an
    // entry was replaced; the return value is its inverse.
    auto [it, inserted] = entries_.insert_or_assign(std::move(type_id), std::move(decoder));
    return !inserted;
}

bool ActionRegistry::contains(std::string_view type_id) const {
    // The transparent comparator std::less<> lets a string_view look up a key without building a
    // std::string.
    return entries_.find(type_id) != entries_.end();
}

std::vector<std::string> ActionRegistry::type_ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : entries_) ids.push_back(entry.first);
    return ids;
}

std::expected<std::unique_ptr<TypedAction>, ActionError> ActionRegistry::decode(const EncodedAction& action) const {
    auto it = entries_.find(action.type_id);
    // An entry whose decoder is an empty std::function counts as unregistered, so it is never
    // called.
    if (it == entries_.end() || !it->second)
        return std::unexpected(ActionError(ActionError::Kind::UnknownType, action.type_id, "not registered"));
    auto typed = it->second(action.payload);
    // A decoder that succeeds but returns a null pointer becomes a Decode error, so callers may
    // dereference any success; a decoder's own error passes through unchanged.
    if (typed && !*typed)
        return std::unexpected(ActionError(ActionError::Kind::Decode, action.type_id, "the decoder gave no action"));
    return typed;
}

std::expected<DispatchOutcome, ActionError> LocalTransport::replicate(Document& doc, const std::string& type_id,
                                                                      const TypedAction& action,
                                                                      const ActionContext& context) {
    // The refusal comes before apply writes anything, so this action neither commits nor rolls
    // back writes another caller left pending.
    if (doc.in_transaction())
        return std::unexpected(
            ActionError(ActionError::Kind::Transport, type_id, "the document has uncommitted writes"));
    if (auto applied = action.apply(doc, context); !applied) {
        // Discards the partial writes, so the document is unchanged and the next dispatch does not
        // find a transaction open.
        doc.rollback();
        return std::unexpected(ActionError(ActionError::Kind::Apply, type_id, applied.error()));
    }
    // A failed commit becomes a Transport error carrying the commit's message for this type id.
    REMOTE_TRY_ASSIGN_MAP(auto committed, as_action_error(ActionError::Kind::Transport, type_id), doc.commit());
    return DispatchOutcome{std::move(committed)};
}

std::expected<DispatchOutcome, ActionError> dispatch_by(Document& doc, const ActionRegistry& registry,
                                                        const EncodedAction& action, ActionTransport& transport) {
    return dispatch_by_with_context(doc, registry, action, transport, ActionContext{});
}

std::expected<DispatchOutcome, ActionError> dispatch_by_with_context(Document& doc, const ActionRegistry& registry,
                                                                     const EncodedAction& action,
                                                                     ActionTransport& transport,
                                                                     const ActionContext& context) {
    // A decode failure returns here, before the transport is touched; on success `typed` is
    // non-null because decode rejects null results.
    REMOTE_TRY_ASSIGN(auto typed, registry.decode(action));
    return transport.replicate(doc, action.type_id, *typed, context);
}

}  // namespace remote::platform
