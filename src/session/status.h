#pragma once
// Where a session stands: the one status type every transport's worker publishes in its slot
// and the session view shows. Header-only, so the transports below `session` share it without
// depending on it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/queue.h"

namespace remote::session {

struct Status {
    // In this order: the first two mean the session is live. A worker moves only forward:
    // Connecting, then Connected, then Closed; Failed may end any of them and is final.
    // Unavailable is never published by a worker: it is a session that was not started.
    enum class State : std::uint8_t { Connecting, Connected, Closed, Unavailable, Failed };
    State state = State::Connecting;
    std::string message;  // for Unavailable and Failed; for Connected, an optional detail

    static Status connecting() { return {State::Connecting, {}}; }
    static Status connected() { return {State::Connected, {}}; }
    static Status closed() { return {State::Closed, {}}; }
    static Status unavailable(std::string m) { return {State::Unavailable, std::move(m)}; }
    static Status failed(std::string m) { return {State::Failed, std::move(m)}; }
    bool is_live() const { return state == State::Connecting || state == State::Connected; }
    friend bool operator==(const Status&, const Status&) = default;
};

// A worker's status as the UI thread reads it.
using StatusSlot = platform::Slot<Status>;

}  // namespace remote::session
