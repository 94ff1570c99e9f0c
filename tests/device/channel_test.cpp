/*
 * Tests the authenticated channel between two devices in two parts. First, a client and a target
 * run their handshakes against each other over a connected Unix socket pair. MeddlingStream sits
 * between the two ends and rewrites chosen bytes by their position in the stream, to show that a
 * wrong device or any altered byte breaks the handshake or the first message. Second, a Sealer and
 * an Opener built from the same key and header exchange frames through an in-memory stream. Those
 * tests show which wire faults close the opener for good, and how a clean end between messages is
 * told apart.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

#include "device/channel.h"

namespace remote::device {
namespace {

// Two connected socket streams.
std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> stream_pair() {
    int fds[2];
    // SOCK_CLOEXEC keeps the test's sockets out of any child process, and each descriptor is
    // handed to a UniqueFd that owns it.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<TcpStream>(platform::UniqueFd(fds[0])),
            std::make_unique<TcpStream>(platform::UniqueFd(fds[1]))};
}

// Lets a test change the bytes one side writes or reads, by their position in the stream.
class MeddlingStream final : public Stream {
public:
    using Hook = std::function<void(std::span<std::uint8_t> bytes, std::size_t position)>;
    MeddlingStream(Stream& inner, Hook on_write, Hook on_read)
        : inner_(inner), on_write_(std::move(on_write)), on_read_(std::move(on_read)) {}
    // The read hook only sees bytes from a successful read. The position still moves past the
    // requested size either way, so later reads are numbered as if the failed read had filled its
    // buffer.
    Result<void> read_exact(std::span<std::uint8_t> out) override {
        auto read = inner_.read_exact(out);
        if (read && on_read_) on_read_(out, read_position_);
        read_position_ += out.size();
        return read;
    }
    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        // Writes work on a copy because the caller's bytes are const. The hook may change the
        // copy, and the changed bytes are what reach the inner stream.
        Bytes copy(bytes.begin(), bytes.end());
        if (on_write_) on_write_(copy, write_position_);
        write_position_ += copy.size();
        return inner_.write_all(copy);
    }

private:
    Stream& inner_;
    Hook on_write_;
    Hook on_read_;
    std::size_t read_position_ = 0;
    std::size_t write_position_ = 0;
};

struct Handshakes {
    Result<std::unique_ptr<SecureChannel>> client;
    Result<std::unique_ptr<SecureChannel>> target;
};

Handshakes run_handshakes(Stream& client_side, Stream& target_side, const DeviceIdentity& client,
                          const DeviceIdentity& target, const doc::EndpointId& asked_for, TcpStream& to_close) {
    // The target runs on its own thread because each handshake blocks waiting for the other side's
    // messages; run one after the other on a single thread, they would wait for each other
    // forever.
    auto target_result = std::async(std::launch::async, [&] {
        auto result = target_handshake(target_side, target);
        // A refusing target hangs up, as the share does.
        if (!result) to_close.shutdown();
        return result;
    });
    auto client_result = client_handshake(client_side, client, asked_for);
    if (!client_result) to_close.shutdown();
    // The client's result is taken before the target's future is joined, so both outcomes come
    // back even when only one side failed.
    return {std::move(client_result), target_result.get()};
}

TEST(SecureChannel, BothSidesLearnEachOtherAndTalkBothWays) {
    const auto client = DeviceIdentity::generate();
    const auto target = DeviceIdentity::generate();
    auto [a, b] = stream_pair();
    // The target's own endpoint id is requested, so both handshakes succeed and each side reports
    // the other's id as its peer.
    auto result = run_handshakes(*a, *b, client, target, target.endpoint_id(), *b);
    ASSERT_TRUE(result.client) << result.client.error().message;
    ASSERT_TRUE(result.target) << result.target.error().message;
    EXPECT_EQ((*result.client)->peer(), target.endpoint_id());
    EXPECT_EQ((*result.target)->peer(), client.endpoint_id());

    const Bytes big(300000, 0x5a);
    ASSERT_TRUE((*result.client)->send(Bytes{1, 2, 3}));
    // An empty message is sent and must arrive as an empty message, not be lost or merged into the
    // next one.
    ASSERT_TRUE((*result.client)->send(Bytes{}));
    // The 300000-byte send runs on its own thread, so a write larger than the socket buffer cannot
    // block the test before the client starts receiving.
    auto sent_big = std::async(std::launch::async, [&] { return (*result.target)->send(big); });
    EXPECT_EQ((*result.target)->receive().value(), (Bytes{1, 2, 3}));
    EXPECT_EQ((*result.target)->receive().value(), Bytes{});
    EXPECT_EQ((*result.client)->receive().value(), big);
    EXPECT_TRUE(sent_big.get());
}

TEST(SecureChannel, HandshakeFailsForTheWrongDeviceOrAnyChangedByte) {
    const auto client = DeviceIdentity::generate();
    const auto target = DeviceIdentity::generate();
    const auto other = DeviceIdentity::generate();
    using Hook = MeddlingStream::Hook;
    // This builds a write hook that flips the lowest bit of the byte at absolute stream position
    // `at`. It works whichever write call that byte falls in.
    const auto flip_written = [](std::size_t at) -> Hook {
        return [at](std::span<std::uint8_t> bytes, std::size_t position) {
            if (at >= position && at < position + bytes.size()) bytes[at - position] ^= 0x01;
        };
    };
    struct Case {
        const char* name;
        doc::EndpointId asked_for;
        Hook client_writes;
        Hook client_reads;
    };
    const Case cases[] = {
        // The client asks for another device: this target refuses it.
        {"asked for another id", other.endpoint_id(), nullptr, nullptr},
        // A relay that hands the request to a device holding another key: the answer names
        // the requested id but cannot carry its signature.
        {"answer under another key", other.endpoint_id(),
         [&](std::span<std::uint8_t> bytes, std::size_t position) {
             // The client's first write is rewritten from offset 68 onward with the real target's
             // key, so the target sees a request for itself.
             if (position == 0)
                 std::copy(target.endpoint_id().key.begin(), target.endpoint_id().key.end(), bytes.begin() + 68);
         },
         [&](std::span<std::uint8_t> bytes, std::size_t position) {
             // The start of the target's first answer is rewritten with the other device's key, so
             // the answer names the id the client asked for. Its signature still comes from the
             // real target's key.
             if (position == 0)
                 std::copy(other.endpoint_id().key.begin(), other.endpoint_id().key.end(), bytes.begin());
         }},
        {"client id changed", target.endpoint_id(), flip_written(10), nullptr},
        {"client ephemeral key changed", target.endpoint_id(), flip_written(40), nullptr},
        {"client signature changed", target.endpoint_id(), flip_written(client_hello_size + 3), nullptr},
        {"target ephemeral key changed", target.endpoint_id(), nullptr,
         [](std::span<std::uint8_t> bytes, std::size_t position) {
             // Offsets in the read hooks count from the start of the target's answer as the client
             // reads it.
             if (position == 0) bytes[40] ^= 0x01;
         }},
        {"target signature changed", target.endpoint_id(), nullptr,
         [](std::span<std::uint8_t> bytes, std::size_t position) {
             if (position == 0) bytes[100] ^= 0x01;
         }},
    };
    // Every case gets a fresh socket pair. Success would mean both sides accepted, so the check
    // passes when either side refuses.
    for (const auto& c : cases) {
        auto [a, b] = stream_pair();
        MeddlingStream meddled(*a, c.client_writes, c.client_reads);
        auto result = run_handshakes(meddled, *b, client, target, c.asked_for, *b);
        EXPECT_FALSE(result.client && result.target) << c.name;
    }
}

TEST(SecureChannel, StreamHeaderChangedBreaksTheFirstMessage) {
    const auto client = DeviceIdentity::generate();
    const auto target = DeviceIdentity::generate();
    auto [a, b] = stream_pair();
    MeddlingStream meddled(*a, nullptr, [](std::span<std::uint8_t> bytes, std::size_t position) {
        // This flips the top bit of the last byte of the target's answer. Both handshakes still
        // finish, so the change only shows when the first sealed message fails to open.
        if (position == 0) bytes[target_answer_size - 1] ^= 0x80;
    });
    auto result = run_handshakes(meddled, *b, client, target, target.endpoint_id(), *b);
    ASSERT_TRUE(result.client && result.target);
    ASSERT_TRUE((*result.target)->send(Bytes{9}));
    auto received = (*result.client)->receive();
    ASSERT_FALSE(received);
    // The failure must be InvalidData, not Closed, so a corrupted start is not mistaken for a
    // clean end.
    EXPECT_EQ(received.error().kind, FailureKind::InvalidData);
}

struct Pair {
    Sealer sealer;
    Opener opener;
};

Pair sealed_pair(std::uint8_t key_byte = 7, std::uint8_t opener_key_byte = 7) {
    // The sealer and the opener share the same header. The opener's key is refilled with its own
    // byte, so passing two different bytes gives a pair that cannot read each other.
    std::array<std::uint8_t, 32> key{};
    key.fill(key_byte);
    std::array<std::uint8_t, 24> header{};
    Sealer sealer(key, header);
    key.fill(opener_key_byte);
    return {sealer, Opener(key, header)};
}

TEST(SecureChannel, WrongKeyReplayReorderTamperOrBadLengthClosesTheChannel) {
    struct Case {
        const char* name;
        std::function<Bytes(Sealer&)> wire;
        // The default 7 matches the sealer's key; only the wrong-key case sets 8.
        std::uint8_t opener_key = 7;
        // This is how many messages must open before the failure. The replay case sets 1, because
        // its first copy is still valid.
        std::size_t good_messages = 0;
    };
    const Bytes m1{1}, m2{2};
    const auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"wrong key", [&](Sealer& s) { return s.seal(m1); }, 8, 0},
        {"replayed",
         [&](Sealer& s) {
             auto f = s.seal(m1);
             return cat(f, f);
         },
         7, 1},
        {"reordered",
         [&](Sealer& s) {
             auto f1 = s.seal(m1);
             auto f2 = s.seal(m2);
             return cat(f2, f1);
         },
         7, 0},
        {"dropped",
         [&](Sealer& s) {
             // The first sealed message is thrown away, so the opener first meets the sealer's
             // second message and must reject it as out of turn.
             s.seal(m1);
             return s.seal(m2);
         },
         7, 0},
        {"tampered",
         [&](Sealer& s) {
             auto f = s.seal(m1);
             // One byte inside the sealed frame is changed, so authentication must fail.
             f[6] ^= 0x20;
             return f;
         },
         7, 0},
        {"length below the tag", [&](Sealer&) { return Bytes{0, 0, 0, 4, 1, 2, 3, 4}; }, 7, 0},
        {"length above the limit",
         [&](Sealer&) {
             // This frame is only a length prefix with a huge value and no body. The opener must
             // reject it by the length alone.
             return Bytes{0x7f, 0xff, 0xff, 0xff};
         },
         7, 0},
        {"cut short",
         [&](Sealer& s) {
             auto f = s.seal(m1);
             // Dropping the last byte leaves a frame shorter than its length prefix says.
             f.pop_back();
             return f;
         },
         7, 0},
    };
    for (const auto& c : cases) {
        auto pair = sealed_pair(7, c.opener_key);
        MemoryStream stream(c.wire(pair.sealer));
        for (std::size_t i = 0; i < c.good_messages; ++i) ASSERT_TRUE(pair.opener.open(stream)) << c.name;
        auto opened = pair.opener.open(stream);
        ASSERT_FALSE(opened) << c.name;
        // None of these faults may be reported as Closed, which is kept for a clean end between
        // messages.
        EXPECT_NE(opened.error().kind, FailureKind::Closed) << c.name;
        // Once failed, the channel stays closed even for a message that would have opened.
        MemoryStream later(pair.sealer.seal(m1));
        // The frame sealed for the later check is the sealer's next one, which an unbroken opener
        // might have accepted, yet it must still be refused.
        EXPECT_FALSE(pair.opener.open(later)) << c.name;
    }
}

TEST(SecureChannel, CleanEndBetweenMessagesIsTellable) {
    auto pair = sealed_pair();
    MemoryStream stream(pair.sealer.seal(Bytes{1}));
    ASSERT_TRUE(pair.opener.open(stream));
    // After the only message has been read, the empty stream must give Closed, not InvalidData.
    auto end = pair.opener.open(stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, FailureKind::Closed);
}

}  // namespace
}  // namespace remote::device
