/*
 * Puts the player between the game's callbacks and the state machine. The constructor keeps the
 * game's init record and gives the state a copy whose allocator and file functions are the static
 * trampolines here, with this object as their context. Calls from the game go down through the
 * forwarding methods; allocations and file reads come back up through the trampolines to the
 * original callbacks. Once Close has dropped the state, the forwarders that need it report
 * failure, false or 0.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include <exception>

#include "common/log.h"

namespace Libraries::AvPlayer {

namespace {
// Undoes the object pointer set in the constructor: every trampoline receives the AvPlayer itself,
// not the game's object.
AvPlayer& Self(void* handle) {
    return *static_cast<AvPlayer*>(handle);
}
} // namespace

AvPlayer::AvPlayer(const AvPlayerInitData& data) : init_data(data), init_data_original(data) {
    // Stores this in the record, so the player must stay at one address for as long as the state
    // uses it.
    init_data.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture,
                                    &DeallocateTexture};
    const AvPlayerFileReplacement& file = data.file_replacement;
    // All or nothing. With one of the four missing the record is cleared, and the null open
    // function is what later makes the source translate the path and open a host file.
    if (file.open != nullptr && file.close != nullptr && file.read_offset != nullptr &&
        file.size != nullptr) {
        init_data.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        init_data.file_replacement = {};
    }
    // Last, because the state is built from the rewired record, not from the game's.
    state = std::make_unique<AvPlayerState>(init_data);
}

// Destroys the state machine but not this object, so a later call on the handle meets a null state
// and gets its failure value.
void AvPlayer::Close() {
    state.reset();
}

void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    // The context passed on is the game's own object from the original record; the handle received
    // here means nothing to the game.
    const AvPlayerMemAllocator& m = Self(handle).init_data_original.memory_replacement;
    return m.allocate(m.object, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* memory) {
    const AvPlayerMemAllocator& m = Self(handle).init_data_original.memory_replacement;
    m.deallocate(m.object, memory);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& m = Self(handle).init_data_original.memory_replacement;
    return m.allocate_texture(m.object, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* memory) {
    const AvPlayerMemAllocator& m = Self(handle).init_data_original.memory_replacement;
    m.deallocate_texture(m.object, memory);
}

s32 AvPlayer::OpenFile(void* handle, const char* filename) {
    AvPlayer& self = Self(handle);
    // One mutex covers open, close, read and size, so the game's file callbacks do not overlap for
    // this player. It is held for the whole guest call and covers single calls, not a sequence of
    // them.
    std::lock_guard guard(self.file_io_mutex);
    const AvPlayerFileReplacement& f = self.init_data_original.file_replacement;
    return f.open(f.object, filename);
}

s32 AvPlayer::CloseFile(void* handle) {
    AvPlayer& self = Self(handle);
    std::lock_guard guard(self.file_io_mutex);
    const AvPlayerFileReplacement& f = self.init_data_original.file_replacement;
    return f.close(f.object);
}

s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    AvPlayer& self = Self(handle);
    std::lock_guard guard(self.file_io_mutex);
    const AvPlayerFileReplacement& f = self.init_data_original.file_replacement;
    return f.read_offset(f.object, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    AvPlayer& self = Self(handle);
    std::lock_guard guard(self.file_io_mutex);
    const AvPlayerFileReplacement& f = self.init_data_original.file_replacement;
    return f.size(f.object);
}

namespace {
// Folds every false into one code, so a closed player and a refused operation look the same to the
// game.
s32 Code(bool ok) {
    return ok ? 0 : kErrorOperationFailed;
}
} // namespace

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    if (state) {
        state->PostInit(data);
    }
    return 0;
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    // An unnamed type is resolved first, so that a streaming playlist added without a type is
    // refused just like one declared as Hls. This refusal comes before the state check and applies
    // to a closed player too.
    if (source_type == AvPlayerSourceType::Unknown) {
        source_type = GetSourceType(path);
    }
    if (source_type == AvPlayerSourceType::Hls) {
        LOG_ERROR(kLogClass, "HTTP Live Streaming is not implemented");
        return kErrorNotSupported;
    }
    if (!state) {
        return kErrorOperationFailed;
    }
    return Code(state->AddSource(path, GetSourceType(path)));
}

s32 AvPlayer::GetStreamCount() {
    if (!state) {
        return kErrorOperationFailed;
    }
    const s32 count = state->GetStreamCount();
    // Negative values are reserved for errors, so whatever negative count the state returns
    // becomes the one known code.
    return count < 0 ? kErrorOperationFailed : count;
}

s32 AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    return Code(state && state->GetStreamInfo(stream_index, info));
}

s32 AvPlayer::EnableStream(u32 stream_index) {
    return Code(state && state->EnableStream(stream_index));
}

s32 AvPlayer::Start() {
    return Code(state && state->Start());
}

s32 AvPlayer::Pause() {
    return Code(state && state->Pause());
}

s32 AvPlayer::Resume() {
    return Code(state && state->Resume());
}

s32 AvPlayer::Stop() {
    if (!state) {
        return kErrorOperationFailed;
    }
    // Stopping can throw; a std::exception ends here as an ordinary failure code instead of
    // travelling on into the caller. Other exception types are not caught.
    try {
        return Code(state->Stop());
    } catch (const std::exception& e) {
        LOG_ERROR(kLogClass, "Stop failed: {}", e.what());
        return kErrorOperationFailed;
    }
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    if (!state) {
        return kErrorOperationFailed;
    }
    state->SetAvSyncMode(sync_mode);
    return 0;
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& info) {
    return state && state->GetAudioData(info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& info) {
    return state && state->GetVideoData(info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& info) {
    return state && state->GetVideoData(info);
}

bool AvPlayer::IsActive() {
    return state && state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    // 0 stands both for a closed player and for playback that has not begun.
    return state ? state->CurrentTime() : 0;
}

s32 AvPlayer::SetLooping(bool is_looping) {
    return Code(state && state->SetLooping(is_looping));
}

} // namespace Libraries::AvPlayer
