/*
 * Tests the platform's thread handoff types: a bounded queue with many senders and one receiver, a
 * one-shot reply channel, and a Slot that holds a value with a change counter. A queue's senders
 * are counted through copies and copy assignment, while moved-from senders count for nothing. The
 * queue reports Closed only after the last sender is gone and every queued item has been read.
 * Dropping the receiver frees the queued items and makes every later send fail. The receiver's
 * wake descriptor can be polled instead of blocking, and it is readable while an item or the
 * closing waits.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue.h"

namespace remote::platform {
namespace {

using namespace std::chrono_literals;

// Polls once with the given timeout, where zero only looks and never waits, and is true only when
// this descriptor reports POLLIN.
bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
    // With capacity 3, the fourth send is refused as Full until one item is read; after that it is
    // taken and comes out last, after 2 and 3.
    auto [tx, rx] = bounded_queue<int>(3);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
    EXPECT_EQ(tx.try_send(4).error(), TrySendError::Full);
    EXPECT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx.try_receive().value(), 1);
    ASSERT_TRUE(tx.try_send(4));
    for (int want : {2, 3, 4}) EXPECT_EQ(rx.try_receive().value(), want);
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);

    auto [tiny_tx, tiny_rx] = bounded_queue<int>(0);  // a zero capacity still holds one item
    EXPECT_EQ(tiny_rx.capacity(), 1u);
    EXPECT_TRUE(tiny_tx.try_send(1));
    EXPECT_EQ(tiny_tx.try_send(2).error(), TrySendError::Full);
}

TEST(BoundedQueue, ClosedOnlyAfterEverySenderIsGoneAndTheItemsAreRead) {
    auto [tx, rx] = bounded_queue<std::string>(4);
    auto copy = tx;
    QueueSender<std::string> moved = std::move(copy);  // a moved-from sender counts for nothing
    ASSERT_TRUE(tx.try_send("a"));
    { auto gone = std::move(tx); }
    // Only the moved-from source was destroyed and `moved` still holds the queue, so the senders
    // are not all gone yet.
    EXPECT_FALSE(rx.senders_gone());
    EXPECT_EQ(rx.try_receive().value(), "a");
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
    ASSERT_TRUE(moved.try_send("b"));
    { auto gone = std::move(moved); }
    // Now no sender is left, but "b" is still readable; Closed is reported only after it is taken,
    // and the blocking calls then return at once instead of waiting.
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(rx.try_receive().value(), "b") << "items outlive their senders";
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_EQ(rx.receive_for(1ms).error(), TryReceiveError::Closed);
}

TEST(BoundedQueue, CopyAssignedSendersAreCounted) {
    auto [tx, rx] = bounded_queue<int>(1);
    auto [other_tx, other_rx] = bounded_queue<int>(1);
    auto copy = other_tx;
    copy = tx;  // leaves the other queue with one sender, joins this one
    { auto gone = std::move(other_tx); }
    // Copy assignment took `copy` away from the other queue, so destroying other_tx removed that
    // queue's last sender.
    EXPECT_TRUE(other_rx.senders_gone());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.senders_gone());
    { auto gone = std::move(copy); }
    EXPECT_TRUE(rx.senders_gone());
}

TEST(BoundedQueue, DroppedReceiverRefusesSendsAndReleasesItems) {
    auto [tx, rx] = bounded_queue<std::shared_ptr<int>>(4);
    auto item = std::make_shared<int>(7);
    ASSERT_TRUE(tx.try_send(item));
    EXPECT_FALSE(tx.receiver_gone());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    // A use count of 1 shows the queue's copy of the pointer was destroyed with the receiver; the
    // try and blocking sends both fail after that.
    EXPECT_EQ(item.use_count(), 1) << "queued items must go with the receiver";
    EXPECT_EQ(tx.try_send(item).error(), TrySendError::Closed);
    EXPECT_FALSE(tx.send(item));
}

TEST(BoundedQueue, BlockingSendWaitsForRoomAndEndsWhenTheReceiverGoes) {
    auto [tx, rx] = bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::atomic<bool> sent{false};
    // The writer holds its own copy of the sender, so the first blocking send waits on the full
    // queue until the main thread reads 1.
    std::thread writer([&, tx = tx]() mutable {
        EXPECT_TRUE(tx.send(2));
        sent = true;
        EXPECT_FALSE(tx.send(3));  // waits on a full queue until the receiver is dropped
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load()) << "send must wait while the queue is full";
    EXPECT_EQ(rx.receive().value(), 1);
    while (!sent) std::this_thread::yield();
    // This gives the writer time to block in send(3) on the queue, which is full again, so
    // dropping the receiver must wake it with false.
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(rx); }
    writer.join();
}

TEST(BoundedQueue, BlockingReceiveWakesForItemsAndForTheLastSender) {
    auto [tx, rx] = bounded_queue<int>(2);
    // The only sender moves into the thread, so the queue closes when that thread ends, and the
    // second receive waits for that instead of returning early.
    std::thread writer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(tx.send(5));
        std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(rx.receive(), 5);
    EXPECT_EQ(rx.receive(), std::nullopt);
    writer.join();
}

TEST(BoundedQueue, ReceiveForTimesOutEmpty) {
    auto [tx, rx] = bounded_queue<int>(2);
    auto start = std::chrono::steady_clock::now();
    // While the queue is empty and a sender is alive, receive_for waits the whole timeout and
    // reports Empty, not Closed.
    EXPECT_EQ(rx.receive_for(30ms).error(), TryReceiveError::Empty);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    ASSERT_TRUE(tx.try_send(9));
    EXPECT_EQ(rx.receive_for(1s).value(), 9);
}

TEST(BoundedQueue, WakeDescriptorIsReadableExactlyWhileThereIsSomethingToSee) {
    auto [tx, rx] = bounded_queue<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    int fd = rx.wake_fd().value();  // made after an item was queued: readable at once
    // Each call returns the same descriptor.
    EXPECT_EQ(rx.wake_fd().value(), fd);
    EXPECT_TRUE(readable(fd));
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_TRUE(readable(fd)) << "one item still waits";
    EXPECT_EQ(rx.try_receive().value(), 2);
    // Readability follows the queue's contents: it clears once the last item is taken, whether by
    // try_receive or receive.
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(rx.receive().value(), 3);
    EXPECT_FALSE(readable(fd));
    { auto gone = std::move(tx); }
    // Closing also makes the descriptor readable, and it stays readable after Closed is reported,
    // so a poll loop always gets to see the end.
    EXPECT_TRUE(readable(fd)) << "every sender gone";
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
    EXPECT_TRUE(readable(fd));
}

TEST(BoundedQueue, PollWakesWhenAnotherThreadSends) {
    auto [tx, rx] = bounded_queue<int>(4);
    int fd = rx.wake_fd().value();
    std::thread writer([tx = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.try_send(1));
    });
    // The 5000 ms bound turns a missed wake into a failure instead of a hang.
    EXPECT_TRUE(readable(fd, 5000));
    EXPECT_EQ(rx.try_receive().value(), 1);
    writer.join();
}

// Capacity 8 against 20000 items forces producers to wait; even indices use the blocking send and
// odd ones spin on try_send, so both paths run under contention.
TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    auto [tx, rx] = bounded_queue<std::pair<int, int>>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < per_producer; ++i) {
                if (i % 2 == 0) {
                    ASSERT_TRUE(tx.send({p, i}));
                } else {
                    while (!tx.try_send({p, i})) std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    // next[p] is the index expected next from producer p. Items from one producer must keep their
    // order, while items from different producers may interleave.
    std::vector<int> next(producers, 0);
    int fd = rx.wake_fd().value();
    int received = 0;
    for (;;) {
        auto item = rx.try_receive();
        if (!item) {
            // Closed can only come once every producer's copy is destroyed and the queue is
            // drained, because the main thread's sender was already dropped.
            if (item.error() == TryReceiveError::Closed) break;
            // On Empty the loop waits on the descriptor and then tries again.
            ASSERT_TRUE(readable(fd, 5000));
            continue;
        }
        auto [p, i] = *item;
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, producers * per_producer);
}

TEST(OneShot, TellsNotYetThenTheAnswerOnce) {
    auto [reply, answer] = one_shot<std::string>();
    EXPECT_EQ(answer.try_take().error(), TryTakeError::NotYet);
    EXPECT_FALSE(reply.receiver_gone());
    EXPECT_TRUE(reply.send("done"));
    EXPECT_EQ(answer.try_take().value(), "done");
    // After the answer is taken, try_take reports SenderGone even though `reply` still exists.
    EXPECT_EQ(answer.try_take().error(), TryTakeError::SenderGone);
}

TEST(OneShot, SenderGoneWithoutAnswer) {
    auto [reply, answer] = one_shot<int>();
    { auto gone = std::move(reply); }
    EXPECT_EQ(answer.try_take().error(), TryTakeError::SenderGone);
    // Once the sender is gone, take returns nullopt at once instead of blocking.
    EXPECT_EQ(answer.take(), std::nullopt);
}

TEST(OneShot, ReceiverGoneRefusesTheAnswer) {
    auto [reply, answer] = one_shot<int>();
    { auto gone = std::move(answer); }
    EXPECT_TRUE(reply.receiver_gone());
    EXPECT_FALSE(reply.send(1));
}

TEST(OneShot, AnswerFromAnotherThread) {
    auto [reply, answer] = one_shot<int>();
    std::thread worker([reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(10ms);
        reply.send(42);
    });
    // take blocks until the worker sends about 10 ms later.
    EXPECT_EQ(answer.take(), 42);
    worker.join();

    auto [silent, waiting] = one_shot<int>();
    // The quitter never answers, and destroying its sender when the thread ends wakes take with
    // nullopt.
    std::thread quitter([silent = std::move(silent)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(waiting.take(), std::nullopt);
    quitter.join();
}

TEST(Slot, CopiesAndTellsWhatChanged) {
    Slot<std::string> slot("connecting");
    // seen is the caller's copy of the change counter; starting at 0 makes the first value count
    // as a change. Each get_if_changed call updates seen, and both set and update count as
    // changes.
    std::uint64_t seen = 0;
    EXPECT_EQ(slot.get_if_changed(seen), "connecting");
    EXPECT_EQ(slot.get_if_changed(seen), std::nullopt);
    slot.set("connected");
    EXPECT_EQ(slot.get(), "connected");
    EXPECT_EQ(slot.get_if_changed(seen), "connected");
    EXPECT_EQ(slot.get_if_changed(seen), std::nullopt);
    slot.update([](std::string& s) { s += "!"; });
    EXPECT_EQ(slot.get_if_changed(seen), "connected!");
}

TEST(Slot, ReadersSeeWholeValuesWhileAWriterRuns) {
    // The slot is shared so the writer thread can keep a copy while it runs.
    auto slot = std::make_shared<Slot<std::vector<int>>>(std::vector<int>(64, 0));
    std::thread writer([slot] {
        for (int v = 1; v <= 2000; ++v) slot->set(std::vector<int>(64, v));
    });
    int last = 0;
    std::uint64_t seen = 0;
    while (last < 2000) {
        auto value = slot->get_if_changed(seen);
        if (!value) continue;
        // All 64 entries must be equal to the first, which shows the value was read whole; values
        // may be skipped but never go back, and the loop ends when 2000 is seen.
        for (int x : *value) ASSERT_EQ(x, value->front()) << "torn value";
        ASSERT_GE(value->front(), last);
        last = value->front();
    }
    writer.join();
}

}  // namespace
}  // namespace remote::platform
