/*
 * Tests three helpers of the actions layer: humanize_identifier, which turns identifiers into
 * display labels; ActionContext::enriched_by, which merges two contexts; and ActionError::text,
 * which formats an error as one line.
 */
#include <gtest/gtest.h>

#include "platform/actions/action.h"

namespace remote::platform {
namespace {

// Words split at a change from lowercase to uppercase, before the last capital of a run
// ("HTTPServer" gives "Http server"), and at '_', '-' and '.'. Digits stay with the letters before
// them. Separators at the ends or repeated are dropped. Only the first word is capitalised and the
// rest are lowercased.
TEST(HumanizeIdentifier, SplitsIntoWordsAndCapitalisesTheFirst) {
    struct Case {
        const char* identifier;
        const char* label;
    };
    const Case cases[] = {
        {"SetFavorite", "Set favorite"},
        {"UpsertConnection", "Upsert connection"},
        {"TrustSshHostKey", "Trust ssh host key"},
        {"ShowConnections", "Show connections"},
        {"Connect", "Connect"},
        {"setFavorite", "Set favorite"},
        {"send_text", "Send text"},
        {"trust-host-key", "Trust host key"},
        {"remote.connections", "Remote connections"},
        {"HTTPServer", "Http server"},
        {"Utf8Text", "Utf8 text"},
        {"__Leading__trailing__", "Leading trailing"},
        {"A", "A"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(humanize_identifier(c.identifier), c.label) << c.identifier;
}

// Only own's empty fields (application_id, label) are taken from kept. Its non-empty fields and
// its attribute "source" win, while "batch", which own lacks, is added.
TEST(ActionContext, EnrichedByFillsOnlyUnknownFields) {
    ActionContext own{"actor", "", "Remote", "", {{"source", "intent"}}};
    ActionContext kept{"other-actor", "velto.remote", "Kept", "Kept label", {{"source", "automation"}, {"batch", "7"}}};
    ActionContext merged = own.enriched_by(kept);
    EXPECT_EQ(merged.actor_id, "actor");
    EXPECT_EQ(merged.application_id, "velto.remote");
    EXPECT_EQ(merged.display_name, "Remote");
    EXPECT_EQ(merged.label, "Kept label");
    EXPECT_EQ(merged.attributes.at("source"), "intent");
    EXPECT_EQ(merged.attributes.at("batch"), "7");
}

// UnknownType text leaves the message out; the other kinds read "kind type: message".
TEST(ActionError, TextNamesTheKindTypeAndMessage) {
    EXPECT_EQ(ActionError(ActionError::Kind::UnknownType, "remote.action", "not registered").text(),
              "unknown action type remote.action");
    EXPECT_EQ(ActionError(ActionError::Kind::Decode, "remote.action", "missing field `id`").text(),
              "decode remote.action: missing field `id`");
    EXPECT_EQ(ActionError(ActionError::Kind::Transport, "x", "disk full").text(), "transport x: disk full");
}

}  // namespace
}  // namespace remote::platform
