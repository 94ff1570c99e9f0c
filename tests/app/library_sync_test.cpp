/*
 * Unit tests of how the app state takes in a library document through document_changed. A first
 * call seeds an empty document with the sample profiles, or writes nothing when the app holds no
 * profiles either. A document that already holds connections replaces the samples. Later calls
 * replace the in-memory list, repair the selection and end a session whose profile was deleted.
 * Each test builds an app from sample_app or fresh_app and a Document with its own fixed actor,
 * edits the document through the library functions, commits, and calls document_changed again.
 * Clearing chrome.dirty beforehand shows whether a call changed anything visible.
 */
#include <gtest/gtest.h>

#include "app/library_sync.h"
#include "app/session_supervisor.h"
#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/document/support.h"

namespace remote::app {
namespace {

// Each test passes its own number, so no two documents share an actor.
platform::ActorId actor(std::uint8_t n) {
    return platform::testing::fixed_actor(n);
}

std::vector<std::string> names(const std::vector<doc::ConnectionProfile>& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p.name);
    return out;
}

TEST(LibrarySync, FirstSyncSeedsAnEmptyDocumentWithTheSamples) {
    // sample_app has profiles to write, so its first sync seeds the empty document with all 8.
    auto app = sample_app();
    platform::Document doc(actor(1));
    EXPECT_FALSE(app->library_loaded);
    app->clear_dirty();
    app->document_changed(doc);
    EXPECT_TRUE(app->library_loaded);
    EXPECT_TRUE(app->chrome.dirty);
    EXPECT_EQ(library::load_profiles(doc).size(), 8U);
    // The seeded document holds exactly the in-memory profiles (in key order).
    auto stored = library::load_profiles(doc);
    auto in_memory = app->profiles;
    // Sorting by id as text reproduces the key order that load_profiles returns.
    const auto by_id = [](const auto& a, const auto& b) { return a.id.to_string() < b.id.to_string(); };
    std::sort(in_memory.begin(), in_memory.end(), by_id);
    EXPECT_EQ(stored, in_memory);
    // The next sync adopts the document's (key) order; after that, nothing changes.
    const auto heads = doc.heads();
    app->document_changed(doc);
    EXPECT_EQ(app->profiles, stored);
    app->clear_dirty();
    app->document_changed(doc);
    EXPECT_FALSE(app->chrome.dirty);
    EXPECT_EQ(doc.heads(), heads);
}

TEST(LibrarySync, FirstSyncWithAnEmptyDocumentAndLibraryWritesNothing) {
    // Neither side holds anything, so no commit is made and not even the connections key is
    // created, yet the library counts as loaded and synced.
    auto app = fresh_app();
    platform::Document doc(actor(2));
    app->document_changed(doc);
    EXPECT_TRUE(app->library_loaded);
    EXPECT_TRUE(doc.heads().empty());
    EXPECT_FALSE(doc.get(platform::Document::root(), "connections").has_value());
    EXPECT_TRUE(app->doc_synced);
}

TEST(LibrarySync, ADocumentWithConnectionsReplacesTheSamplesButNotTheDevices) {
    platform::Document doc(actor(3));
    // Committed before the app sees the document, so the app takes this one profile and drops its
    // samples while keeping its 4 devices.
    const doc::ConnectionProfile mine{.id = doc::Uuid::new_v4(), .name = "Mine", .host = "mine.example", .port = 22};
    ASSERT_TRUE(library::write_profile(doc, mine));
    ASSERT_TRUE(doc.commit().has_value());
    auto app = sample_app();
    app->document_changed(doc);
    EXPECT_EQ(names(app->profiles), std::vector<std::string>{"Mine"});
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(mine.id));
    EXPECT_EQ(app->devices.size(), 4U);
    EXPECT_EQ(library::load_profiles(doc).size(), 1U);  // the samples were not written
}

TEST(LibrarySync, RemovingTheSelectedProfileSelectsTheFirstVisibleOne) {
    auto app = sample_app();
    platform::Document doc(actor(4));
    app->document_changed(doc);
    // Select Studio Node, then delete it in the document.
    const auto studio = app->profiles[1];
    app->list.selected = studio.id;
    ASSERT_TRUE(library::delete_connection(doc, studio.id));
    ASSERT_TRUE(doc.commit().has_value());
    app->clear_dirty();
    app->document_changed(doc);
    EXPECT_TRUE(app->chrome.dirty);
    // Deleting the selected profile leaves 7 and moves the selection to Build Box.
    EXPECT_EQ(app->profiles.size(), 7U);
    ASSERT_TRUE(app->list.selected.has_value());
    const doc::Uuid build_box = std::find_if(app->profiles.begin(), app->profiles.end(), [](const auto& p) {
                                    return p.name == "Build Box";
                                })->id;
    EXPECT_EQ(*app->list.selected, build_box);

    // A change of a field the list does not filter on still replaces the list.
    ASSERT_TRUE(library::set_favorite(doc, build_box, false));
    ASSERT_TRUE(doc.commit().has_value());
    app->document_changed(doc);
    EXPECT_FALSE(std::find_if(app->profiles.begin(), app->profiles.end(), [](const auto& p) {
                     return p.name == "Build Box";
                 })->favorite);
    EXPECT_EQ(*app->list.selected, build_box);  // still listed: kept
}

TEST(LibrarySync, DeletingTheSessionsProfileEndsTheSession) {
    auto app = sample_app();
    platform::Document doc(actor(5));
    app->document_changed(doc);
    const auto studio = app->profiles[1];
    const auto other = app->profiles[0];
    start_session(*app, studio.id);
    ASSERT_TRUE(app->live.session.has_value());
    // The epoch is saved so that ending the session shows up as an increase of exactly one.
    const auto epoch = app->live.epoch;

    // Another profile going away leaves the session alone.
    ASSERT_TRUE(library::delete_connection(doc, other.id));
    ASSERT_TRUE(doc.commit().has_value());
    app->document_changed(doc);
    EXPECT_TRUE(app->live.session.has_value());
    EXPECT_EQ(app->screen, Screen{SessionScreen{studio.id}});

    ASSERT_TRUE(library::delete_connection(doc, studio.id));
    ASSERT_TRUE(doc.commit().has_value());
    // Deleting the session's own profile ends the session, clears the active connection and
    // returns to the list.
    app->document_changed(doc);
    EXPECT_FALSE(app->live.session.has_value());
    EXPECT_FALSE(app->live.active_connection.has_value());
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_EQ(app->live.epoch, epoch + 1);
}

}  // namespace
}  // namespace remote::app
