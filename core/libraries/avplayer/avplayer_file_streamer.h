/*
 * Declares the byte source a container is read from, and its implementation over the game's
 * callbacks. Init must succeed before GetContext yields a context.
 */
#pragma once
// Reads a container through the game's own file callbacks, as an FFmpeg
// custom I/O context.
#include "core/libraries/avplayer/avplayer.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    // Virtual so that deletion through the interface still frees the context and closes the file.
    virtual ~IDataStreamer() = default;
    virtual bool Init(const char* path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    // Frees the context, so the FFmpeg objects reading through it must be closed first.
    ~AvPlayerFileStreamer() override;

    bool Init(const char* path) override;
    void Reset() override;
    AVIOContext* GetContext() override { return avio_context; }

    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

    // The offset of the next callback read, which can be ahead of what FFmpeg has consumed from
    // its buffer.
    u64 Position() const { return position; }

private:
    AvPlayerFileReplacement file_replacement;
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    AVIOContext* avio_context = nullptr;
};

} // namespace Libraries::AvPlayer
