#include "device/h264.h"

#include "device/messages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace remote::device {
namespace {

// The encoder and the decoder fail alike when libavcodec cannot allocate.
constexpr const char* kOutOfMemoryText = "out of memory";

std::string av_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The codecs' own messages about damaged input would go to the program's stderr: a
// damaged frame is skipped silently instead.
void quiet_codec_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Gives an encoder's or a decoder's state its codec context, frame and packet; false when
// any of them cannot be had.
template <class State>
bool allocate_codec_objects(State& state, const AVCodec* codec) {
    state.context.reset(avcodec_alloc_context3(codec));
    state.frame.reset(av_frame_alloc());
    state.packet.reset(av_packet_alloc());
    return state.context && state.frame && state.packet;
}

}  // namespace

struct H264Encoder::State {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, SwsDeleter> convert;
    std::int64_t next_pts = 0;
};

H264Encoder::H264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Encoder::~H264Encoder() = default;

std::expected<std::unique_ptr<H264Encoder>, std::string> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                             int frames_per_second) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > max_surface_side ||
        height > max_surface_side)
        return std::unexpected(fmt::format("cannot encode a {}x{} surface", width, height));
    quiet_codec_log();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return std::unexpected("the H.264 encoder libx264 is not available");
    auto state = std::make_unique<State>();
    if (!allocate_codec_objects(*state, codec)) return std::unexpected(kOutOfMemoryText);
    AVCodecContext* c = state->context.get();
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, frames_per_second};
    c->framerate = AVRational{frames_per_second, 1};
    c->gop_size = frames_per_second * 2;
    c->max_b_frames = 0;
    c->thread_count = 1;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (const int error = avcodec_open2(c, codec, nullptr); error < 0)
        return std::unexpected(fmt::format("cannot open the H.264 encoder: {}", av_text(error)));
    AVFrame* f = state->frame.get();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = c->width;
    f->height = c->height;
    if (const int error = av_frame_get_buffer(f, 0); error < 0)
        return std::unexpected(fmt::format("cannot allocate a frame: {}", av_text(error)));
    state->convert.reset(sws_getContext(c->width, c->height, AV_PIX_FMT_RGBA, c->width, c->height, AV_PIX_FMT_YUV420P,
                                        SWS_POINT, nullptr, nullptr, nullptr));
    if (!state->convert) return std::unexpected("cannot convert pictures for the encoder");
    return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(state)));
}

std::expected<Bytes, std::string> H264Encoder::encode(std::span<const std::uint8_t> rgba) {
    AVCodecContext* c = state_->context.get();
    AVFrame* f = state_->frame.get();
    if (rgba.size() != static_cast<std::size_t>(c->width) * c->height * 4)
        return std::unexpected("picture size does not match the encoder");
    if (const int error = av_frame_make_writable(f); error < 0) return std::unexpected(av_text(error));
    const std::uint8_t* source[1] = {rgba.data()};
    const int stride[1] = {c->width * 4};
    sws_scale(state_->convert.get(), source, stride, 0, c->height, f->data, f->linesize);
    f->pts = state_->next_pts++;
    if (const int error = avcodec_send_frame(c, f); error < 0)
        return std::unexpected(fmt::format("encoding failed: {}", av_text(error)));
    Bytes out;
    for (;;) {
        const int error = avcodec_receive_packet(c, state_->packet.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) break;
        if (error < 0) return std::unexpected(fmt::format("encoding failed: {}", av_text(error)));
        out.insert(out.end(), state_->packet->data, state_->packet->data + state_->packet->size);
        av_packet_unref(state_->packet.get());
    }
    return out;
}

struct H264Decoder::State {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    SwsContext* convert = nullptr;  // cached by sws_getCachedContext
    ~State() { sws_freeContext(convert); }
};

H264Decoder::H264Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Decoder::~H264Decoder() = default;

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
    quiet_codec_log();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return std::unexpected("no H.264 decoder is available");
    auto state = std::make_unique<State>();
    if (!allocate_codec_objects(*state, codec)) return std::unexpected(kOutOfMemoryText);
    AVCodecContext* c = state->context.get();
    // Every frame comes out as soon as it is complete: no reordering delay, no frame threads.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    // Pictures larger than any surface are refused before their memory is taken.
    c->max_pixels = static_cast<std::int64_t>(max_surface_side) * max_surface_side;
    if (const int error = avcodec_open2(c, codec, nullptr); error < 0)
        return std::unexpected(fmt::format("cannot open the H.264 decoder: {}", av_text(error)));
    return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(state)));
}

std::optional<Picture> H264Decoder::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return std::nullopt;
    AVPacket* packet = state_->packet.get();
    // libavcodec reads a little past the end of a packet: give it padded, owned bytes.
    if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(state_->context.get(), packet);
    av_packet_unref(packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::nullopt;

    std::optional<Picture> newest;
    AVFrame* f = state_->frame.get();
    while (avcodec_receive_frame(state_->context.get(), f) == 0) {
        const int width = f->width;
        const int height = f->height;
        if (width > 0 && height > 0 && static_cast<std::uint32_t>(width) <= max_surface_side &&
            static_cast<std::uint32_t>(height) <= max_surface_side) {
            state_->convert =
                sws_getCachedContext(state_->convert, width, height, static_cast<AVPixelFormat>(f->format), width,
                                     height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
            if (state_->convert != nullptr) {
                Picture picture{Bytes(static_cast<std::size_t>(width) * height * 4), static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height)};
                std::uint8_t* target[1] = {picture.rgba.data()};
                const int stride[1] = {width * 4};
                sws_scale(state_->convert, f->data, f->linesize, 0, height, target, stride);
                newest = std::move(picture);
            }
        }
        av_frame_unref(f);
    }
    return newest;
}

}  // namespace remote::device
