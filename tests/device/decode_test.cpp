/*
 * Tests the H.264 decode path and the device session's event handling. Frames are handed to a
 * decoder thread through DecoderShared: submit_frame puts the newest encoded frame in a single
 * slot and wakes the thread through a bounded queue of capacity one. take_decoded_frame takes the
 * resulting picture out, emptying the slot. apply_event routes each connection event either to the
 * phase slot, which holds the session status, or to that decoder feed. The file also covers the
 * detached DeviceHandle, the decoder's handling of non-frames, and the pure input mappings from
 * view pointer positions, buttons and key codes to device input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "device/decoder_thread.h"
#include "device/handle.h"
#include "device/input_map.h"

namespace remote::device {
namespace {

using namespace std::chrono_literals;

// One key frame of a solid colour from a fresh encoder.
Bytes solid_frame(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t width = 64, std::uint32_t height = 48) {
    // The encoder is built fresh for every call, so every frame it returns can be decoded on its
    // own.
    auto encoder = H264Encoder::create(width, height, 30);
    EXPECT_TRUE(encoder) << encoder.error();
    Bytes rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    auto bytes = (*encoder)->encode(rgba);
    EXPECT_TRUE(bytes && !bytes->empty());
    // A failed encode has already been reported by the EXPECT above. The empty result then fails
    // whichever test step uses it.
    return bytes.value_or(Bytes{});
}

std::optional<Picture> wait_for_picture(DecoderShared& shared) {
    // This polls up to 400 times at 5 ms, about two seconds, before giving up.
    for (int i = 0; i < 400; ++i) {
        if (auto picture = take_decoded_frame(shared)) return picture;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(DecoderThread, OnlyTheNewestWaitingFrameIsDecoded) {
    auto shared = std::make_shared<DecoderShared>();
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    // Both arrive before the thread runs: the second replaces the first, and its wake-up
    // finds the queue full, which is fine.
    EXPECT_EQ(submit_frame(wake, *shared, solid_frame(220, 20, 20)), FrameOutcome::Queued);
    // The red frame is replaced by the blue one before any decoding. So the picture must come out
    // mainly blue, with a single decode call.
    EXPECT_EQ(submit_frame(wake, *shared, solid_frame(20, 20, 220)), FrameOutcome::Queued);
    ASSERT_TRUE(start_decoder_thread(std::move(woken), shared));
    auto picture = wait_for_picture(*shared);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->height, 48u);
    ASSERT_EQ(picture->rgba.size(), 64u * 48 * 4);
    // Red below 60 and blue above 180 allow for colour loss in the encoder while still telling the
    // two frames apart.
    EXPECT_LT(picture->rgba[0], 60);
    EXPECT_GT(picture->rgba[2], 180);
    EXPECT_EQ(shared->decode_calls.load(), 1u);
    // Taking empties the slot.
    EXPECT_FALSE(take_decoded_frame(*shared));
}

TEST(DeviceEvents, AFloodOfFramesWhileTheDecoderIsBusyHoldsOneFrame) {
    // The decoder thread has not taken anything yet: every frame lands in the one slot.
    auto decoder = std::make_shared<DecoderShared>();
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    FrameFeed feed{decoder, std::move(wake)};
    PhaseSlot phase(DevicePhase{});
    // There are 200 frames of 256 KiB, each filled with its own index. Only the one filled with
    // 200 may remain, and the phase must be unchanged by frames.
    for (std::uint8_t i = 1; i <= 200; ++i) apply_event(phase, feed, EncodedFrame{Bytes(256 * 1024, i)});
    const auto waiting = decoder->encoded.get();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, Bytes(256 * 1024, 200));
    EXPECT_EQ(phase.get(), DevicePhase{});
    // One wake-up waits, not two hundred.
    EXPECT_TRUE(woken.try_receive());
    EXPECT_FALSE(woken.try_receive());
}

TEST(DecoderThread, UndecodableFrameKeepsThePictureWaiting) {
    auto shared = std::make_shared<DecoderShared>();
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    ASSERT_TRUE(start_decoder_thread(std::move(woken), shared));
    submit_frame(wake, *shared, solid_frame(20, 200, 20));
    ASSERT_TRUE(eventually([&] { return shared->decode_calls.load() == 1; }));
    // The decoded picture is waited for before the garbage is sent, so the picture checked below
    // comes from the green frame.
    ASSERT_TRUE(eventually([&] { return shared->decoded.get().has_value(); }));
    const Bytes garbage(100, 0xab);
    submit_frame(wake, *shared, garbage);
    // The second decode call shows the garbage was tried. Its failure must leave the green picture
    // in place, not clear the slot.
    ASSERT_TRUE(eventually([&] { return shared->decode_calls.load() == 2; }));
    auto picture = take_decoded_frame(*shared);
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->rgba[1], 150);
}

TEST(DecoderThread, EndsWhenTheSessionDropsItsSenderAndSaysSo) {
    auto shared = std::make_shared<DecoderShared>();
    {
        auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
        ASSERT_TRUE(start_decoder_thread(std::move(woken), shared));
        EXPECT_TRUE(shared->available.load());
    }
    ASSERT_TRUE(eventually([&] { return !shared->available.load(); }));
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    // A fresh queue does not help: once `available` is false, submit_frame reports Unavailable.
    EXPECT_EQ(submit_frame(wake, *shared, Bytes{1}), FrameOutcome::Unavailable);
}

TEST(DecoderThread, WakeUpThatFindsTheThreadGoneStopsTheDecoder) {
    DecoderShared shared;
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    // Closing the receiver before any thread exists makes the wake-up fail. submit_frame then
    // reports Stopped and marks the decoder unavailable by itself.
    woken.close();
    EXPECT_EQ(submit_frame(wake, shared, Bytes{1}), FrameOutcome::Stopped);
    EXPECT_FALSE(shared.available.load());
}

// What the connection's reader does with each event: phases go into the slot in any order,
// frames go straight to the decoder, whose picture the handle takes with the surface's size.
TEST(DeviceEvents, MoveThePhaseAndFeedTheDecoder) {
    auto notifier = platform::Notifier::create();
    ASSERT_TRUE(notifier);
    PhaseSlot phase(DevicePhase{}, *notifier);
    auto decoder = std::make_shared<DecoderShared>(*notifier);
    auto [wake, woken] = platform::bounded_queue<WakeUp>(1);
    ASSERT_TRUE(start_decoder_thread(std::move(woken), decoder));
    FrameFeed feed{decoder, std::move(wake)};
    const auto status = [&] { return phase.get().status; };

    apply_event(phase, feed, RouteOpened{});
    // The generation stays at 1, so RouteOpened neither changes the phase nor counts as news.
    EXPECT_EQ(phase.generation(), 1u) << "an open route changes nothing";
    apply_event(phase, feed, SurfaceShared{64, 48});
    EXPECT_EQ(phase.get(), (DevicePhase{session::Status::connected(), SurfaceSize{64, 48}}));
    // The chosen path is the Connected status's detail.
    apply_event(phase, feed, RouteChosen{RoutePath::Turn});
    // The status is read after the surface is shared again. At that point the chosen relay path
    // appears as the detail of the Connected status.
    apply_event(phase, feed, SurfaceShared{64, 48});
    EXPECT_EQ(status(), (session::Status{session::Status::State::Connected, "Relayed through the TURN server"}));
    apply_event(phase, feed, EncodedFrame{solid_frame(20, 200, 20)});
    ASSERT_TRUE(eventually([&] { return decoder->decode_calls.load() == 1; }));
    apply_event(phase, feed, Ended{EndReason::TargetDisconnected});
    EXPECT_EQ(status(), session::Status::failed("Target disconnected"));
    // A consent wait after a failure puts the status back to connecting, because phases are
    // applied in whatever order they arrive.
    apply_event(phase, feed, WaitingForConsent{});
    EXPECT_EQ(status(), session::Status::connecting());
    apply_event(phase, feed, Ended{std::string("target went away")});
    EXPECT_EQ(status(), session::Status::failed("target went away"));

    // A feed without a running decoder ends the session at its first frame.
    FrameFeed gone{nullptr, platform::bounded_queue<WakeUp>(1).first};
    apply_event(phase, gone, EncodedFrame{{0, 0, 0, 1}});
    EXPECT_EQ(status(), session::Status::failed("Velto frame decoder is unavailable"));
    auto stopped = std::make_shared<DecoderShared>();
    FrameFeed closed{stopped, platform::bounded_queue<WakeUp>(1).first};  // its receiver is already gone
    apply_event(phase, closed, EncodedFrame{{0, 0, 0, 1}});
    EXPECT_EQ(status(), session::Status::failed("Velto frame decoder stopped"));
}

TEST(DeviceHandle, ADetachedHandleShowsItsPhaseAndDropsInput) {
    DeviceHandle handle(DevicePhase{session::Status::connected(), SurfaceSize{640, 360}});
    EXPECT_TRUE(handle.is_shared());
    EXPECT_EQ(handle.surface(), (SurfaceSize{640, 360}));
    // The phase a handle is built with does not count as a change, so the first poll reports
    // nothing.
    EXPECT_FALSE(handle.poll()) << "the phase it started with is not news";
    EXPECT_FALSE(handle.picture());
    handle.send_input(KeyInput{30, true});  // nothing behind it: dropped without a word
}

TEST(H264, DecoderSkipsWhatIsNotAFrame) {
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder);
    EXPECT_FALSE((*decoder)->decode(Bytes{}));
    // Start code plus a few bytes is not a frame the decoder can turn into a picture, so it
    // returns nothing.
    EXPECT_FALSE((*decoder)->decode(Bytes{0, 0, 0, 1, 0x65, 0xff, 0xff}));
    // It still decodes a real frame afterwards.
    EXPECT_TRUE((*decoder)->decode(solid_frame(1, 2, 3)));
    // The encoder refuses a width of 63 and a width of zero.
    EXPECT_FALSE(H264Encoder::create(63, 48, 30));
    EXPECT_FALSE(H264Encoder::create(0, 48, 30));
}

TEST(DeviceInputMap, PointerMapsInsideThePictureOnly) {
    using platform::Point;
    using platform::Rect;
    const std::optional<Rect> frame = Rect{100, 50, 500, 350};  // 400 x 300 view pixels
    // The frame is 400×300 view pixels and the surface is 800×600, so each view pixel maps to two
    // surface pixels.
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> surface = std::pair{800u, 600u};
    struct Case {
        Point view;
        std::optional<std::pair<double, double>> expected;
    };
    const Case cases[] = {
        {{100, 50}, std::pair{0.0, 0.0}},
        {{300, 200}, std::pair{400.0, 300.0}},
        {{100.25, 50.5}, std::pair{0.5, 1.0}},
        {{499.9, 349.9}, std::pair{799.0, 599.0}},  // clamped to the last pixel
        {{500, 200}, std::nullopt},                 // right edge is outside
        {{300, 350}, std::nullopt},
        {{99.9, 200}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto mapped = map_pointer(c.view, frame, surface);
        ASSERT_EQ(mapped.has_value(), c.expected.has_value()) << c.view.x << "," << c.view.y;
        if (mapped) {
            EXPECT_DOUBLE_EQ(mapped->x, c.expected->first);
            EXPECT_DOUBLE_EQ(mapped->y, c.expected->second);
        }
    }
    // With no frame or no surface size, no mapping is possible.
    EXPECT_FALSE(map_pointer({300, 200}, std::nullopt, surface));
    EXPECT_FALSE(map_pointer({300, 200}, frame, std::nullopt));
    // A frame of zero width maps nothing, even at its own origin.
    EXPECT_FALSE(map_pointer({100, 50}, Rect{100, 50, 100, 350}, surface));
    // A surface of zero size maps any point inside the frame to (0, 0).
    EXPECT_EQ(map_pointer({300, 200}, frame, std::pair{0u, 0u}), (PointerMove{0, 0}));
}

TEST(DeviceInputMap, ButtonsAndKeys) {
    using platform::PointerButtonKind;
    EXPECT_EQ(button_inputs(PointerButtonKind::Primary, true),
              (std::vector<DeviceInput>{PressMarker{1}, ButtonInput{0x110, true}}));
    EXPECT_EQ(button_inputs(PointerButtonKind::Primary, false), (std::vector<DeviceInput>{ButtonInput{0x110, false}}));
    EXPECT_EQ(button_inputs(PointerButtonKind::Secondary, true), (std::vector<DeviceInput>{ButtonInput{0x111, true}}));
    EXPECT_EQ(button_inputs(PointerButtonKind::Middle, false), (std::vector<DeviceInput>{ButtonInput{0x112, false}}));
    // Buttons other than primary, secondary and middle produce no input.
    EXPECT_TRUE(button_inputs(PointerButtonKind::Other, true).empty());

    const std::pair<const char*, std::optional<std::uint32_t>> keys[] = {
        {"KeyA", 30},
        {"KeyQ", 16},
        {"KeyZ", 44},
        {"KeyM", 50},
        {"Digit1", 2},
        {"Digit9", 10},
        {"Digit0", 11},
        {"Enter", 28},
        {"Escape", 1},
        {"Backspace", 14},
        {"Tab", 15},
        {"Space", 57},
        {"ShiftLeft", 42},
        {"ShiftRight", 54},
        {"ControlLeft", 29},
        {"ControlRight", 97},
        {"AltLeft", 56},
        {"AltRight", 100},
        {"ArrowUp", 103},
        {"ArrowLeft", 105},
        {"ArrowRight", 106},
        {"ArrowDown", 108},
        {"Delete", std::nullopt},
        {"F5", std::nullopt},
        {"Keya", std::nullopt},
        {"Numpad1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [code, expected] : keys) EXPECT_EQ(linux_key_code(code), expected) << code;
}

}  // namespace
}  // namespace remote::device
