// User, system, network and online services of an offline console: one
// user, logged in; no network; the online user signed out. Every answer is
// the one that lets the game go on.
#include "runtime/services/services.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <arpa/inet.h>

#include "runtime/compat.h"
#include "common/guest_abi.h"
#include "runtime/services/services_internal.h"
#include "runtime/switches.h"
#include "runtime/text.h"

namespace {

// Results that handlers return in place of 0. The net_errno numbers further down are a separate
// set, stored beside the returned code rather than derived from it.
constexpr int32_t kUserBadArgument = runtime_error(0x80960005);
constexpr int32_t kUserNoEvent = runtime_error(0x80960007);
constexpr int32_t kUserBufferSmall = runtime_error(0x8096000A);
constexpr int32_t kSystemNullOutput = runtime_error(0x80A10003);
constexpr int32_t kSystemNoEvent = runtime_error(0x80A10004);
constexpr int32_t kNetBadFamily = runtime_error(0x80410116);
constexpr int32_t kNetUnreachable = runtime_error(0x80410133);
constexpr int32_t kNetCtlNullOutput = runtime_error(0x80412107);
constexpr int32_t kNetCtlNoInfo = runtime_error(0x80412108);
constexpr int32_t kHttpFailed = runtime_error(0x80431063);
constexpr int32_t kHttpNullOutput = runtime_error(0x80431077);
constexpr int32_t kNpNullArgument = runtime_error(0x80550003);
constexpr int32_t kNpSignedOut = runtime_error(0x80550006);
constexpr int32_t kNpIdsDiffer = runtime_error(0x80550609);
constexpr int32_t kVoiceNullOutput = runtime_error(0x8029000B);
constexpr int32_t kAudioInUnavailable = runtime_error(0x80260109);

// These are the guest's BSD error numbers, written out because the host's own macros can differ:
// Linux has 97 for EAFNOSUPPORT and 101 for ENETUNREACH.
constexpr int32_t kNetEafnosupport = 47;
constexpr int32_t kNetEnetunreach = 51;
// The address family as the guest passes it. It is only compared with the guest's argument; the
// host calls below are given the host's AF_INET.
constexpr int kFamilyInet = 2;

// constinit makes the compiler reject any initialiser that would have to run at startup, so both
// switches are ready before other static objects are built.
constinit Switches::Text user_name_switch{"TARVEX_USER_NAME"};
constinit Switches::Text language_switch{"TARVEX_LANGUAGE"};

// The system language: the switch's value, read and named once for each
// text the switch holds (the game asks often).
int32_t SystemLanguage() {
    // One lock covers the cached pointer and value together, so a thread cannot pair a new pointer
    // with an old language.
    static std::mutex lock;
    static const char* read = nullptr;
    // This 1 is not returned as it stands: the first call always passes the test below, either
    // because the text is null or because it differs from the null in read.
    static int32_t value = 1;
    const char* text = language_switch.CString();
    std::scoped_lock guard{lock};
    // The pointers are compared, not the characters. Unset text is null and would equal the
    // initial read, so null is tested by itself; with the switch unset, NumberSwitch therefore
    // runs on every call.
    if (text != read || text == nullptr) {
        read = text;
        value = static_cast<int32_t>(Host::NumberSwitch("TARVEX_LANGUAGE", text));
    }
    // The result is copied out before the guard is released, so a change by another thread cannot
    // reach the caller's value.
    return value;
}

// Guards next_id and login_delivered, and is lent out through services_lock(). net_errno stays
// outside it.
std::mutex g_lock;
// The next number to hand out. Network pools, HTTP objects, voice ports and callbacks all draw
// from this one sequence, so ids of different kinds do not coincide.
int32_t next_id = 1;
// Set once the login event has been handed to the game; only runtime_services_reset() clears it.
bool login_delivered = false;
// One shared value for all threads, as on the console; atomic so that
// concurrent failing calls are no data race.
std::atomic<int32_t> net_errno{0};
// net_errno_loc() gives out the address of the atomic as a plain int32_t pointer, which needs both
// to have the same size.
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

// The whole line goes out in one printf call, so lines from different threads are not mixed
// together.
void say(const char* text) {
    std::printf("Runtime: %s\n", text);
}

// Only logs. No state is kept, so repeated calls do no harm and the other user calls work whether
// or not this one came first.
GUEST_ABI int32_t user_initialize() {
    say("UserService initialized (user 1 logged in)");
    return 0;
}

// The handler behind the kZero names. It reads none of the arguments the game passes, so an output
// pointer among them is left unwritten.
GUEST_ABI int32_t ok_void() {
    return 0;
}

// User 1 is the one id used throughout: the login list, the login event and the name lookup all
// agree with it.
GUEST_ABI int32_t user_initial(int32_t* user) {
    if (user == nullptr) {
        return kUserBadArgument;
    }
    *user = 1;
    return 0;
}

GUEST_ABI int32_t user_list(int32_t* list) {
    if (list == nullptr) {
        return kUserBadArgument;
    }
    // The list has four slots and -1 marks an empty one. All 16 bytes are written, so the caller's
    // buffer must hold four ids.
    constexpr int32_t kIds[4] = {1, -1, -1, -1};
    std::memcpy(list, kIds, sizeof kIds);
    return 0;
}

// Only a null switch text falls back to the default; an empty string would be passed on as an
// empty name.
const char* user_name_text() {
    const char* name = user_name_switch.CString();
    return name != nullptr ? name : "Hunter";
}

// The name is copied whole or not at all. With the default "Hunter", need is 7 including the
// terminator, so a size of 6 gives kUserBufferSmall and leaves the buffer untouched.
GUEST_ABI int32_t user_name(int32_t user, char* buffer, uint64_t size) {
    if (user != 1 || buffer == nullptr) {
        return kUserBadArgument;
    }
    const char* name = user_name_text();
    const std::size_t need = std::strlen(name) + 1;
    if (need > size) {
        return kUserBufferSmall;
    }
    std::memcpy(buffer, name, need);
    return 0;
}

// The first call delivers the login of user 1 and later calls report that no event is waiting, so
// a game that drains events in a loop comes to an end.
GUEST_ABI int32_t user_event(void* event) {
    if (event == nullptr) {
        return kUserBadArgument;
    }
    {
        // The flag is tested and set under one hold of the lock; otherwise two threads could both
        // see it clear and both receive the login.
        std::lock_guard guard(g_lock);
        if (login_delivered) {
            return kUserNoEvent;
        }
        login_delivered = true;
    }
    // The event is written after the lock is released, since the record belongs to the caller. Two
    // 32-bit fields are filled, 8 bytes in all, with the user id at offset 4.
    record_put<uint32_t>(event, 0, 0);
    record_put<uint32_t>(event, 4, 1);
    return 0;
}

// Ends the process with status 21 instead of returning a made-up value. _Exit does not flush stdio
// or run exit handlers, hence the explicit flushes; stdout goes first so that earlier log lines
// come out before the STOP line.
[[noreturn]] void unsupported_param(int32_t id) {
    std::fflush(stdout);
    std::fprintf(stderr, "STOP: unsupported system parameter %d\n", id);
    std::fflush(stderr);
    std::_Exit(21);
}

// The offset is taken for the present moment and turned from seconds into minutes: 19800 becomes
// 330, and an offset west of UTC stays negative, as -12600 becomes -210.
int32_t utc_offset_minutes() {
    return static_cast<int32_t>(compat_utc_offset(std::time(nullptr)) / 60);
}

// A null output is refused before the id is looked at, so even an unknown id with a null pointer
// returns an error and does not stop the process.
GUEST_ABI int32_t system_param(int32_t id, int32_t* value) {
    if (value == nullptr) {
        return kSystemNullOutput;
    }
    switch (id) {
    case 1: {
        *value = SystemLanguage();
        break;
    }
    case 2:
    case 3:
    case 1000:
        *value = 1;
        break;
    // Worked out afresh on each call, so a change of the host's offset during play is picked up.
    case 4:
        *value = utc_offset_minutes();
        break;
    case 5:
    case 7:
        *value = 0;
        break;
    default:
        // This call does not return, so the function cannot report success with the value left
        // unset.
        unsupported_param(id);
    }
    return 0;
}

GUEST_ABI int32_t system_status(void* status) {
    if (status == nullptr) {
        return kSystemNullOutput;
    }
    // Exactly 12 bytes are cleared, so the caller's record must be at least that long.
    std::memset(status, 0, 12);
    return 0;
}

// No system event is ever queued, so the game's event loop ends at its first call.
GUEST_ABI int32_t system_event() {
    return kSystemNoEvent;
}

GUEST_ABI int32_t hide_splash() {
    say("SystemService: splash screen hidden");
    return 0;
}

GUEST_ABI int32_t launch_browser() {
    say("SystemService: web browser request ignored (offline)");
    return 0;
}

GUEST_ABI int32_t safe_area(void* info) {
    if (info == nullptr) {
        return kSystemNullOutput;
    }
    // These are the bits of the float 1.0, stored as an integer: the whole display counts as safe
    // area. Only the first 4 bytes of the record are written.
    record_put<uint32_t>(info, 0, 0x3F800000);
    return 0;
}

// The game reads, and may also write, the shared value through this address, so the object must
// stay in place for the whole run.
GUEST_ABI int32_t* net_errno_loc() {
    return reinterpret_cast<int32_t*>(&net_errno);
}

// Adapter for the kNewId names. The arguments are ignored and nothing is recorded under the
// number, which is why the matching delete calls can simply answer 0.
GUEST_ABI int32_t new_id() {
    return services_new_id();
}

// Only the low 16 bits take part. On a little-endian host 0x1234 becomes 0x3412, and swapping
// again restores it, so the same handler also serves sceNetNtohs.
GUEST_ABI uint32_t net_htons(uint32_t v) {
    return htons(static_cast<uint16_t>(v));
}

// The 32-bit swap is its own inverse too, so sceNetNtohl shares this handler.
GUEST_ABI uint32_t net_htonl(uint32_t v) {
    return htonl(v);
}

// Returns 1 for a valid dotted address and 0 for malformed text. On success 4 bytes in network
// order are written to address.
GUEST_ABI int32_t net_pton(int32_t family, const char* text, void* address) {
    if (family != kFamilyInet) {
        net_errno.store(kNetEafnosupport, std::memory_order_relaxed);
        return kNetBadFamily;
    }
    return inet_pton(AF_INET, text, address) == 1 ? 1 : 0;
}

// Returns the caller's own text buffer, or null if the address does not fit; 16 bytes hold any
// IPv4 address with its terminator.
GUEST_ABI const char* net_ntop(int32_t family, const void* address, char* text, uint32_t size) {
    if (family != kFamilyInet) {
        net_errno.store(kNetEafnosupport, std::memory_order_relaxed);
        return nullptr;
    }
    return inet_ntop(AF_INET, address, text, size);
}

// Sets both forms of the error, so a game may look at the returned code or at the value behind
// sceNetErrnoLoc.
GUEST_ABI int32_t net_unreachable() {
    net_errno.store(kNetEnetunreach, std::memory_order_relaxed);
    return kNetUnreachable;
}

GUEST_ABI int32_t netctl_state(int32_t* state) {
    if (state == nullptr) {
        return kNetCtlNullOutput;
    }
    *state = 0;
    return 0;
}

// With no connection there are no details to give, so the caller's output is left unwritten.
GUEST_ABI int32_t netctl_info() {
    return kNetCtlNoInfo;
}

// The callback and its argument are dropped, not stored, so nothing is called later; the game gets
// only an id that it can pass to the unregister call.
GUEST_ABI int32_t netctl_register(void*, void*, int32_t* id) {
    if (id == nullptr) {
        return kNetCtlNullOutput;
    }
    *id = services_new_id();
    return 0;
}

GUEST_ABI int32_t netctl_nat(void* record) {
    if (record == nullptr) {
        return kNetCtlNullOutput;
    }
    // Fields at offsets 4, 8 and 12 are written, so the record must hold 16 bytes. The first 4
    // bytes stay as the caller set them.
    record_put<uint32_t>(record, 4, 0);
    record_put<uint32_t>(record, 8, 3);
    record_put<uint32_t>(record, 12, 0);
    return 0;
}

// Templates, connections and requests can all be created, as they only take an id; the failure
// shows when the request is sent or its response is read.
GUEST_ABI int32_t http_fail() {
    return kHttpFailed;
}

// The first id, 1, gives the handle 257. The offset keeps the handle well away from null for a
// caller that treats it as a pointer.
GUEST_ABI int32_t http_epoll(int32_t, uint64_t* handle) {
    if (handle == nullptr) {
        return kHttpNullOutput;
    }
    *handle = static_cast<uint64_t>(services_new_id()) + 256;
    return 0;
}

GUEST_ABI int32_t http_wait(uint64_t, void*, int32_t, int64_t timeout_us) {
    // Sleeps for the full timeout, because nothing can arrive; returning at once would make a
    // waiting thread spin. Microseconds become nanoseconds, 500 giving 500000. The test also keeps
    // a negative timeout from turning into a huge unsigned sleep.
    if (timeout_us > 0) {
        compat_sleep_ns(static_cast<uint64_t>(timeout_us) * 1000);
    }
    // Zero is the number of events found, as after a wait that timed out.
    return 0;
}

GUEST_ABI int32_t np_state(int32_t, int32_t* state) {
    if (state == nullptr) {
        return kNpNullArgument;
    }
    *state = 1;
    return 0;
}

// Returns the error without touching any output the game passed.
GUEST_ABI int32_t np_signed_out() {
    return kNpSignedOut;
}

// The poll itself succeeds, which tells the game that the request has finished, and the signed-out
// error is the outcome of that request. Without this a game could go on polling forever. A null
// result is accepted.
GUEST_ABI int32_t np_poll(int32_t, int32_t* result) {
    if (result != nullptr) {
        *result = kNpSignedOut;
    }
    return 0;
}

GUEST_ABI int32_t np_compare(const void* first, const void* second) {
    if (first == nullptr || second == nullptr) {
        return kNpNullArgument;
    }
    // Only the first 16 bytes are compared, for both record types this handler serves. Bytes
    // behind a string terminator count too, so both names must be padded alike to match.
    return std::memcmp(first, second, 16) == 0 ? 0 : kNpIdsDiffer;
}

// The port exists only as a number; the start, stop, connect and delete calls answer 0 without
// looking it up.
GUEST_ABI int32_t voice_port(int32_t, int32_t* id) {
    if (id == nullptr) {
        return kVoiceNullOutput;
    }
    *id = services_new_id();
    return 0;
}

GUEST_ABI int32_t voice_info(int32_t, void* record) {
    if (record == nullptr) {
        return kVoiceNullOutput;
    }
    // Clears 40 bytes, so the caller's record must be at least that long.
    std::memset(record, 0, 40);
    return 0;
}

// Reports success with 0 bytes read. The data buffer is not written, so the game has to go by the
// size.
GUEST_ABI int32_t voice_read(int32_t, void*, uint32_t* size) {
    if (size != nullptr) {
        *size = 0;
    }
    return 0;
}

GUEST_ABI int32_t audio_in_open() {
    return kAudioInUnavailable;
}

// Erases the handler's type so that handlers with different signatures fit one table. The compiler
// therefore cannot check a handler against its name: a wrong pairing shows only when the game
// calls it.
template <typename F>
runtime_export row(const char* name, F f) {
    return {name, reinterpret_cast<void*>(f)};
}

// Names that share one answer, as rows.
template <std::size_t N, typename F>
std::array<runtime_export, N> rows(const char* const (&names)[N], F f) {
    // N is taken from the name list, so a name added there gets its row with no count to update.
    std::array<runtime_export, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = {names[i], reinterpret_cast<void*>(f)};
    }
    return out;
}

// Closing, aborting and polling fail like the rest, since sceNetSocket itself fails and no valid
// socket can reach them.
constexpr const char* kUnreachable[] = {"sceNetSocket",
                                        "sceNetConnect",
                                        "sceNetBind",
                                        "sceNetListen",
                                        "sceNetAccept",
                                        "sceNetSend",
                                        "sceNetSendto",
                                        "sceNetRecv",
                                        "sceNetRecvfrom",
                                        "sceNetSetsockopt",
                                        "sceNetGetsockopt",
                                        "sceNetGetsockname",
                                        "sceNetShutdown",
                                        "sceNetSocketClose",
                                        "sceNetSocketAbort",
                                        "sceNetEpollControl",
                                        "sceNetEpollWait",
                                        "sceNetEpollAbort",
                                        "sceNetResolverStartNtoa",
                                        "sceNetResolverStartAton"};

// A creation call listed here reports success, so its matching delete or unregister name needs an
// answer as well; those stand in kZero.
constexpr const char* kNewId[] = {
    // network pools, epolls and resolvers
    "sceNetPoolCreate", "sceNetEpollCreate", "sceNetResolverCreate",
    // library contexts
    "sceSslInit", "sceHttpInit", "sceNpWebApiInitialize",
    // HTTP objects
    "sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL", "sceHttpCreateRequestWithURL",
    // online-service registrations and requests
    "sceNpRegisterStateCallback", "sceNpRegisterPlusEventCallback", "sceNpCreateAsyncRequest",
    "sceNpAuthCreateAsyncRequest", "sceNpLookupCreateTitleCtx", "sceNpScoreCreateRequest",
    "sceNpLookupCreateAsyncRequest", "sceNpScoreCreateNpTitleCtx"};

constexpr const char* kHttpFail[] = {"sceHttpSendRequest", "sceHttpGetStatusCode",
                                     "sceHttpGetResponseContentLength", "sceHttpReadData"};

// The request ids given to these come from the creation calls in kNewId; np_poll ignores which one
// it is.
constexpr const char* kNpPoll[] = {"sceNpPollAsync", "sceNpAuthPollAsync", "sceNpLookupPollAsync"};

constexpr const char* kNpCompare[] = {"sceNpCmpNpId", "sceNpCmpOnlineId"};

constexpr const char* kAudioIn[] = {"sceAudioInInput", "sceAudioInClose", "sceAudioInOpen"};

// Some creation calls are here instead of in kNewId, such as sceNpMatching2CreateContext: the game
// learns at that point that it is signed out and gets no context id.
constexpr const char* kSignedOut[] = {"sceNpGetOnlineId",
                                      "sceNpGetNpId",
                                      "sceNpCheckNpAvailability",
                                      "sceNpGetParentalControlInfo",
                                      "sceNpCheckPlus",
                                      "sceNpGetGamePresenceStatus",
                                      "sceNpAuthGetAuthorizationCode",
                                      "sceNpLookupNpId",
                                      "sceNpWebApiCreateContext",
                                      "sceNpWebApiCreateRequest",
                                      "sceNpWebApiSendRequest",
                                      "sceNpWebApiReadData",
                                      "sceNpWebApiGetHttpStatusCode",
                                      "sceNpWebApiGetHttpResponseHeaderValue",
                                      "sceNpWebApiGetHttpResponseHeaderValueLength",
                                      "sceNpWebApiCreatePushEventFilter",
                                      "sceNpWebApiRegisterPushEventCallback",
                                      "sceNpWebApiUtilityParseNpId",
                                      "sceNpMatching2ContextStart",
                                      "sceNpMatching2CreateJoinRoom",
                                      "sceNpMatching2JoinRoom",
                                      "sceNpMatching2LeaveRoom",
                                      "sceNpMatching2SearchRoom",
                                      "sceNpMatching2GetServerId",
                                      "sceNpMatching2GetWorldInfoList",
                                      "sceNpMatching2GetLobbyInfoList",
                                      "sceNpMatching2JoinLobby",
                                      "sceNpMatching2LeaveLobby",
                                      "sceNpMatching2GrantRoomOwner",
                                      "sceNpMatching2KickoutRoomMember",
                                      "sceNpMatching2SetRoomDataExternal",
                                      "sceNpMatching2SetRoomDataInternal",
                                      "sceNpMatching2SetRoomMemberDataInternal",
                                      "sceNpMatching2SignalingGetConnectionStatus",
                                      "sceNpMatching2SignalingGetPingInfo",
                                      "sceNpSignalingActivateConnection",
                                      "sceNpSignalingGetConnectionStatus",
                                      "sceNpScoreCensorComment",
                                      "sceNpScoreSanitizeComment",
                                      "sceNpScoreGetBoardInfo",
                                      "sceNpScoreGetGameData",
                                      "sceNpScoreGetRankingByNpIdPcId",
                                      "sceNpScoreGetRankingByRange",
                                      "sceNpScoreRecordGameData",
                                      "sceNpScoreRecordScore",
                                      "sceNpMatching2CreateContext",
                                      "sceNpSignalingCreateContext"};

// The zero answers. "sceNpRegisterGamePresenceCallback" is here too: a
// handler that set no result would hand the game whatever rax held.
constexpr const char* kZero[] = {"sceUserServiceTerminate",
                                 "sceSystemServiceDisableMusicPlayer",
                                 "sceNetInit",
                                 "sceNetTerm",
                                 "sceNetPoolDestroy",
                                 "sceNetEpollDestroy",
                                 "sceNetResolverDestroy",
                                 "sceNetCtlCheckCallback",
                                 "sceNetCtlUnregisterCallback",
                                 "sceNpRegisterGamePresenceCallback",
                                 "sceVoiceWriteToIPort",
                                 "sceCommonDialogInitialize",
                                 "sceSslTerm",
                                 "sceHttpTerm",
                                 "sceHttpDeleteTemplate",
                                 "sceHttpSetNonblock",
                                 "sceHttpSetConnectTimeOut",
                                 "sceHttpsEnableOption",
                                 "sceHttpsDisableOption",
                                 "sceHttpAddRequestHeader",
                                 "sceHttpSetRequestContentLength",
                                 "sceHttpDeleteConnection",
                                 "sceHttpDeleteRequest",
                                 "sceHttpAbortWaitRequest",
                                 "sceHttpDestroyEpoll",
                                 "sceHttpSetEpoll",
                                 "sceHttpUnsetEpoll",
                                 "sceNpUnregisterStateCallback",
                                 "sceNpUnregisterPlusEventCallback",
                                 "sceNpCheckCallback",
                                 "sceNpSetNpTitleId",
                                 "sceNpNotifyPlusFeature",
                                 "sceNpSetContentRestriction",
                                 "sceNpDeleteRequest",
                                 "sceNpAbortRequest",
                                 "sceNpAuthDeleteRequest",
                                 "sceNpLookupDeleteTitleCtx",
                                 "sceNpLookupDeleteRequest",
                                 "sceNpLookupAbortRequest",
                                 "sceNpScoreDeleteNpTitleCtx",
                                 "sceNpScoreDeleteRequest",
                                 "sceNpScoreAbortRequest",
                                 "sceNpWebApiTerminate",
                                 "sceNpWebApiDeleteRequest",
                                 "sceNpWebApiAbortRequest",
                                 "sceNpWebApiDeleteContext",
                                 "sceNpWebApiDeletePushEventFilter",
                                 "sceNpWebApiUnregisterPushEventCallback",
                                 "sceNpMatching2ContextStop",
                                 "sceNpMatching2DestroyContext",
                                 "sceNpMatching2RegisterContextCallback",
                                 "sceNpMatching2RegisterLobbyEventCallback",
                                 "sceNpMatching2RegisterRoomEventCallback",
                                 "sceNpMatching2RegisterSignalingCallback",
                                 "sceNpMatching2SetDefaultRequestOptParam",
                                 "sceNpSignalingDeleteContext",
                                 "sceNpSignalingDeactivateConnection",
                                 "sceNpScoreSetPlayerCharacterId",
                                 "sceVoiceDeletePort",
                                 "sceVoiceConnectIPortToOPort",
                                 "sceVoiceDisconnectIPortFromOPort",
                                 "sceVoiceStart",
                                 "sceVoiceStop",
                                 "sceNpMatching2Initialize",
                                 "sceNpMatching2Terminate",
                                 "sceNpSignalingInitialize",
                                 "sceNpSignalingTerminate",
                                 "sceMouseInit",
                                 "sceVoiceInit",
                                 "sceVoiceEnd",
                                 "sceVideoOutSetWindowModeMargins",
                                 "select",
                                 "tarvex_stub_Xs9hdiD7sAA"};

// Names with a handler of their own, plus the two byte-order pairs that share one. This must stay
// above kUserRows: both are filled in order of definition, and singles() reads this table while
// kUserRows is being built.
const runtime_export kSingles[] = {row("sceUserServiceInitialize", user_initialize),
                                   row("sceUserServiceGetInitialUser", user_initial),
                                   row("sceUserServiceGetLoginUserIdList", user_list),
                                   row("sceUserServiceGetUserName", user_name),
                                   row("sceUserServiceGetEvent", user_event),
                                   row("sceSystemServiceParamGetInt", system_param),
                                   row("sceSystemServiceGetStatus", system_status),
                                   row("sceSystemServiceReceiveEvent", system_event),
                                   row("sceSystemServiceHideSplashScreen", hide_splash),
                                   row("sceSystemServiceLaunchWebBrowser", launch_browser),
                                   row("sceSystemServiceGetDisplaySafeAreaInfo", safe_area),
                                   row("sceNetErrnoLoc", net_errno_loc),
                                   row("sceNetHtons", net_htons),
                                   row("sceNetNtohs", net_htons),
                                   row("sceNetHtonl", net_htonl),
                                   row("sceNetNtohl", net_htonl),
                                   row("sceNetInetPton", net_pton),
                                   row("sceNetInetNtop", net_ntop),
                                   row("sceNetCtlGetState", netctl_state),
                                   row("sceNetCtlGetInfo", netctl_info),
                                   row("sceNetCtlRegisterCallback", netctl_register),
                                   row("sceNetCtlGetNatInfo", netctl_nat),
                                   row("sceHttpCreateEpoll", http_epoll),
                                   row("sceHttpWaitRequest", http_wait),
                                   row("sceNpGetState", np_state),
                                   row("sceVoiceCreatePort", voice_port),
                                   row("sceVoiceGetPortInfo", voice_info),
                                   row("sceVoiceReadFromOPort", voice_read)};

// Copies the plain array into a std::array, the one form join() accepts.
std::array<runtime_export, std::size(kSingles)> singles() {
    std::array<runtime_export, std::size(kSingles)> out{};
    std::copy(std::begin(kSingles), std::end(kSingles), out.begin());
    return out;
}

// Joins tables of different lengths into one whose size is their sum, known at compile time. The
// comma fold runs left to right, moving the write position on after each part: the 28 single rows
// take 0 to 27, the 20 unreachable rows 28 to 47, and the new-id rows start at 48.
template <std::size_t... N>
auto join(const std::array<runtime_export, N>&... parts) {
    std::array<runtime_export, (N + ...)> out{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
    return out;
}

// The complete table of this family. A new name goes into one of the lists above; a new list has
// to be added to this call as well, or its names are not found.
const auto kUserRows =
    join(singles(), rows(kUnreachable, net_unreachable), rows(kNewId, new_id),
         rows(kHttpFail, http_fail), rows(kNpPoll, np_poll), rows(kNpCompare, np_compare),
         rows(kAudioIn, audio_in_open), rows(kSignedOut, np_signed_out), rows(kZero, ok_void));

// The order matters twice: a name is looked up family by family, and runtime_services_row()
// numbers the rows in this sequence.
constexpr const services_family* kFamilies[] = {&services_user_family, &services_dialog_family,
                                                &services_trophy_family, &services_playgo_family};

} // namespace

// Points into kUserRows without copying it; the table has static storage, so the pointer stays
// good for the whole run.
const services_family services_user_family{kUserRows.data(), kUserRows.size()};

// The mutex is not recursive. Code that holds it must not call services_new_id(), user_event() or
// runtime_services_reset(), which lock it themselves and would deadlock.
std::mutex& services_lock() {
    return g_lock;
}

// Returns the number before the increment, so the first caller gets 1 and the next 2. Ids are not
// taken back when an object is deleted.
int32_t services_new_id() {
    std::lock_guard guard(g_lock);
    return next_id++;
}

// The first family with a match wins. Null means that no family here has the name.
void* runtime_services_resolve(const char* import_name) {
    for (const services_family* family : kFamilies) {
        if (void* f = runtime_lookup(family->rows, family->count, import_name)) {
            return f;
        }
    }
    return nullptr;
}

// The upper bound for runtime_services_row(): valid indexes run from 0 to this count minus 1.
std::size_t runtime_services_row_count() {
    std::size_t n = 0;
    for (const services_family* family : kFamilies) {
        n += family->count;
    }
    return n;
}

// Treats the families as one long table, taking off the size of each family passed over. With
// families of 200 and 10 rows, index 205 skips the first and becomes row 5 of the second.
const runtime_export& runtime_services_row(std::size_t index) {
    for (const services_family* family : kFamilies) {
        if (index < family->count) {
            return family->rows[index];
        }
        index -= family->count;
    }
    // Reached only with an index past the last row. The function returns a reference, so it has no
    // value that could stand for "not found".
    std::abort();
}

// Makes the next run start like a fresh process: ids begin at 1 again and the login event is
// delivered once more. Ids handed out earlier can then repeat, so no guest code should still be
// using them.
void runtime_services_reset() {
    {
        // The lock is held only for this block and is free again before the dialog, trophy and
        // PlayGo resets run, so those can take it themselves.
        std::lock_guard guard(g_lock);
        next_id = 1;
        login_delivered = false;
    }
    net_errno.store(0, std::memory_order_relaxed);
    services_dialogs_reset();
    services_trophy_reset();
    services_playgo_reset();
}
