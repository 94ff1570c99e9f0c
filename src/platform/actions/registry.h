#pragma once
// The action registry and the executor: an encoded action is decoded by the registry entry of
// its type id into a typed action, which a transport applies to the document.
//
//   ActionRegistry registry;
//   registry.register_type("remote.action", [](std::string_view payload) { ... });
//   LocalTransport local;
//   auto outcome = dispatch_by_with_context(doc, registry, encoded, local, context);
//   if (!outcome) log(outcome.error().text());
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/actions/action.h"
#include "platform/document/document.h"

namespace remote::platform {

// A decoded action that knows how to change the document.
class TypedAction {
public:
    virtual ~TypedAction() = default;
    // Writes the action into the document's open transaction. On failure the caller rolls the
    // transaction back, so a partial write never stays.
    [[nodiscard]] virtual std::expected<void, std::string> apply(Document& doc, const ActionContext& context) const = 0;
};

// Reads one payload of its type id. A payload it cannot read is an ActionError of kind Decode.
using ActionDecoder = std::function<std::expected<std::unique_ptr<TypedAction>, ActionError>(std::string_view payload)>;

class ActionRegistry {
public:
    // Registers the decoder of a type id. An entry already registered under the same id is
    // replaced; returns whether that happened.
    bool register_type(std::string type_id, ActionDecoder decoder);
    bool contains(std::string_view type_id) const;
    // Registered type ids in ascending order.
    std::vector<std::string> type_ids() const;
    // Decodes through the entry of the action's type id.
    [[nodiscard]] std::expected<std::unique_ptr<TypedAction>, ActionError> decode(const EncodedAction& action) const;

private:
    std::map<std::string, ActionDecoder, std::less<>> entries_;
};

struct DispatchOutcome {
    // The change the action made, or nullopt when it left the document as it was.
    std::optional<ChangeHash> change;
};

// Carries a decoded action to the document.
class ActionTransport {
public:
    virtual ~ActionTransport() = default;
    [[nodiscard]] virtual std::expected<DispatchOutcome, ActionError> replicate(Document& doc,
                                                                                const std::string& type_id,
                                                                                const TypedAction& action,
                                                                                const ActionContext& context) = 0;
};

// Applies the action to the local document and commits it as one change; the document's own
// synchronisation carries it to other devices. A transaction somebody else left open is not
// mixed into the action's change: the dispatch is refused and that transaction left alone.
// A failed apply or commit leaves the document unchanged.
class LocalTransport final : public ActionTransport {
public:
    [[nodiscard]] std::expected<DispatchOutcome, ActionError> replicate(Document& doc, const std::string& type_id,
                                                                        const TypedAction& action,
                                                                        const ActionContext& context) override;
};

// Decodes `action` through `registry` and hands it to `transport` with an empty context.
[[nodiscard]] std::expected<DispatchOutcome, ActionError> dispatch_by(Document& doc, const ActionRegistry& registry,
                                                                      const EncodedAction& action,
                                                                      ActionTransport& transport);
// The same with the given context.
[[nodiscard]] std::expected<DispatchOutcome, ActionError> dispatch_by_with_context(Document& doc,
                                                                                   const ActionRegistry& registry,
                                                                                   const EncodedAction& action,
                                                                                   ActionTransport& transport,
                                                                                   const ActionContext& context);

}  // namespace remote::platform
