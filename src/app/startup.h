#pragma once
// Building the application record at start: normal or sample mode, layout and review scenes.
#include <memory>
#include <string_view>

#include "app/remote_app.h"
#include "platform/app.h"

namespace remote::app {

// The reverse-domain application id; every dispatched action carries it as its origin.
inline constexpr std::string_view kApplicationId = "app.velto.Remote";

// The 13 review scenes the launcher offers, in order.
const std::vector<std::string>& review_scene_names();

// The scenes the launcher accepts: all 13.
const std::vector<std::string>& available_scene_names();

// True only when VELTO_REMOTE_SAMPLE is exactly "1".
bool sample_mode_requested();

// The init callback: builds the record from an empty or the sample library and applies a
// layout scene (in both modes); a review scene (sample mode only) is kept in `pending_scene`
// and set up by the first document sync, against the profiles listed then.
std::unique_ptr<RemoteApp> init_app(const platform::InitContext& context);
// A new record from an empty library with no scene applied.
std::unique_ptr<RemoteApp> fresh_app();
std::unique_ptr<RemoteApp> sample_app();

// Puts a sample-mode record into the named review scene; other names change nothing.
void apply_review_scene(RemoteApp& app, std::string_view scene);

// "narrow" sets the pending override to collapsed, "narrow-open" to expanded.
void apply_layout_scene(RemoteApp& app, std::string_view scene);

// Sets the process's heap up for the start, which builds the whole library at once: called
// first thing in main, before anything large is allocated.
void prepare_heap();

// The launch descriptor of the program.
platform::LaunchDescriptor launch_descriptor();

}  // namespace remote::app
