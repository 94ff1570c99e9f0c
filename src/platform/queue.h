#pragma once
// What workers and the UI thread share: a bounded multi-producer queue, a one-shot reply
// channel and a mutex-guarded slot.
//
// Queue: `auto [tx, rx] = bounded_queue<T>(capacity);`. Senders are copyable; the queue
// counts the live ones, and once every sender is gone the receiver sees `Closed` after the
// last item. Dropping the receiver discards what is queued and makes every send fail, which
// is how a worker learns that nobody listens any more. The receiver can hand out a
// descriptor for poll() that is readable exactly while an item waits or every sender is
// gone, so a worker can wait on its socket and its input together.
//
// One-shot: `auto [reply, answer] = one_shot<T>();` carries at most one value; the answer
// side tells "not yet", the value, or "the sender went without answering".
//
// Slot: a value behind a mutex with a generation counter, for statuses and pictures.
//
// Notifier: one wake-up many workers share with the UI thread's event loop: an eventfd that
// is readable once something was published and stays so until the reader clears it. A slot
// made with a notifier rings it on every change.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/os_error.h"

namespace remote::platform {

enum class TrySendError { Full, Closed };
enum class TryReceiveError { Empty, Closed };

namespace detail {

template <typename T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    ~QueueState() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Called with the mutex held: keeps the descriptor readable exactly while an item waits
    // or no sender is left.
    void sync_wake_fd() {
        if (wake_fd < 0) return;
        bool ready = !items.empty() || senders == 0;
        if (ready && !wake_signalled) {
            std::uint64_t one = 1;
            // An eventfd write of 1 can only fail on counter overflow, which one pending
            // signal never reaches.
            [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
            wake_signalled = true;
        } else if (!ready && wake_signalled) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto n = ::read(wake_fd, &value, sizeof value);
            wake_signalled = false;
        }
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    int wake_fd = -1;
    bool wake_signalled = false;
};

}  // namespace detail

template <typename T>
class QueueReceiver;

template <typename T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) *this = QueueSender(other);
        return *this;
    }
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueSender() { release(); }

    // Queues the item unless the queue is full or the receiver is gone; never blocks.
    [[nodiscard]] std::expected<void, TrySendError> try_send(T item) {
        if (!state_) return std::unexpected(TrySendError::Closed);
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
        if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
        push_locked(std::move(item));
        return {};
    }

    // Queues the item, waiting while the queue is full. False (item dropped) once the
    // receiver is gone.
    bool send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return false;
        push_locked(std::move(item));
        return true;
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend class QueueReceiver<T>;
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void push_locked(T item) {
        state_->items.push_back(std::move(item));
        state_->sync_wake_fd();
        state_->not_empty.notify_one();
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->sync_wake_fd();
                state_->not_empty.notify_all();
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // The oldest item; `Empty` when none waits, `Closed` when none waits and every sender is gone.
    [[nodiscard]] std::expected<T, TryReceiveError> try_receive() {
        if (!state_) return std::unexpected(TryReceiveError::Closed);
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits for the oldest item; nothing once the queue is empty and every sender is gone.
    [[nodiscard]] std::optional<T> receive() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        auto item = pop_locked();
        if (!item) return std::nullopt;
        return std::move(*item);
    }

    // Waits at most `timeout` for the oldest item; `Empty` when the time ran out.
    template <typename Rep, typename Period>
    [[nodiscard]] std::expected<T, TryReceiveError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(TryReceiveError::Closed);
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // True once every sender is gone (items may still wait).
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

    // A descriptor for poll(): readable while an item waits or every sender is gone. Owned by
    // the queue (closed with it); never read it yourself. Made on first use.
    [[nodiscard]] std::expected<int, std::string> wake_fd() {
        if (!state_) return std::unexpected(std::string("queue receiver was moved away"));
        std::lock_guard lock(state_->mutex);
        if (state_->wake_fd < 0) {
            int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (fd < 0) return std::unexpected(std::string("eventfd: ") + os_error_text(errno));
            state_->wake_fd = fd;
            state_->sync_wake_fd();
        }
        return state_->wake_fd;
    }

    // Stops receiving: queued items are discarded and every send fails from now on.
    void close() {
        if (!state_) return;
        std::deque<T> discarded;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            discarded.swap(state_->items);
            state_->sync_wake_fd();
            state_->not_full.notify_all();
        }
        state_.reset();
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    [[nodiscard]] std::expected<T, TryReceiveError> pop_locked() {
        if (state_->items.empty()) {
            return std::unexpected(state_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
        }
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        state_->sync_wake_fd();
        state_->not_full.notify_one();
        return item;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` items (at least one).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// ---- one-shot reply ----

enum class TryTakeError { NotYet, SenderGone };

namespace detail {

template <typename T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Delivers the answer; the sender is spent afterwards. False when the receiver is gone
    // or an answer was already sent.
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_alive) {
                state_->value.emplace(std::move(value));
                delivered = true;
            }
            state_->sender_alive = false;
            state_->answered.notify_all();
        }
        state_.reset();
        return delivered;
    }

    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->answered.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    // The answer, once; `NotYet` while the sender may still answer; `SenderGone` when it went
    // without answering (and after the answer was taken).
    [[nodiscard]] std::expected<T, TryTakeError> try_take() {
        if (!state_) return std::unexpected(TryTakeError::SenderGone);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits at most `timeout` for the answer: `NotYet` when the time ran out, `SenderGone`
    // when the sender went without answering.
    template <typename Rep, typename Period>
    [[nodiscard]] std::expected<T, TryTakeError> take_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(TryTakeError::SenderGone);
        std::unique_lock lock(state_->mutex);
        state_->answered.wait_for(lock, timeout, [&] { return state_->value.has_value() || !state_->sender_alive; });
        return take_locked();
    }

    // Waits for the answer; nothing when the sender went without answering.
    [[nodiscard]] std::optional<T> take() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->answered.wait(lock, [&] { return state_->value.has_value() || !state_->sender_alive; });
        auto value = take_locked();
        if (!value) return std::nullopt;
        return std::move(*value);
    }

private:
    template <typename U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    [[nodiscard]] std::expected<T, TryTakeError> take_locked() {
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            return value;
        }
        return std::unexpected(state_->sender_alive ? TryTakeError::NotYet : TryTakeError::SenderGone);
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---- notifier ----

class Notifier {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<Notifier>, std::string> create() {
        int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
        return std::shared_ptr<Notifier>(new Notifier(fd));
    }
    ~Notifier() { ::close(fd_); }
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Never blocks: a counter that would overflow is already readable.
    void notify() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    // Readable while a notification waits; the reader clears it before it looks at what
    // was published, so a publication racing the clear rings again.
    int fd() const { return fd_; }
    void clear() {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
    }

private:
    explicit Notifier(int fd) : fd_(fd) {}
    int fd_;
};

inline void notify(const std::shared_ptr<Notifier>& notifier) {
    if (notifier) notifier->notify();
}

// ---- slot ----

// A value shared between one writer thread and readers, behind a mutex. Every `set` bumps
// the generation, so a reader can skip copying a value it has already seen.
template <typename T>
class Slot {
public:
    explicit Slot(T initial = T{}, std::shared_ptr<Notifier> notifier = nullptr)
        : value_(std::move(initial)), notifier_(std::move(notifier)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void set(T value) {
        std::optional<T> old;
        {
            std::lock_guard lock(mutex_);
            old.emplace(std::exchange(value_, std::move(value)));
            ++generation_;
        }
        notify(notifier_);
        // `old` goes here, outside the lock: dropping a large picture costs no reader time.
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // The value when its generation differs from `seen`, which is then updated; nothing when
    // the reader already has it. The initial value is generation 1, so a reader starting with
    // `seen` at 0 gets it.
    [[nodiscard]] std::optional<T> get_if_changed(std::uint64_t& seen) const {
        std::lock_guard lock(mutex_);
        if (seen == generation_) return std::nullopt;
        seen = generation_;
        return value_;
    }

    // Changes the value in place under the lock (bumps the generation).
    template <typename F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(value_);
            ++generation_;
        }
        notify(notifier_);
    }

private:
    mutable std::mutex mutex_;
    T value_;
    std::shared_ptr<Notifier> notifier_;
    std::uint64_t generation_ = 1;
};

}  // namespace remote::platform
