/*
 * Declares the states, the check on moves between them, and the player that game threads and its
 * own controller thread use together. Public calls act on the source and change the state, while
 * the callback overrides let the source report warnings, errors and the end of the file. Those
 * overrides do not take source_mutex, so the source can call them during a call that holds it.
 */
#pragma once
// The player's state machine: playback state, the one media source, the
// guest's events, and the controller thread that watches buffering and the
// end of the file.
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/thread.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

// The numbers matter: they index the name table, Error is the upper bound of the transition check,
// and leaving Buffering compares against TrickMode.
enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

std::string_view StateName(AvState state);
std::string_view EventName(s32 event);
// Whether the transition check lets current move to target.
bool TransitionAllowed(AvState current, AvState target);

class AvPlayerState : public AvPlayerStateCallback {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    ~AvPlayerState() override;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool IsActive();
    u64 CurrentTime();
    bool SetLooping(bool is_looping);

    // Read without a lock, so the state may already have changed when the caller looks at it.
    AvState CurrentState() const { return current_state.load(); }
    u32 SourceVideoBufferCount();

    // AvPlayerStateCallback
    AvPlayerAvSyncMode GetSyncMode() override { return sync_mode.load(); }
    void OnWarning(u32 id) override;
    void OnError() override;
    void OnEOF() override;

private:
    // Events that a step decides under the source lock and sends after it.
    using Pending = std::vector<AvPlayerEvents>;

    static void GUEST_ABI AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id,
                                                void* event_data);
    static void GUEST_ABI DefaultEventCallback(void* handle, s32 event_id, s32 source_id,
                                               void* event_data);

    void SetStateDirect(AvState state);
    bool SetState(AvState state);
    void EmitEvent(AvPlayerEvents event_id, void* event_data = nullptr);
    void EmitAll(const Pending& pending);
    void AutoPlay();
    bool StopLocked(Pending& pending);
    void ProcessEvent();
    void UpdateBufferingState();
    void UpdateEndOfFileState();
    std::optional<bool> OnBufferingCheckEvent(u32 num_frames);
    void AvControllerThread(std::stop_token stop);

    std::unique_ptr<AvPlayerSource> up_source;
    // A copy whose event callback is replaced by one of the two static ones below the public part;
    // the guest's own is in event_replacement.
    AvPlayerInitData init_data{};
    AvPlayerPostInitData post_init_data{};
    AvPlayerEventReplacement event_replacement{};
    bool auto_start = false;
    char default_language[5]{};
    std::atomic<AvPlayerAvSyncMode> sync_mode{AvPlayerAvSyncMode::Default};

    std::atomic<AvState> current_state{AvState::Unknown};
    // The state before the latest change; Resume and the end of buffering use it to find where to
    // return.
    std::atomic<AvState> previous_state{AvState::Unknown};
    std::atomic<bool> is_stop_event_sent{false};

    // Guards up_source: exclusive to install, start, search or drop it, shared for other calls.
    // Where both are held, it is taken before state_mutex.
    std::shared_mutex source_mutex;
    // Keeps current_state and previous_state changing as a pair, though each is atomic by itself.
    std::mutex state_mutex;
    std::mutex event_handler_mutex;
    // Members are destroyed in reverse order, so event_queue goes before this thread object; the
    // destructor body therefore has to join the thread first.
    Kernel::Thread controller_thread;
    AvPlayerQueue<AvPlayerEvent> event_queue;
};

} // namespace Libraries::AvPlayer
