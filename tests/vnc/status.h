#pragma once
// What the VNC tests share: readable statuses in failure messages, and waiting for a
// condition the worker brings about on its own thread.
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "vnc/worker.h"

namespace remote::session {

inline void PrintTo(const Status& status, std::ostream* out) {
    static constexpr const char* kStates[] = {"Connecting", "Connected", "Closed", "Unavailable", "Failed"};
    *out << kStates[static_cast<int>(status.state)];
    if (!status.message.empty()) *out << " \"" << status.message << "\"";
}

}  // namespace remote::session

namespace remote::vnc {
namespace test {

// Polls `condition` until it holds or `timeout` has passed; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace test
}  // namespace remote::vnc
