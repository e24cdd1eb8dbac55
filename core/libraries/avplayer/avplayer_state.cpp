/*
 * Takes one media source through its playback states and reports the changes to the game through a
 * callback. Game calls and the controller thread share the source under source_mutex, the state
 * pair under state_mutex, and the event queue. Adding a source initialises it and queues an event;
 * the controller thread then finds the streams, moves to Ready and sends StateReady, which either
 * reaches the game or makes the player pick streams and start by itself. Between events the same
 * thread polls for buffering and for the end of playback. Events go out with source_mutex
 * released, because a handler may call back into the player.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// Indexed by the numeric value of AvState, so the order must follow the enum: index 12 is
// "Buffering" because AvState::Buffering is 12.
constexpr std::array<std::string_view, 15> kStateNames{
    "Unknown", "Initial", "AddingSource", "Ready", "Play",      "Stop",     "EndOfFile", "Pause",
    "C0x08",   "Jump",    "TrickMode",    "C0x0B", "Buffering", "Starting", "Error"};

// One row per guarded target: the states it is refused from.
struct Refusal {
    AvState target;
    std::array<AvState, 5> from;
    // Shorter rows are padded with zero, which is AvState::Unknown; count keeps that padding from
    // being read as a refusal from Unknown.
    std::size_t count;
};
// A target with no row, such as Ready, is accepted from every state.
constexpr Refusal kRefusals[]{
    {AvState::Play, {AvState::Stop, AvState::EndOfFile, AvState::Error}, 3},
    {AvState::Pause, {AvState::Stop, AvState::EndOfFile, AvState::Starting, AvState::Error}, 4},
    {AvState::Jump,
     {AvState::Stop, AvState::EndOfFile, AvState::TrickMode, AvState::Starting, AvState::Error},
     5},
    {AvState::TrickMode,
     {AvState::Stop, AvState::EndOfFile, AvState::Jump, AvState::Starting, AvState::Error},
     5},
    {AvState::Buffering,
     {AvState::Stop, AvState::EndOfFile, AvState::Pause, AvState::Starting, AvState::Error},
     5},
};

// The event a change to state sends, if any.
std::optional<AvPlayerEvents> ChangeEvent(AvState state) {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        return std::nullopt;
    }
}

bool LanguageMatches(const char* code, const char* language) {
    // An empty language matches nothing. At most four bytes of code are measured, so a full field
    // needs no terminator, and the lengths must agree: "en" matches "en" but not "eng".
    const std::size_t length = std::strlen(language);
    return length != 0 && strnlen(code, 4) == length && std::memcmp(code, language, length) == 0;
}

} // namespace

std::string_view StateName(AvState state) {
    const auto index = static_cast<u32>(state);
    return index < kStateNames.size() ? kStateNames[index] : "";
}

std::string_view EventName(s32 event) {
    switch (static_cast<AvPlayerEvents>(event)) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return "";
}

bool TransitionAllowed(AvState current, AvState target) {
    // Values above Error (14) are let through without consulting the table.
    if (static_cast<u32>(current) > static_cast<u32>(AvState::Error)) {
        return true;
    }
    for (const Refusal& row : kRefusals) {
        if (row.target == target) {
            for (std::size_t i = 0; i < row.count; ++i) {
                if (row.from[i] == current) {
                    return false;
                }
            }
        }
    }
    return true;
}

AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data_)
    : init_data(init_data_), event_replacement(init_data_.event_replacement) {
    // A guest with no callback could not react to StateReady, so the player then starts itself, as
    // it does when auto_start is set. Either way init_data ends up holding one of this class's own
    // callbacks, while the guest's stays in event_replacement.
    if (event_replacement.callback == nullptr || init_data.auto_start) {
        auto_start = true;
        init_data.event_replacement = {this, &AutoPlayEventCallback};
    } else {
        init_data.event_replacement = {this, &DefaultEventCallback};
    }
    if (init_data.default_language != nullptr) {
        // Four bytes go into a zeroed array of five, so the last byte stays zero and the result is
        // always terminated.
        std::memcpy(default_language, init_data.default_language, 4);
    }
    SetStateDirect(AvState::Initial);
    // Started last, since the thread uses the state, the queue and the callbacks as soon as it
    // runs.
    controller_thread.Run([this](std::stop_token stop) { AvControllerThread(stop); });
}

AvPlayerState::~AvPlayerState() {
    {
        // The controller thread is still running here; whatever it does next tests up_source under
        // this mutex and finds null. The lock must be gone before Join, because the thread may be
        // waiting for it and could then never finish.
        std::unique_lock guard(source_mutex);
        up_source.reset();
    }
    controller_thread.RequestStop();
    controller_thread.Join();
    event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) {
    post_init_data = data;
}

u32 AvPlayerState::SourceVideoBufferCount() {
    std::shared_lock guard(source_mutex);
    return up_source ? up_source->VideoBufferCount() : 0;
}

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(kLogClass, "File path is empty.");
        return false;
    }
    {
        // Exclusive from the test to the assignment, so two callers cannot both install a source.
        std::unique_lock guard(source_mutex);
        if (up_source) {
            LOG_ERROR(kLogClass, "Only one source is supported.");
            return false;
        }
        // Held in a local until Init succeeds, so a failed attempt leaves up_source empty and a
        // later call can try again.
        auto source = std::make_unique<AvPlayerSource>(*this);
        // A string_view need not be null-terminated, so the path is copied to get a C string.
        const std::string text{path};
        if (!source->Init(init_data, text.c_str())) {
            SetStateDirect(AvState::Error);
            return false;
        }
        up_source = std::move(source);
    }
    // The state is set before the event is queued. The other way round, the controller thread
    // could reach Ready first and have it overwritten with AddingSource.
    SetStateDirect(AvState::AddingSource);
    event_queue.Push(AvPlayerEvent{AvEventType::AddSource, 0});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock guard(source_mutex);
    if (!up_source) {
        LOG_ERROR(kLogClass, "Could not get stream count. No source.");
        return -1;
    }
    return static_cast<s32>(up_source->GetStreamCount());
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock guard(source_mutex);
    if (!up_source) {
        LOG_ERROR(kLogClass, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return up_source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    std::shared_lock guard(source_mutex);
    return up_source && up_source->EnableStream(stream_index);
}

bool AvPlayerState::StopLocked(Pending& pending) {
    // The caller holds source_mutex and emits pending after releasing it. When this returns false,
    // the state and pending are unchanged.
    if (!up_source || current_state == AvState::Stop) {
        return false;
    }
    if (!up_source->Stop()) {
        return false;
    }
    SetStateDirect(AvState::Stop);
    // Marks the stop as reported, so the controller thread's end-of-file check does not send
    // another StateStop for it.
    is_stop_event_sent = true;
    pending.push_back(AvPlayerEvents::StateStop);
    return true;
}

bool AvPlayerState::Start() {
    Pending pending;
    bool started = false;
    {
        std::unique_lock guard(source_mutex);
        const AvState state = current_state;
        // Ready and Stop can start at once; any other state has to be stopped first, so a restart
        // during Play queues StateStop and then StatePlay.
        if (state != AvState::Ready && state != AvState::Stop && !StopLocked(pending)) {
            LOG_ERROR(kLogClass, "Could not start playback.");
        } else {
            is_stop_event_sent = false;
            // Play is refused from Stop but accepted from Starting, so a restart goes Stop (5),
            // Starting (13), Play (4).
            SetStateDirect(AvState::Starting);
            if (up_source && up_source->Start()) {
                SetState(AvState::Play);
                pending.push_back(AvPlayerEvents::StatePlay);
                started = true;
            } else {
                LOG_ERROR(kLogClass, "Could not start playback.");
                SetStateDirect(AvState::Error);
            }
        }
    }
    // Sent after unlocking, so that the game's callback may call the player.
    EmitAll(pending);
    return started;
}

bool AvPlayerState::Stop() {
    Pending pending;
    bool stopped;
    {
        std::shared_lock guard(source_mutex);
        stopped = StopLocked(pending);
    }
    EmitAll(pending);
    return stopped;
}

bool AvPlayerState::Pause() {
    Pending pending;
    bool paused = false;
    {
        std::shared_lock guard(source_mutex);
        const AvState state = current_state;
        // Pausing at the end of the file counts as success, with no state change and no event.
        if (state == AvState::EndOfFile) {
            return true;
        }
        if (!up_source || state == AvState::Pause || state == AvState::Ready ||
            state == AvState::Initial || state == AvState::Unknown ||
            state == AvState::AddingSource) {
            LOG_ERROR(kLogClass, "Could not pause playback.");
            return false;
        }
        // The transition is checked before the source is paused, so that a
        // refused pause leaves the source playing.
        if (!TransitionAllowed(state, AvState::Pause)) {
            LOG_ERROR(kLogClass, "Invalid state transition: {} -> {}", StateName(state),
                      StateName(AvState::Pause));
            return false;
        }
        up_source->Pause();
        // SetState checks again because OnEOF and OnError can change the state without holding
        // source_mutex. The event is queued only if the change took effect.
        paused = SetState(AvState::Pause);
        if (paused) {
            pending.push_back(AvPlayerEvents::StatePause);
        }
    }
    EmitAll(pending);
    return paused;
}

bool AvPlayerState::Resume() {
    Pending pending;
    {
        std::shared_lock guard(source_mutex);
        if (!up_source || current_state != AvState::Pause) {
            LOG_ERROR(kLogClass, "Could not resume playback.");
            return false;
        }
        up_source->Resume();
        // Entering Pause recorded the state before it, so a pause during Play leads back to Play
        // and queues StatePlay. It is read first because SetState overwrites previous_state.
        const AvState previous = previous_state;
        SetState(previous);
        if (const auto event = ChangeEvent(previous)) {
            pending.push_back(*event);
        }
    }
    EmitAll(pending);
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode mode) {
    sync_mode = mode;
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& info) {
    std::shared_lock guard(source_mutex);
    // No source reads as no data. The shared lock lets audio and video be fetched at the same time
    // while keeping the source from being replaced during the call.
    return up_source && up_source->GetAudioData(info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& info) {
    std::shared_lock guard(source_mutex);
    return up_source && up_source->GetVideoData(info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::shared_lock guard(source_mutex);
    return up_source && up_source->GetVideoData(info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock guard(source_mutex);
    const AvState state = current_state;
    // Stop and Error answer false whatever the source says; at EndOfFile the source still decides,
    // so the player can stay active after OnEOF.
    if (!up_source || state == AvState::Stop || state == AvState::Error) {
        return false;
    }
    return up_source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock guard(source_mutex);
    if (!up_source) {
        LOG_ERROR(kLogClass, "Could not get current time. No source.");
        return 0;
    }
    return up_source->CurrentTime();
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock guard(source_mutex);
    if (!up_source) {
        LOG_ERROR(kLogClass, "Could not set loop flag. No source.");
        return false;
    }
    up_source->SetLooping(is_looping);
    return true;
}

void AvPlayerState::OnWarning(u32 id) {
    // Queued rather than sent from here, so the game's callback runs later, from the controller
    // thread.
    event_queue.Push(AvPlayerEvent{AvEventType::WarningId, id});
}

void AvPlayerState::OnError() {
    SetStateDirect(AvState::Error);
}

void AvPlayerState::OnEOF() {
    // A source that failed stays failed: its queues never drain, so an end of
    // file over the error would report playback that never ends.
    std::lock_guard guard(state_mutex);
    if (current_state == AvState::Error) {
        return;
    }
    // Written in place because SetStateDirect would lock state_mutex again, and std::mutex is not
    // recursive. Holding it from the test to the write keeps an error from slipping in between.
    previous_state = current_state.load();
    current_state = AvState::EndOfFile;
}

void AvPlayerState::SetStateDirect(AvState state) {
    // Makes no transition check, for states that are forced, such as Error and Starting.
    std::lock_guard guard(state_mutex);
    previous_state = current_state.load();
    current_state = state;
}

bool AvPlayerState::SetState(AvState state) {
    // The check and the write share one hold of state_mutex, so the state that was checked is the
    // state that is left. A refusal changes neither current_state nor previous_state.
    std::lock_guard guard(state_mutex);
    const AvState current = current_state;
    if (!TransitionAllowed(current, state)) {
        LOG_ERROR(kLogClass, "Invalid state transition: {} -> {}", StateName(current),
                  StateName(state));
        return false;
    }
    previous_state = current;
    current_state = state;
    return true;
}

void AvPlayerState::EmitEvent(AvPlayerEvents event_id, void* event_data) {
    LOG_INFO(kLogClass, "Sending event to the game: id = {}",
             EventName(static_cast<s32>(event_id)));
    // The constructor always installs one of this class's callbacks here, so the pointer needs no
    // null test.
    init_data.event_replacement.callback(init_data.event_replacement.object,
                                         static_cast<s32>(event_id), 0, event_data);
}

void AvPlayerState::EmitAll(const Pending& pending) {
    for (const AvPlayerEvents event : pending) {
        EmitEvent(event);
    }
}

void AvPlayerState::DefaultEventCallback(void* handle, s32 event_id, s32, void* event_data) {
    auto* self = static_cast<AvPlayerState*>(handle);
    const AvPlayerEventReplacement& guest = self->event_replacement;
    if (guest.callback != nullptr) {
        guest.callback(guest.object, event_id, 0, event_data);
    }
}

void AvPlayerState::AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id,
                                          void* event_data) {
    auto* self = static_cast<AvPlayerState*>(handle);
    // StateReady is consumed here and does not reach the guest when the player starts itself;
    // other events are forwarded.
    if (event_id != static_cast<s32>(AvPlayerEvents::StateReady)) {
        DefaultEventCallback(handle, event_id, source_id, event_data);
        return;
    }
    self->AutoPlay();
}

// Enables the first stream of each type, or the last one in the default
// language, then starts.
void AvPlayerState::AutoPlay() {
    const s32 count = GetStreamCount();
    // Covers both -1, for no source, and a source with zero streams.
    if (count <= 0) {
        Stop();
        return;
    }
    std::array<std::optional<u32>, 3> chosen{};
    for (u32 i = 0; i < static_cast<u32>(count); ++i) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(i, info)) {
            Stop();
            return;
        }
        const auto type = static_cast<u32>(info.type);
        // The type is the index into the three slots of chosen, so larger values are skipped.
        if (type > 2) {
            continue;
        }
        const char* code = info.type == AvPlayerStreamType::TimedText
                               ? info.details.subs.language_code
                               : info.details.video.language_code;
        // With streams 1 "en", 2 "fr" and 3 "de" of one type and the default "fr", the slot takes
        // 1, then 2, and keeps 2.
        if (!chosen[type] || LanguageMatches(code, default_language)) {
            chosen[type] = i;
        }
    }
    for (const std::optional<u32>& index : chosen) {
        if (index) {
            EnableStream(*index);
        }
    }
    // Start locks source_mutex exclusively, so this must run with that mutex free.
    Start();
}

void AvPlayerState::ProcessEvent() {
    std::lock_guard guard(event_handler_mutex);
    std::optional<AvPlayerEvent> event = event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->event) {
    case AvEventType::WarningId: {
        // The callback receives a pointer to this local, which is valid only until EmitEvent
        // returns.
        u32 payload = event->payload;
        EmitEvent(AvPlayerEvents::WarningId, &payload);
        break;
    }
    case AvEventType::AddSource: {
        bool found = false;
        {
            // This scope ends before StateReady is sent, since its handler may lock the same mutex
            // through AutoPlay.
            std::unique_lock source_guard(source_mutex);
            found = up_source && up_source->FindStreams();
        }
        if (found) {
            // Set before the event, so a Start made from the callback finds Ready and has nothing
            // to stop first.
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // This only queues the warning; it goes out on a later pass, after the state has
            // become Error.
            OnWarning(static_cast<u32>(kErrorNotSupported));
            SetStateDirect(AvState::Error);
        }
        break;
    }
    }
}

std::optional<bool> AvPlayerState::OnBufferingCheckEvent(u32 num_frames) {
    std::shared_lock guard(source_mutex);
    if (!up_source) {
        return std::nullopt;
    }
    return up_source->HasFrames(num_frames);
}

void AvPlayerState::UpdateBufferingState() {
    const AvState state = current_state;
    if (state == AvState::EndOfFile) {
        UpdateEndOfFileState();
    } else if (state == AvState::Buffering) {
        // Buffering starts when the check for 0 frames fails and ends when the check for 10
        // succeeds; the gap keeps the state from flipping on every frame. Without a source, the
        // fallback values leave the state as it is.
        if (OnBufferingCheckEvent(10).value_or(false)) {
            // Play to Buffering records Play (4), which is not above TrickMode (10), so the target
            // is Play. Higher values are returned to as they stand.
            const AvState previous = previous_state;
            const AvState target = static_cast<u32>(previous) > static_cast<u32>(AvState::TrickMode)
                                       ? previous
                                       : AvState::Play;
            SetState(target);
            if (const auto event = ChangeEvent(target)) {
                EmitEvent(*event);
            }
        }
    } else if (state == AvState::Play) {
        if (!OnBufferingCheckEvent(0).value_or(true)) {
            SetState(AvState::Buffering);
            EmitEvent(AvPlayerEvents::StateBuffering);
        }
    }
}

void AvPlayerState::UpdateEndOfFileState() {
    {
        std::shared_lock guard(source_mutex);
        // OnEOF alone does not end playback; the stop is reported once the source is no longer
        // active.
        if (!up_source || up_source->IsActive()) {
            return;
        }
        // The exchange sets the flag and reads its old value in one step, so repeated polling at
        // the end of the file sends StateStop once. Start clears the flag for the next run.
        if (is_stop_event_sent.exchange(true)) {
            return;
        }
    }
    EmitEvent(AvPlayerEvents::StateStop);
}

void AvPlayerState::AvControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Corvane:AvController");
    while (!stop.stop_requested()) {
        // Queued events are handled back to back; the sleep and the buffering check wait until the
        // queue is empty.
        if (event_queue.Size() != 0) {
            ProcessEvent();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        UpdateBufferingState();
    }
}

} // namespace Libraries::AvPlayer
