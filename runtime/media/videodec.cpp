/*
 * Serves a console's video decoder calls with FFmpeg's H.264 decoder. Creating a decoder enters it
 * in a shared, mutex-guarded set and gives the guest its address as a handle, which later calls
 * look up before using it. Decode sends one access unit and flush starts draining; both then fetch
 * at most one picture, copy it as NV12 into the guest's buffer and describe it in the picture
 * record. Records are read and written by byte offset, after null checks. Deleting takes the
 * decoder out of the set before freeing it.
 */
#include "runtime/record.h"
#include "runtime/media/videodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/guest_abi.h"
#include "core/libraries/videodec/video_utils.h"

namespace {

// FFmpeg's own error numbers are not passed on: failed opens, sends, receives and conversions all
// reach the guest as this code.
constexpr int32_t kFailed = runtime_error(0x80C10000);
constexpr int32_t kBadSize = runtime_error(0x80C10002);
constexpr int32_t kNoDecoder = runtime_error(0x80C10003);
constexpr int32_t kBadInputSize = runtime_error(0x80C10009);
constexpr int32_t kNoInput = runtime_error(0x80C1000A);
constexpr int32_t kBufferTooSmall = runtime_error(0x80C1000B);
constexpr int32_t kNoBuffer = runtime_error(0x80C1000C);
constexpr int32_t kNull = runtime_error(0x80C1000F);

// Record sizes (each record begins with its own size).
constexpr uint64_t kConfigSize = 40;
constexpr uint64_t kResourceSize = 56;
constexpr uint64_t kControlSize = 24;
constexpr uint64_t kFrameBufferSize = 24;
constexpr uint64_t kPictureSize = 112;

// Wants an exact match, so a larger record is refused too. It reads the record, so callers test
// for null first.
bool sized(const void* record, uint64_t size) {
    return record_field<uint64_t>(record, 0) == size;
}

// Rounds up by division, so `to` may be any nonzero number, not just a power of two. For example,
// 1080 to 16 gives 1095 / 16 = 68, times 16 = 1088.
uint64_t align(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

// Members start as null so that destroy can take a decoder that was only partly built. The scaler
// stays null until a picture needs converting.
struct decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* converted = nullptr;
    SwsContext* scaler = nullptr;
};

// Decoders handed out and not yet deleted: a handle from the guest is used
// only when it names one of them.
std::mutex live_lock;
std::unordered_set<decoder*> live;

// FFmpeg's free functions accept null members, which create relies on when one of its steps fails.
// A decoder that was handed out must leave `live` first.
void destroy(decoder* d) {
    sws_freeContext(d->scaler);
    av_frame_free(&d->converted);
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->context);
    delete d;
}

decoder* create() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return nullptr;
    }
    auto* d = new decoder;
    d->context = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->converted = av_frame_alloc();
    // Allocation results are checked together, before the open, so one failure path frees whatever
    // was obtained.
    if (d->context == nullptr || d->packet == nullptr || d->frame == nullptr ||
        d->converted == nullptr || avcodec_open2(d->context, codec, nullptr) < 0) {
        destroy(d);
        return nullptr;
    }
    return d;
}

// The number from the guest is compared with the set and not dereferenced here, so a stale or
// invented handle yields null instead of a bad read. The control pointer itself must not be null.
decoder* handle_of(const void* control) {
    auto* d = reinterpret_cast<decoder*>(record_field<uint64_t>(control, 8));
    std::lock_guard guard(live_lock);
    return live.count(d) != 0 ? d : nullptr;
}

// The decoded picture as NV12: the frame itself or its conversion.
const AVFrame* as_nv12(decoder& d) {
    AVFrame* f = d.frame;
    if (f->format == AV_PIX_FMT_NV12) {
        return f;
    }
    // Returns the same context while size and format stay the same, and otherwise frees it and
    // builds another, so the result must replace the stored pointer.
    d.scaler = sws_getCachedContext(d.scaler, f->width, f->height,
                                    static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                    AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (d.scaler == nullptr) {
        return nullptr;
    }
    AVFrame* c = d.converted;
    // The conversion buffer is kept from picture to picture and replaced when the size changes.
    // Unref releases the old buffer and also resets the fields, so they are set after it and
    // before the new allocation, which reads them.
    if (c->width != f->width || c->height != f->height || c->format != AV_PIX_FMT_NV12) {
        av_frame_unref(c);
        c->width = f->width;
        c->height = f->height;
        c->format = AV_PIX_FMT_NV12;
        if (av_frame_get_buffer(c, 0) < 0) {
            return nullptr;
        }
    }
    // The whole picture goes in as one slice, so any result other than its full height is a
    // failure.
    if (sws_scale(d.scaler, f->data, f->linesize, 0, f->height, c->data, c->linesize) !=
        f->height) {
        return nullptr;
    }
    return c;
}

// The J variant has the same plane layout and differs in its full-range sample values, so both can
// be interleaved directly.
bool planar_420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// At most one picture from the decoder, written into the frame buffer.
int32_t receive(decoder& d, const void* frame_buffer, void* picture) {
    av_frame_unref(d.frame);
    const int r = avcodec_receive_frame(d.context, d.frame);
    // Needing more input and being fully drained are normal outcomes. They return success, and the
    // 0 that decode and flush stored at offset 8 of the picture record tells the guest that no
    // picture came.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
        return 0;
    }
    if (r < 0) {
        return kFailed;
    }
    // Planar 4:2:0 (what H.264 gives) is interleaved on the way out; other
    // layouts go through the scaler first.
    const bool direct = planar_420(d.frame->format);
    const AVFrame* f = direct ? d.frame : as_nv12(d);
    if (f == nullptr) {
        return kFailed;
    }
    const auto layout = Libraries::Videodec::Nv12LayoutFor(static_cast<uint64_t>(f->width),
                                                           static_cast<uint64_t>(f->height));
    if (!layout) {
        return kFailed;
    }
    const uint64_t width = static_cast<uint64_t>(f->width);
    const uint64_t height = static_cast<uint64_t>(f->height);
    const uint64_t pitch = layout->pitch;
    const uint64_t rows = layout->aligned_height;
    auto* out = reinterpret_cast<uint8_t*>(record_field<uint64_t>(frame_buffer, 8));
    // The buffer's size at offset 16 goes along with its address so the copy can refuse. The
    // picture record is filled only after the copy succeeds.
    if (!Libraries::Videodec::CopyNV12Data(out, record_field<uint64_t>(frame_buffer, 16), *f)) {
        return kBufferTooSmall;
    }

    auto* p = static_cast<uint8_t*>(picture);
    // Starts at 8 to keep the record's size field, which the next call checks again.
    std::memset(p + 8, 0, kPictureSize - 8);
    record_put<uint32_t>(p, 8, 1);
    record_put<uint32_t>(p, 16, static_cast<uint32_t>(align(width, 16)));
    record_put<uint32_t>(p, 20, static_cast<uint32_t>(pitch));
    record_put<uint32_t>(p, 24, static_cast<uint32_t>(rows));
    // Timestamps and colour data come from the decoded frame, not from `f`: a converted frame has
    // been given just size, format and pixels.
    record_put<int64_t>(p, 32, d.frame->pts);
    // FFmpeg carries this value with the access unit through reordering, so it is the one the
    // guest passed with the unit that produced this picture.
    record_put<int64_t>(p, 40, d.frame->reordered_opaque);
    record_put<uint8_t>(p, 62, static_cast<uint8_t>(d.frame->color_primaries));
    // The padding right of the picture, and below it at offset 80. With 1080 lines in 1088 rows,
    // the latter is 8.
    record_put<uint32_t>(p, 72, static_cast<uint32_t>(pitch - width));
    record_put<uint32_t>(p, 80, static_cast<uint32_t>(rows - height));
    return 0;
}

// The checks decode and flush share; on success `d` is the decoder.
int32_t check_call(const void* control, const void* frame_buffer, const void* picture,
                   decoder*& d) {
    // The order matters: the size checks read the records, and the handle lookup reads the control
    // record.
    if (control == nullptr || frame_buffer == nullptr || picture == nullptr) {
        return kNull;
    }
    if (!sized(control, kControlSize) || !sized(frame_buffer, kFrameBufferSize) ||
        !sized(picture, kPictureSize)) {
        return kBadSize;
    }
    d = handle_of(control);
    if (d == nullptr) {
        return kNoDecoder;
    }
    if (record_field<uint64_t>(frame_buffer, 8) == 0) {
        return kNoBuffer;
    }
    return 0;
}

int32_t GUEST_ABI videodec_query(const void* config, void* resource) {
    if (config == nullptr || resource == nullptr) {
        return kNull;
    }
    if (!sized(config, kConfigSize) || !sized(resource, kResourceSize)) {
        return kBadSize;
    }
    const uint32_t level = record_field<uint32_t>(config, 16);
    int64_t width = record_field<int32_t>(config, 20);
    int64_t height = record_field<int32_t>(config, 24);
    // If either dimension is missing, both are replaced by a default picked from the level.
    if (width <= 0 || height <= 0) {
        width = level < 150 ? 1920 : 3840;
        height = level < 150 ? 1080 : 2160;
    }
    const int32_t refs = record_field<int32_t>(config, 28);
    // Two frames beyond the reference count, so 4 references give 6; a count of zero or less gives
    // 10.
    const uint64_t frames = refs <= 0 ? 10 : static_cast<uint64_t>(refs) + 2;
    // NV12 takes one and a half bytes per pixel. For 1920x1080 this is 2048 * 1088 * 3 / 2 + 16384
    // = 3358720 bytes, and ten such frames plus 8 MiB make 41975808.
    const uint64_t frame_size = align(width, 256) * align(height, 16) * 3 / 2 + 16 * 1024;
    record_put<uint64_t>(resource, 8, 0x1000000);
    record_put<uint64_t>(resource, 16, 0);
    record_put<uint64_t>(resource, 24, frames * frame_size + 8 * 1024 * 1024);
    record_put<uint64_t>(resource, 32, 0);
    record_put<uint64_t>(resource, 40, frame_size);
    record_put<uint32_t>(resource, 48, 256);
    return 0;
}

int32_t GUEST_ABI videodec_create(const void* config, const void* resource, void* control) {
    if (config == nullptr || resource == nullptr || control == nullptr) {
        return kNull;
    }
    if (!sized(config, kConfigSize) || !sized(resource, kResourceSize) ||
        !sized(control, kControlSize)) {
        return kBadSize;
    }
    // Nothing from the config or resource record is passed on: the decoder learns the picture size
    // from the stream.
    decoder* d = create();
    if (d == nullptr) {
        return kFailed;
    }
    {
        std::lock_guard guard(live_lock);
        // Registered before the handle is written, so the guest cannot hold a handle that lookups
        // would refuse.
        live.insert(d);
    }
    record_put<uint64_t>(control, 0, kControlSize);
    record_put<uint64_t>(control, 8, reinterpret_cast<uint64_t>(d));
    record_put<uint64_t>(control, 16, 1);
    return 0;
}

int32_t GUEST_ABI videodec_decode(const void* control, const void* input, const void* frame_buffer,
                                  void* picture) {
    if (input == nullptr) {
        return kNull;
    }
    decoder* d = nullptr;
    if (const int32_t r = check_call(control, frame_buffer, picture, d); r != 0) {
        return r;
    }
    // Cleared before the remaining checks, so a call that fails from here on does not leave an
    // earlier picture's flag standing.
    record_put<uint32_t>(picture, 8, 0);
    const uint64_t address = record_field<uint64_t>(input, 8);
    const uint64_t size = record_field<uint64_t>(input, 16);
    if (address == 0) {
        return kNoInput;
    }
    // The upper bound is the largest value the packet's int size can hold.
    if (size < 1 || size > 0x7FFFFFFF) {
        return kBadInputSize;
    }
    AVPacket* pkt = d->packet;
    // The packet borrows the guest's bytes without a buffer reference, so FFmpeg makes its own
    // copy of what it keeps.
    pkt->data = reinterpret_cast<uint8_t*>(address);
    pkt->size = static_cast<int>(size);
    pkt->pts = record_field<int64_t>(input, 24);
    pkt->dts = record_field<int64_t>(input, 32);
    // Must be set before the send, which is when FFmpeg ties it to this access unit.
    d->context->reordered_opaque = record_field<int64_t>(input, 40);
    int sent = avcodec_send_packet(d->context, pkt);
    if (sent == AVERROR_EOF) {
        // Drained by a flush: start over with this access unit.
        avcodec_flush_buffers(d->context);
        sent = avcodec_send_packet(d->context, pkt);
    }
    // Drops the borrowed pointer, so the reused packet does not refer to guest memory after the
    // call.
    pkt->data = nullptr;
    pkt->size = 0;
    if (sent < 0) {
        return kFailed;
    }
    // With reordered streams the picture may belong to an earlier access unit, or there may be
    // none yet.
    return receive(*d, frame_buffer, picture);
}

int32_t GUEST_ABI videodec_flush(const void* control, const void* frame_buffer, void* picture) {
    decoder* d = nullptr;
    if (const int32_t r = check_call(control, frame_buffer, picture, d); r != 0) {
        return r;
    }
    record_put<uint32_t>(picture, 8, 0);
    // A null packet puts the decoder into draining. The guest repeats the call, getting one
    // picture at a time, until offset 8 stays 0. End of file from the send means draining had
    // already begun, so it is not an error.
    const int sent = avcodec_send_packet(d->context, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        return kFailed;
    }
    return receive(*d, frame_buffer, picture);
}

int32_t GUEST_ABI videodec_reset(const void* control) {
    if (control == nullptr) {
        return kNull;
    }
    decoder* d = handle_of(control);
    if (d == nullptr) {
        return kNoDecoder;
    }
    // Discards buffered pictures and references and ends draining, while the decoder and its
    // handle stay usable.
    avcodec_flush_buffers(d->context);
    return 0;
}

int32_t GUEST_ABI videodec_delete(void* control) {
    if (control == nullptr) {
        return kNull;
    }
    decoder* d = handle_of(control);
    if (d == nullptr) {
        return kNoDecoder;
    }
    {
        std::lock_guard guard(live_lock);
        // Removed before destroy, so a later lookup cannot return freed memory.
        live.erase(d);
    }
    destroy(d);
    // Null is not in the set, so using this control record again gives kNoDecoder.
    record_put<uint64_t>(control, 8, 0);
    return 0;
}

} // namespace

const runtime_export runtime_videodec_exports[] = {
    {"sceVideodecQueryResourceInfo", runtime_export_fn(videodec_query)},
    {"sceVideodecCreateDecoder", runtime_export_fn(videodec_create)},
    {"sceVideodecDecode", runtime_export_fn(videodec_decode)},
    {"sceVideodecFlush", runtime_export_fn(videodec_flush)},
    {"sceVideodecReset", runtime_export_fn(videodec_reset)},
    {"sceVideodecDeleteDecoder", runtime_export_fn(videodec_delete)},
};
// Derived from the table, so a new entry needs no second change.
const std::size_t runtime_videodec_export_count = std::size(runtime_videodec_exports);

void* runtime_videodec_resolve(const char* import_name) {
    return runtime_lookup(runtime_videodec_exports, runtime_videodec_export_count, import_name);
}
