#pragma once
// Where a session stands: the one status type every transport's worker publishes in its slot
// and the session view shows. Header-only, so the transports below `session` share it without
// depending on it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/queue.h"
#include "platform/secret.h"

namespace remote::session {

// A secret the worker needs and the environment did not give: a password, a key passphrase,
// an answer to the server's own question (a one-time code). The worker waits, connection held
// open, until the person at the window answers or cancels.
struct SecretPrompt {
    // What is asked, the server's words where it has any ("Verification code: "), else ours
    // ("Password for alice@build.example.net").
    std::string prompt;
    // Why it is asked again ("Authentication failed"); empty the first time.
    std::string retry;
    // Each question its own number, so an answer meant for an earlier one is not taken.
    std::uint32_t serial = 0;
    // The answer may be remembered on this device (a Secret Service answers on the bus and
    // the secret is not a one-time answer): the card then offers "Remember on this device".
    bool can_remember = false;
    friend bool operator==(const SecretPrompt&, const SecretPrompt&) = default;
};

struct Status {
    // In this order: the first two mean the session is live. A worker moves only forward:
    // Connecting, then Connected, then Closed; Failed may end any of them and is final.
    // Unavailable is never published by a worker: it is a session that was not started.
    enum class State : std::uint8_t { Connecting, Connected, Closed, Unavailable, Failed };
    State state = State::Connecting;
    std::string message;  // for Unavailable and Failed; for Connected, an optional detail
    // While Connecting: the question the worker waits on.
    std::optional<SecretPrompt> prompt;

    static Status connecting() { return {State::Connecting, {}, {}}; }
    static Status connected() { return {State::Connected, {}, {}}; }
    static Status closed() { return {State::Closed, {}, {}}; }
    static Status unavailable(std::string m) { return {State::Unavailable, std::move(m), {}}; }
    static Status failed(std::string m) { return {State::Failed, std::move(m), {}}; }
    bool is_live() const { return state == State::Connecting || state == State::Connected; }
    friend bool operator==(const Status&, const Status&) = default;
};

// A worker's status as the UI thread reads it.
using StatusSlot = platform::Slot<Status>;

// The answer to a prompt: the secret, or nothing when the person cancelled.
using SecretAnswer = std::optional<platform::Secret>;

// How long a worker waits for a person to answer before it gives up on the login.
inline constexpr std::chrono::minutes kSecretAnswerLimit{5};
inline constexpr std::string_view kSecretCancelledText = "Login cancelled";
inline constexpr std::string_view kSecretTimedOutText = "No answer to the login prompt within 5 minutes";

// Where the worker leaves the reply channel of the question it waits on, for the UI thread to
// answer through. The worker asks one question at a time; the UI answers the one it shows.
class SecretExchange {
public:
    // Worker side: a new question numbered `serial`; the answer arrives on the receiver.
    [[nodiscard]] platform::OneShotReceiver<SecretAnswer> ask(std::uint32_t serial) {
        auto [reply, answer] = platform::one_shot<SecretAnswer>();
        std::lock_guard lock(mutex_);
        reply_.emplace(std::move(reply));
        serial_ = serial;
        return std::move(answer);
    }
    // UI side: answers question `serial` (a cancel when `answer` is empty); `remember` when
    // the person asked this device to keep it. False when that question is no longer waiting;
    // the secret is then dropped (and wiped).
    bool answer(std::uint32_t serial, SecretAnswer answer, bool remember = false) {
        std::optional<platform::OneShotSender<SecretAnswer>> reply;
        {
            std::lock_guard lock(mutex_);
            if (!reply_ || serial != serial_) return false;
            reply = std::move(reply_);
            reply_.reset();
            remember_ = remember && answer.has_value();
        }
        return reply->send(std::move(answer));
    }
    // Worker side, once the answer arrived: whether the person asked to remember it.
    bool remember() {
        std::lock_guard lock(mutex_);
        return remember_;
    }

private:
    std::mutex mutex_;
    std::optional<platform::OneShotSender<SecretAnswer>> reply_;
    std::uint32_t serial_ = 0;
    bool remember_ = false;
};

}  // namespace remote::session
