/*
 * Wraps H.264 encoding and decoding in libavcodec, called through a table of function pointers
 * that is filled once from the libraries loaded at run time. The encoder converts each RGBA
 * picture to YUV420P with libswscale, sends it to libx264 and joins every packet that comes out.
 * The decoder copies the bytes into a padded packet, drains every frame it completes and converts
 * only the last one that fits to RGBA. Each side keeps its codec context, frame and packet in
 * unique_ptrs whose deleters call through the same table, so nothing is freed before the libraries
 * are loaded.
 */
#include "device/h264.h"

#include "device/messages.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace remote::device {
namespace {

// The encoder and the decoder fail alike when libavcodec cannot allocate.
constexpr const char* kOutOfMemoryText = "out of memory";

// libavcodec, libavutil and libswscale are opened the first time a codec is made, not linked:
// linked, they and the eighty libraries they need would be loaded and relocated at every start
// of the program (about 55 ms of CPU time and 1,200 page faults), most of which never shows a
// device. The major versions are those of the headers compiled against.
struct Av {
    // Each pointer has the exact type of the header's function, so every call through the table is
    // checked against the headers compiled against.
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
    decltype(&::av_opt_set) av_opt_set = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::av_new_packet) av_new_packet = nullptr;
    decltype(&::sws_getContext) sws_getContext = nullptr;
    decltype(&::sws_getCachedContext) sws_getCachedContext = nullptr;
    decltype(&::sws_scale) sws_scale = nullptr;
    decltype(&::sws_freeContext) sws_freeContext = nullptr;
};

[[nodiscard]] std::expected<Av, std::string> load_av() {
    // The file names use the header's major versions, so the loader only finds libraries with a
    // matching major version.
    const char* names[] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                           "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                           "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)};
    void* libs[3] = {};
    // Loading stops at the first library that will not open, and the error names that library with
    // the loader's text. RTLD_LOCAL keeps their symbols out of the global scope, so they can only
    // be reached through dlsym on these handles.
    for (int i = 0; i < 3; ++i) {
        // Never closed: codec objects may outlive any one user, and the process keeps them.
        libs[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (libs[i] == nullptr) {
            // dlerror can return null, so there is a fallback text.
            const char* why = ::dlerror();
            return std::unexpected(fmt::format("cannot load {}: {}", names[i], why ? why : "unknown error"));
        }
    }
    Av table;
    std::string missing;
    // Casts each dlsym result to the field's own pointer type and remembers only the first name
    // that could not be found.
    const auto get = [&](void* lib, auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        if (fn == nullptr && missing.empty()) missing = name;
    };
// The index picks the library (0 libavutil, 1 libavcodec, 2 libswscale). The name is stringized,
// so the field and the symbol looked up can never differ.
#define REMOTE_AV(lib, name) get(libs[lib], table.name, #name)
    REMOTE_AV(0, av_strerror);
    REMOTE_AV(0, av_log_set_level);
    REMOTE_AV(0, av_frame_alloc);
    REMOTE_AV(0, av_frame_free);
    REMOTE_AV(0, av_frame_get_buffer);
    REMOTE_AV(0, av_frame_make_writable);
    REMOTE_AV(0, av_frame_unref);
    REMOTE_AV(0, av_opt_set);
    REMOTE_AV(1, avcodec_alloc_context3);
    REMOTE_AV(1, avcodec_free_context);
    REMOTE_AV(1, avcodec_find_encoder_by_name);
    REMOTE_AV(1, avcodec_find_decoder);
    REMOTE_AV(1, avcodec_open2);
    REMOTE_AV(1, avcodec_send_frame);
    REMOTE_AV(1, avcodec_receive_packet);
    REMOTE_AV(1, avcodec_send_packet);
    REMOTE_AV(1, avcodec_receive_frame);
    REMOTE_AV(1, av_packet_alloc);
    REMOTE_AV(1, av_packet_free);
    REMOTE_AV(1, av_packet_unref);
    REMOTE_AV(1, av_new_packet);
    REMOTE_AV(2, sws_getContext);
    REMOTE_AV(2, sws_getCachedContext);
    REMOTE_AV(2, sws_scale);
    REMOTE_AV(2, sws_freeContext);
#undef REMOTE_AV
    // One missing symbol rejects the whole table, so a partly filled table is never handed out.
    if (!missing.empty()) return std::unexpected(fmt::format("the codec libraries lack {}", missing));
    // The codecs' own messages about damaged input would go to the program's stderr: a
    // damaged frame is skipped silently instead.
    table.av_log_set_level(AV_LOG_FATAL);
    return table;
}

// The loaded libraries, or why they could not be loaded; loaded once, by the first caller.
const std::expected<Av, std::string>& loaded_av() {
    // A function-local static is initialised exactly once, even when threads race to call this
    // first. A failure is kept too, so later codecs report the same error without trying to load
    // again.
    static const std::expected<Av, std::string> loaded = load_av();
    return loaded;
}

// Only reached once a codec object exists, so the libraries are loaded.
const Av& av() {
    return *loaded_av();
}

std::string av_text(int error) {
    // The buffer has the size libavutil gives for its longest error text.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av().av_strerror(error, text, sizeof text);
    return text;
}

struct CodecContextDeleter {
    // The free function takes the pointer's address so it can null it; here only the local copy is
    // nulled.
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { av().sws_freeContext(s); }
};

// Gives an encoder's or a decoder's state its codec context, frame and packet; false when
// any of them cannot be had.
template <class State>
bool allocate_codec_objects(State& state, const AVCodec* codec) {
    state.context.reset(av().avcodec_alloc_context3(codec));
    state.frame.reset(av().av_frame_alloc());
    state.packet.reset(av().av_packet_alloc());
    // If any allocation fails, whatever did succeed is freed by the unique_ptrs when the caller
    // drops the state.
    return state.context && state.frame && state.packet;
}

}  // namespace

struct H264Encoder::State {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, SwsDeleter> convert;
    // Counts frames sent to the encoder; with a time base of 1/frames_per_second each frame is one
    // tick.
    std::int64_t next_pts = 0;
};

H264Encoder::H264Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Encoder::~H264Encoder() = default;

std::expected<std::unique_ptr<H264Encoder>, std::string> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                             int frames_per_second) {
    // YUV420P halves the colour planes both ways, so odd sides are refused: 1280x720 is accepted,
    // 1281x720 is not, and 0 on either side is not.
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > max_surface_side ||
        height > max_surface_side)
        return std::unexpected(fmt::format("cannot encode a {}x{} surface", width, height));
    if (!loaded_av()) return std::unexpected(loaded_av().error());
    const AVCodec* codec = av().avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return std::unexpected("the H.264 encoder libx264 is not available");
    auto state = std::make_unique<State>();
    if (!allocate_codec_objects(*state, codec)) return std::unexpected(kOutOfMemoryText);
    AVCodecContext* c = state->context.get();
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // For example, at 30 frames per second the time base is 1/30 and gop_size is 60, so key frames
    // are at most 60 frames (two seconds) apart.
    c->time_base = AVRational{1, frames_per_second};
    c->framerate = AVRational{frames_per_second, 1};
    c->gop_size = frames_per_second * 2;
    // With no B-frames and a single thread, each picture can leave as soon as it is encoded,
    // without waiting for later ones.
    c->max_b_frames = 0;
    c->thread_count = 1;
    // These are libx264's private options, so they are set on priv_data and not on the context.
    // Their results are not checked.
    av().av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av().av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (const int error = av().avcodec_open2(c, codec, nullptr); error < 0)
        return std::unexpected(fmt::format("cannot open the H.264 encoder: {}", av_text(error)));
    AVFrame* f = state->frame.get();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = c->width;
    f->height = c->height;
    // The frame buffer is allocated once here and reused by every encode call.
    if (const int error = av().av_frame_get_buffer(f, 0); error < 0)
        return std::unexpected(fmt::format("cannot allocate a frame: {}", av_text(error)));
    // The input and output sizes are the same, so only the colour format is converted. SWS_POINT
    // picks the cheapest sampling.
    state->convert.reset(av().sws_getContext(c->width, c->height, AV_PIX_FMT_RGBA, c->width, c->height,
                                             AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
    if (!state->convert) return std::unexpected("cannot convert pictures for the encoder");
    return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(state)));
}

std::expected<Bytes, std::string> H264Encoder::encode(std::span<const std::uint8_t> rgba) {
    AVCodecContext* c = state_->context.get();
    AVFrame* f = state_->frame.get();
    // The picture must be tightly packed RGBA of exactly the encoder's size: 640x480 needs
    // 1,228,800 bytes.
    if (rgba.size() != static_cast<std::size_t>(c->width) * c->height * 4)
        return std::unexpected("picture size does not match the encoder");
    // If the encoder still holds a reference to the buffer, this gives the frame a new one, so the
    // previous picture is not overwritten.
    if (const int error = av().av_frame_make_writable(f); error < 0) return std::unexpected(av_text(error));
    const std::uint8_t* source[1] = {rgba.data()};
    const int stride[1] = {c->width * 4};
    av().sws_scale(state_->convert.get(), source, stride, 0, c->height, f->data, f->linesize);
    // The timestamp advances on every call that gets this far, even if sending then fails.
    f->pts = state_->next_pts++;
    if (const int error = av().avcodec_send_frame(c, f); error < 0)
        return std::unexpected(fmt::format("encoding failed: {}", av_text(error)));
    Bytes out;
    // Drains every packet the encoder has ready. EAGAIN (it needs more input) and EOF end the
    // loop, and an encoder still holding the frame gives empty output.
    for (;;) {
        const int error = av().avcodec_receive_packet(c, state_->packet.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) break;
        if (error < 0) return std::unexpected(fmt::format("encoding failed: {}", av_text(error)));
        // Packets are appended one after another into a single byte string.
        out.insert(out.end(), state_->packet->data, state_->packet->data + state_->packet->size);
        av().av_packet_unref(state_->packet.get());
    }
    return out;
}

struct H264Decoder::State {
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    // sws_getCachedContext may free the old context and return a new one when size or format
    // change, so the state keeps a plain pointer and frees it itself.
    SwsContext* convert = nullptr;  // cached by sws_getCachedContext
    ~State() { av().sws_freeContext(convert); }
};

H264Decoder::H264Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Decoder::~H264Decoder() = default;

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
    if (!loaded_av()) return std::unexpected(loaded_av().error());
    const AVCodec* codec = av().avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return std::unexpected("no H.264 decoder is available");
    auto state = std::make_unique<State>();
    if (!allocate_codec_objects(*state, codec)) return std::unexpected(kOutOfMemoryText);
    AVCodecContext* c = state->context.get();
    // Every frame comes out as soon as it is complete: no reordering delay, no frame threads.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    // Pictures larger than any surface are refused before their memory is taken.
    c->max_pixels = static_cast<std::int64_t>(max_surface_side) * max_surface_side;
    if (const int error = av().avcodec_open2(c, codec, nullptr); error < 0)
        return std::unexpected(fmt::format("cannot open the H.264 decoder: {}", av_text(error)));
    return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(state)));
}

std::optional<Picture> H264Decoder::decode(std::span<const std::uint8_t> bytes) {
    // Empty input is skipped. The upper bound keeps the size plus padding within the int that
    // av_new_packet takes.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return std::nullopt;
    AVPacket* packet = state_->packet.get();
    // libavcodec reads a little past the end of a packet: give it padded, owned bytes.
    if (av().av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    const int sent = av().avcodec_send_packet(state_->context.get(), packet);
    // The packet is unreferenced right after sending, so it is empty and reusable on the next
    // call.
    av().av_packet_unref(packet);
    // EAGAIN is not taken as failure: the loop below still drains the frames the decoder has
    // ready.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return std::nullopt;

    std::optional<Picture> newest;
    AVFrame* f = state_->frame.get();
    // Every completed frame is converted, but only the last one is kept, so one call returns at
    // most one picture.
    while (av().avcodec_receive_frame(state_->context.get(), f) == 0) {
        const int width = f->width;
        const int height = f->height;
        // Frames of zero size or larger than any surface are skipped, and they are still
        // unreferenced below.
        if (width > 0 && height > 0 && static_cast<std::uint32_t>(width) <= max_surface_side &&
            static_cast<std::uint32_t>(height) <= max_surface_side) {
            // The cached context is reused while the size and format match the previous frame and
            // replaced otherwise. If it cannot be had, this frame is skipped.
            state_->convert =
                av().sws_getCachedContext(state_->convert, width, height, static_cast<AVPixelFormat>(f->format), width,
                                          height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
            if (state_->convert != nullptr) {
                // For example, 1920x1080 gives 8,294,400 bytes of RGBA.
                Picture picture{Bytes(static_cast<std::size_t>(width) * height * 4), static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height)};
                std::uint8_t* target[1] = {picture.rgba.data()};
                const int stride[1] = {width * 4};
                av().sws_scale(state_->convert, f->data, f->linesize, 0, height, target, stride);
                newest = std::move(picture);
            }
        }
        // Unreferencing each frame lets the same AVFrame be filled by the next receive.
        av().av_frame_unref(f);
    }
    return newest;
}

}  // namespace remote::device
