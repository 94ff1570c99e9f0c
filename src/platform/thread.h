#pragma once
// Starting the detached threads that sessions and their helpers run on.
#include <pthread.h>

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace remote::platform {

// Runs `body` on a new detached thread named `name` (at most 15 characters), which carries the
// name from the moment this returns. std::thread reports a thread that cannot be started by
// throwing; here that failure is the system's error text, before which a caller that names
// what failed to start puts its own words (error_context in platform/result.h).
template <typename Body>
[[nodiscard]] std::expected<void, std::string> start_detached_thread(const char* name, Body body) {
    try {
        std::thread thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            std::move(body)();
        });
        ::pthread_setname_np(thread.native_handle(), name);
        thread.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
    return {};
}

}  // namespace remote::platform
