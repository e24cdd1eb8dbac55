/*
 * Serves FFmpeg's reads and seeks from the game's file callbacks. Init opens the file, notes its
 * size and builds an AVIOContext whose opaque pointer is this object; from then on FFmpeg calls
 * ReadPacket and Seek, which share one position. The game's read callback takes an absolute
 * offset, so a seek only changes that number. The object must stay at its address and outlive
 * whatever uses the context.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {
constexpr int kTransferSize = 4096;
}

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& replacement)
    : file_replacement(replacement) {
}

// avio_context_free leaves the I/O buffer alone, so it is freed first, through the context's own
// pointer because FFmpeg may have replaced the one passed in. The game's file is closed only if
// open succeeded.
AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (avio_context != nullptr) {
        av_freep(&avio_context->buffer);
        avio_context_free(&avio_context);
    }
    if (file_replacement.close != nullptr && fd >= 0) {
        file_replacement.close(file_replacement.object);
    }
}

// Calls open and size unchecked, so both must be set. After a later failure fd stays valid, and
// the destructor closes the file.
bool AvPlayerFileStreamer::Init(const char* path) {
    fd = file_replacement.open(file_replacement.object, path);
    if (fd < 0) {
        return false;
    }
    file_size = file_replacement.size(file_replacement.object);
    auto* buffer = static_cast<u8*>(av_malloc(kTransferSize));
    if (buffer == nullptr) {
        return false;
    }
    // The 0 makes the context read-only, hence no write callback. On success the buffer belongs to
    // the context; on failure it is still ours to free.
    avio_context = avio_alloc_context(buffer, kTransferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (avio_context == nullptr) {
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    position = 0;
    // FFmpeg's buffer goes too, so that its idea of the file position and
    // ours agree; otherwise its next read would carry on from where it was
    // while the callbacks read from the start.
    if (avio_context != nullptr) {
        avio_flush(avio_context);
        avio_context->pos = 0;
        avio_context->eof_reached = 0;
    }
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position >= self->file_size || size <= 0) {
        return AVERROR_EOF;
    }
    // Cuts the request at the end of the file. With a size of 10000 and position 8192, a 4096-byte
    // request becomes 1808; the next call finds position 10000 and reports the end.
    const u64 count = std::min<u64>(static_cast<u64>(size), self->file_size - self->position);
    const s32 result = self->file_replacement.read_offset(self->file_replacement.object, buffer,
                                                          self->position, static_cast<u32>(count));
    if (result == 0) {
        return AVERROR_EOF;
    }
    // An error moves nothing; a count beyond what was asked is not believed.
    if (result < 0) {
        return result;
    }
    const u64 read = std::min<u64>(static_cast<u64>(result), count);
    self->position += read;
    return static_cast<int>(read);
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    // FFmpeg asks for the size through the seek callback; answering must not move the position.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->file_size);
    }
    s64 base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<s64>(self->position);
        break;
    case SEEK_END:
        base = static_cast<s64>(self->file_size);
        break;
    default:
        return -1;
    }
    const s64 size = static_cast<s64>(self->file_size);
    // Saturating: a huge offset clamps instead of wrapping.
    s64 target;
    if (__builtin_add_overflow(base, offset, &target)) {
        target = offset < 0 ? 0 : size;
    }
    // The target is kept within the file: for 1000 bytes, SEEK_END with -200 gives 800, while
    // SEEK_CUR with +500 from 900 gives 1000, not 1400.
    self->position = static_cast<u64>(std::clamp<s64>(target, 0, size));
    return static_cast<s64>(self->position);
}

} // namespace Libraries::AvPlayer
