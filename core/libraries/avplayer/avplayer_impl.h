/*
 * Declares the object a guest handle points to. It holds two init records, one with the game's
 * callbacks and one with host trampolines, and a state machine built on the second. The public
 * methods forward to that state, while the private static ones receive the callbacks coming back.
 */
#pragma once
// The player object behind a guest handle: it rewires the game's allocator
// and file callbacks through host trampolines and forwards every entry to
// its state machine.
#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);

    void Close();
    s32 PostInit(const AvPlayerPostInitData& data);
    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 stream_index);
    s32 Start();
    s32 Pause();
    s32 Resume();
    s32 Stop();
    s32 SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool IsActive();
    u64 CurrentTime();
    s32 SetLooping(bool is_looping);

    // Null after Close. The player keeps ownership.
    AvPlayerState* State() { return state.get(); }
    const AvPlayerInitData& HostInitData() const { return init_data; }

private:
    // Static, so that they fit the plain function pointers in the init record; the first argument
    // carries the player instead of a this pointer.
    static void* GUEST_ABI Allocate(void* handle, u32 alignment, u32 size);
    static void GUEST_ABI Deallocate(void* handle, void* memory);
    static void* GUEST_ABI AllocateTexture(void* handle, u32 alignment, u32 size);
    static void GUEST_ABI DeallocateTexture(void* handle, void* memory);
    static s32 GUEST_ABI OpenFile(void* handle, const char* filename);
    static s32 GUEST_ABI CloseFile(void* handle);
    static s32 GUEST_ABI ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 GUEST_ABI SizeFile(void* handle);

    // What the state sees: trampolines in place of the allocator and file functions, everything
    // else as the game gave it.
    AvPlayerInitData init_data{};
    // The game's own record, read by the trampolines on every call and therefore left unchanged.
    AvPlayerInitData init_data_original{};
    std::mutex file_io_mutex;
    // Declared last and so destroyed first: whatever it frees or closes through the trampolines on
    // its way out still finds the original record and the mutex alive.
    std::unique_ptr<AvPlayerState> state;
};

} // namespace Libraries::AvPlayer
