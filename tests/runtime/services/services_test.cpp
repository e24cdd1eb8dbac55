// The services table and its fixed answers, PlayGo and the other
// fixed-answer services, and the real-time clock.
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/services/file.h"
#include "runtime/services/rtc.h"
#include "runtime/loader/runtime.h"
#include "tests/runtime/services/fs_test_util.h"
#include "tests/runtime/services/services_test_util.h"

namespace {

using services_test::E;
using services_test::Fresh;
using services_test::Guest;
using services_test::ImportOf;

using NoArgs = int32_t (*)();

// The answer families of names whose answer takes no argument, from the
// console's documented offline behaviour.
const std::vector<const char*> kSignedOut = {"sceNpGetOnlineId",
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

// Each of these must return 0x80410133 and also store 51 in the thread's network errno. The two
// agree, since 51 is 0x33, the low byte of the returned code.
const std::vector<const char*> kUnreachable = {"sceNetSocket",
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

// Calling these through NoArgs is enough because their answer reads no arguments. A name whose
// answer comes to depend on a pointer or a handle has to leave this list and get a test with its
// real signature.
const std::vector<const char*> kZero = {
    "sceUserServiceTerminate", "sceSystemServiceDisableMusicPlayer", "sceNetInit", "sceNetTerm",
    "sceNetPoolDestroy", "sceNetEpollDestroy", "sceNetResolverDestroy", "sceNetCtlCheckCallback",
    "sceNetCtlUnregisterCallback", "sceVoiceWriteToIPort", "sceCommonDialogInitialize",
    "sceSslTerm", "sceHttpTerm", "sceHttpDeleteTemplate", "sceHttpSetNonblock",
    "sceHttpSetConnectTimeOut", "sceHttpsEnableOption", "sceHttpsDisableOption",
    "sceHttpAddRequestHeader", "sceHttpSetRequestContentLength", "sceHttpDeleteConnection",
    "sceHttpDeleteRequest", "sceHttpAbortWaitRequest", "sceHttpDestroyEpoll", "sceHttpSetEpoll",
    "sceHttpUnsetEpoll", "sceNpUnregisterStateCallback", "sceNpUnregisterPlusEventCallback",
    "sceNpCheckCallback", "sceNpSetNpTitleId", "sceNpNotifyPlusFeature",
    "sceNpSetContentRestriction", "sceNpDeleteRequest", "sceNpAbortRequest",
    "sceNpAuthDeleteRequest", "sceNpLookupDeleteTitleCtx", "sceNpLookupDeleteRequest",
    "sceNpLookupAbortRequest", "sceNpScoreDeleteNpTitleCtx", "sceNpScoreDeleteRequest",
    "sceNpScoreAbortRequest", "sceNpWebApiTerminate", "sceNpWebApiDeleteRequest",
    "sceNpWebApiAbortRequest", "sceNpWebApiDeleteContext", "sceNpWebApiDeletePushEventFilter",
    "sceNpWebApiUnregisterPushEventCallback", "sceNpMatching2ContextStop",
    "sceNpMatching2DestroyContext", "sceNpMatching2RegisterContextCallback",
    "sceNpMatching2RegisterLobbyEventCallback", "sceNpMatching2RegisterRoomEventCallback",
    "sceNpMatching2RegisterSignalingCallback", "sceNpMatching2SetDefaultRequestOptParam",
    "sceNpSignalingDeleteContext", "sceNpSignalingDeactivateConnection",
    "sceNpScoreSetPlayerCharacterId", "sceVoiceDeletePort", "sceVoiceConnectIPortToOPort",
    "sceVoiceDisconnectIPortFromOPort", "sceVoiceStart", "sceVoiceStop", "sceNpMatching2Initialize",
    "sceNpMatching2Terminate", "sceNpSignalingInitialize", "sceNpSignalingTerminate",
    "sceMouseInit", "sceVoiceInit", "sceVoiceEnd", "sceVideoOutSetWindowModeMargins", "select",
    "tarvex_stub_Xs9hdiD7sAA",
    // no result of its own on the console; here a plain 0
    "sceNpRegisterGamePresenceCallback", "sceVideoRecordingSetInfo", "sceScreenShotDisable",
    "sceScreenShotEnable", "sceMouseClose"};

// Each call here must draw exactly one id. With 18 names and a counter that starts at 1,
// FamiliesGiveTheirAnswers sees 1 for sceNetPoolCreate and 18 for sceMouseOpen.
const std::vector<const char*> kNewId = {"sceNetPoolCreate",
                                         "sceNetEpollCreate",
                                         "sceNetResolverCreate",
                                         "sceSslInit",
                                         "sceHttpInit",
                                         "sceNpWebApiInitialize",
                                         "sceHttpCreateTemplate",
                                         "sceHttpCreateConnectionWithURL",
                                         "sceHttpCreateRequestWithURL",
                                         "sceNpRegisterStateCallback",
                                         "sceNpRegisterPlusEventCallback",
                                         "sceNpCreateAsyncRequest",
                                         "sceNpAuthCreateAsyncRequest",
                                         "sceNpLookupCreateTitleCtx",
                                         "sceNpScoreCreateRequest",
                                         "sceNpLookupCreateAsyncRequest",
                                         "sceNpScoreCreateNpTitleCtx",
                                         "sceMouseOpen"};

// Pairs a name with a code of its own, for answers that fit none of the shared families.
struct FixedAnswer {
    const char* name;
    // Unsigned, because a literal such as 0x80A10004 does not fit int32_t and would be a narrowing
    // error inside braces. The test passes it through E before comparing it with the signed
    // result.
    uint32_t answer;
};
const FixedAnswer kFixed[] = {{"sceSystemServiceReceiveEvent", 0x80A10004},
                              {"sceNetCtlGetInfo", 0x80412108},
                              {"sceHttpSendRequest", 0x80431063},
                              {"sceHttpGetStatusCode", 0x80431063},
                              {"sceHttpGetResponseContentLength", 0x80431063},
                              {"sceHttpReadData", 0x80431063},
                              {"sceAudioInInput", 0x80260109},
                              {"sceAudioInClose", 0x80260109},
                              {"sceAudioInOpen", 0x80260109},
                              {"sceDiscMapIsRequestOnHDD", 0x81100004},
                              {"sceDiscMap_8A828CAEE7EDD5E9", 0x81100004}};

using Services = Fresh;

// Adding or removing a row in the services table means changing the 263 here. The walk then proves
// that each row has a unique name and that every lookup path ends at the same function.
TEST_F(Services, TableHas263NamesEachLinkedByImportName) {
    // The runtime is started here only if it is not already running with capability 1, so the test
    // works both alone and after others in the same process.
    if (runtime_state::capabilities != 1) {
        runtime_start(1);
    }
    ASSERT_EQ(runtime_services_row_count(), 263u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < runtime_services_row_count(); ++i) {
        const runtime_export& row = runtime_services_row(i);
        // insert gives false in its second member when the name is already in the set, which is
        // how a duplicate row shows up.
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        const char* import = ImportOf(row.name);
        // Fatal rather than EXPECT, since the lookups below would otherwise be handed a null
        // import name and their failures would hide the real cause.
        ASSERT_NE(import, nullptr) << row.name;
        // The table's own resolver and the runtime-wide one must agree. A difference in the second
        // line alone would mean that another provider answers for this import.
        EXPECT_EQ(runtime_services_resolve(import), row.function) << row.name;
        EXPECT_EQ(runtime_resolve(import, false), row.function) << row.name;
        EXPECT_EQ(Guest<NoArgs>(row.name), reinterpret_cast<NoArgs>(row.function));
    }
    // An unknown import and a null pointer both give null instead of stopping the process.
    EXPECT_EQ(runtime_services_resolve("AAAAAAAAAAA#libSceNet"), nullptr);
    EXPECT_EQ(runtime_services_resolve(nullptr), nullptr);
}

// Runs every list above through its shared answer. The order matters for the last loop: it expects
// ids from 1, so it also proves that none of the earlier calls took an id from the counter.
TEST_F(Services, FamiliesGiveTheirAnswers) {
    // The location is fetched once and read after every later call, so it has to stay the same for
    // this thread.
    int32_t* net_errno = Guest<int32_t* (*)()>("sceNetErrnoLoc")();
    // The errno is cleared before each call, so a 51 left by the previous name cannot pass for
    // this one's.
    for (const char* name : kUnreachable) {
        *net_errno = 0;
        EXPECT_EQ(Guest<NoArgs>(name)(), E(0x80410133)) << name;
        EXPECT_EQ(*net_errno, 51) << name;
    }
    for (const char* name : kSignedOut) {
        EXPECT_EQ(Guest<NoArgs>(name)(), E(0x80550006)) << name;
    }
    for (const char* name : kZero) {
        EXPECT_EQ(Guest<NoArgs>(name)(), 0) << name;
    }
    for (const FixedAnswer& f : kFixed) {
        EXPECT_EQ(Guest<NoArgs>(f.name)(), E(f.answer)) << f.name;
    }
    // One counter serves every family, in call order.
    int32_t expected = 1;
    // expected goes up once per name, so a function that drew two ids, or none, would make every
    // later name in the list fail as well.
    for (const char* name : kNewId) {
        EXPECT_EQ(Guest<NoArgs>(name)(), expected++) << name;
    }
}

// Follows the counter through functions that hand out ids in different ways: as the return value,
// through a 32-bit pointer and as a 64-bit handle. The expected numbers depend on the exact order
// of the calls.
TEST_F(Services, IdsComeFromOneCounter) {
    const auto pool = Guest<NoArgs>("sceNetPoolCreate");
    EXPECT_EQ(pool(), 1);
    EXPECT_EQ(pool(), 2);
    uint64_t handle = 0;
    const auto epoll = Guest<int32_t (*)(int32_t, uint64_t*)>("sceHttpCreateEpoll");
    EXPECT_EQ(epoll(1, &handle), 0);
    // The two pools took 1 and 2, so this call draws 3, and the handle is 256 + 3 = 259.
    EXPECT_EQ(handle, 259u);
    // The failed call must not use up an id: the callback registered next still gets 4.
    EXPECT_EQ(epoll(1, nullptr), E(0x80431077));
    int32_t id = 0;
    using Register = int32_t (*)(void*, void*, int32_t*);
    EXPECT_EQ(Guest<Register>("sceNetCtlRegisterCallback")(nullptr, nullptr, &id), 0);
    EXPECT_EQ(id, 4);
    EXPECT_EQ(Guest<int32_t (*)(int32_t, int32_t*)>("sceVoiceCreatePort")(0, &id), 0);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceNpTrophyCreateContext")(&id), 0);
    EXPECT_EQ(id, 6);
}

// Eight threads drawing 2000 ids each must get 16000 different numbers with no gaps, which holds
// only if taking an id is atomic.
TEST_F(Services, IdsAreUniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    // Looked up once before the threads start, so that they compete on the counter alone and not
    // on the name lookup.
    const auto create = Guest<NoArgs>("sceNetResolverCreate");
    // Sized in full up front: each thread appends to its own inner vector and the outer one never
    // moves, so no lock is needed.
    std::vector<std::vector<int32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running. The other captures are references, which stay valid since all threads are
        // joined inside this function.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(create());
            }
        });
    }
    // All threads must have finished before their vectors are read below.
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<int32_t> all;
    for (const auto& ids : got) {
        all.insert(ids.begin(), ids.end());
    }
    // A repeated id would collapse in the set and make it smaller than 16000. Together with the
    // smallest being 1 and the largest 16000, the full size also rules out skipped numbers.
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// The size argument counts the terminating zero. "Hunter" has six characters, so 7 is the smallest
// size that works and 6 gives the error for a short buffer.
TEST_F(Services, UserNameDefaultAndBufferSize) {
    using Name = int32_t (*)(int32_t, char*, uint64_t);
    const auto name = Guest<Name>("sceUserServiceGetUserName");
    char buffer[16];
    // Filled with a non-zero byte so that the terminator found by the string comparison has to
    // come from the call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(name(1, buffer, 7), 0);
    EXPECT_STREQ(buffer, "Hunter");
    EXPECT_EQ(name(1, buffer, 6), E(0x8096000A));
    // An unknown user and a missing buffer share one code, which differs from the one for a buffer
    // that is too small.
    EXPECT_EQ(name(2, buffer, 16), E(0x80960005));
    EXPECT_EQ(name(1, nullptr, 16), E(0x80960005));
    SetEnv("TARVEX_USER_NAME", "");
    EXPECT_EQ(name(1, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(Services, UserIdsAndTheLoginEventOnce) {
    int32_t ids[4] = {};
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceUserServiceGetLoginUserIdList")(ids), 0);
    // The list has four slots. User 1 is the one logged in, and unused slots hold -1 rather than
    // 0.
    EXPECT_EQ(std::vector<int32_t>(ids, ids + 4), (std::vector<int32_t>{1, -1, -1, -1}));
    int32_t user = 0;
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceUserServiceGetInitialUser")(&user), 0);
    EXPECT_EQ(user, 1);
    const auto event = Guest<int32_t (*)(uint32_t*)>("sceUserServiceGetEvent");
    // Seeded with 7 in both words, so the 0 and the 1 expected below must have been written by the
    // call.
    uint32_t record[2] = {7, 7};
    // The null call comes first on purpose: it must fail without consuming the login event, which
    // the next call still receives.
    EXPECT_EQ(event(nullptr), E(0x80960005));
    EXPECT_EQ(event(record), 0);
    EXPECT_EQ(record[0], 0u);
    EXPECT_EQ(record[1], 1u);
    // Marks the record to show that a call with no event left returns its error and leaves the
    // caller's memory alone.
    record[0] = 9;
    EXPECT_EQ(event(record), E(0x80960007));
    EXPECT_EQ(record[0], 9u);
}

// Folds the two results of the parameter call into one number: the value on success, otherwise the
// error code. The codes lie near -2 billion, so they cannot be mistaken for a small negative value
// such as a zone offset of -180.
int32_t Param(int32_t id) {
    // No test expects -99, so a call that reports success without storing a value is caught.
    int32_t value = -99;
    const int32_t r =
        Guest<int32_t (*)(int32_t, int32_t*)>("sceSystemServiceParamGetInt")(id, &value);
    return r == 0 ? value : r;
}

TEST_F(Services, SystemParameters) {
    EXPECT_EQ(Param(1), 1);
    // Setting the variable after a first query shows that the language is not fixed at that query:
    // the same parameter changes from 1 to 12.
    SetEnv("TARVEX_LANGUAGE", "12");
    EXPECT_EQ(Param(1), 12);
    EXPECT_EQ(Param(2), 1);
    EXPECT_EQ(Param(3), 1);
    EXPECT_EQ(Param(5), 0);
    EXPECT_EQ(Param(7), 0);
    EXPECT_EQ(Param(1000), 1);
    EXPECT_EQ(Guest<int32_t (*)(int32_t, int32_t*)>("sceSystemServiceParamGetInt")(1, nullptr),
              E(0x80A10003));
}

// The host's zone, set through TZ for the duration of one test.
class Zone {
public:
    explicit Zone(const char* tz) {
        // getenv returns a pointer into the environment, which the setenv below may invalidate.
        // The old value is therefore copied into old_ before TZ is replaced.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv("TZ", tz, 1);
        // The C library keeps the zone it has parsed, so tzset is needed after each change of TZ,
        // here and in the destructor.
        tzset();
    }
    // Puts TZ back as it was, removing it if it was not set before, so later tests run in the
    // host's own zone.
    ~Zone() {
        had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string, two states that old_ alone could not
    // separate.
    bool had_;
    std::string old_;
};

TEST_F(Services, ZoneOffsetInMinutes) {
    {
        // In a POSIX TZ string the sign is reversed: -5:30 means ahead of UTC. The parameter uses
        // the usual sign, so the result is 5 * 60 + 30 = 330.
        Zone india("<+0530>-5:30");
        EXPECT_EQ(Param(4), 330);
    }
    // Three hours behind UTC, written with a positive 3, gives -180. The inner block has ended by
    // now, so this object saves the original TZ and not the one from india.
    Zone behind("<-03>3");
    EXPECT_EQ(Param(4), -180);
}

TEST_F(Services, UnsupportedParameterStops) {
    // The call ends the process, so gtest runs it in a child and checks the exit code and the text
    // on stderr. An unknown parameter is meant to stop the run loudly instead of returning an
    // error code.
    EXPECT_EXIT(Param(6), testing::ExitedWithCode(21), "STOP: unsupported system parameter 6\n");
}

TEST_F(Services, NetworkAnswers) {
    int32_t* net_errno = Guest<int32_t* (*)()>("sceNetErrnoLoc")();
    using Pton = int32_t (*)(int32_t, const char*, void*);
    const auto pton = Guest<Pton>("sceNetInetPton");
    uint32_t address = 0;
    // Family 28 is refused with a code and an errno, whereas a malformed address in family 2 gives
    // a plain 0, as inet_pton does for bad text.
    EXPECT_EQ(pton(28, "::1", &address), E(0x80410116));
    EXPECT_EQ(*net_errno, 47);
    EXPECT_EQ(pton(2, "10.1.2.3", &address), 1);
    // The bytes are stored in network order, 0A 01 02 03. Read as a little-endian word they become
    // 0x0302010A.
    EXPECT_EQ(address, 0x0302010Au);
    EXPECT_EQ(pton(2, "not an address", &address), 0);
    using Ntop = const char* (*)(int32_t, const void*, char*, uint32_t);
    char text[16];
    // Success returns the caller's own buffer, so the pointer itself is compared before the text.
    EXPECT_EQ(Guest<Ntop>("sceNetInetNtop")(2, &address, text, sizeof text), text);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(Guest<Ntop>("sceNetInetNtop")(2, &address, text, 4), nullptr);
    *net_errno = 0;
    EXPECT_EQ(Guest<Ntop>("sceNetInetNtop")(28, &address, text, sizeof text), nullptr);
    EXPECT_EQ(*net_errno, 47);
    using Convert = uint32_t (*)(uint32_t);
    // The 16-bit conversion swaps two bytes and the 32-bit one reverses four, as on any
    // little-endian host.
    EXPECT_EQ(Guest<Convert>("sceNetHtons")(0x1234), 0x3412u);
    EXPECT_EQ(Guest<Convert>("sceNetNtohl")(0x12345678), 0x78563412u);
    // The first word belongs to the caller and has to keep its 0xAA. The call fills the other
    // three, which start at 9 so that the zeros are known to be written.
    uint32_t nat[4] = {0xAA, 9, 9, 9};
    EXPECT_EQ(Guest<int32_t (*)(void*)>("sceNetCtlGetNatInfo")(nat), 0);
    EXPECT_EQ(std::vector<uint32_t>(nat, nat + 4), (std::vector<uint32_t>{0xAA, 0, 3, 0}));
    int32_t state = 5;
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceNetCtlGetState")(&state), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Guest<int32_t (*)(int32_t*)>("sceNetCtlGetState")(nullptr), E(0x80412107));
}

TEST_F(Services, OnlineAnswers) {
    int32_t state = 0;
    EXPECT_EQ(Guest<int32_t (*)(int32_t, int32_t*)>("sceNpGetState")(1, &state), 0);
    EXPECT_EQ(state, 1);
    int32_t result = 0;
    // Two separate results: the poll itself succeeds with 0, while the request's outcome,
    // delivered through the pointer, is the same signed-out code as in kSignedOut. The next
    // variant also accepts a null pointer for that outcome.
    EXPECT_EQ(Guest<int32_t (*)(int32_t, int32_t*)>("sceNpPollAsync")(1, &result), 0);
    EXPECT_EQ(result, E(0x80550006));
    EXPECT_EQ(Guest<int32_t (*)(int32_t, int32_t*)>("sceNpAuthPollAsync")(1, nullptr), 0);
    using Compare = int32_t (*)(const void*, const void*);
    const auto compare = Guest<Compare>("sceNpCmpNpId");
    // The two ids differ at index 16, which lies past the 16 characters that are compared, so they
    // count as equal.
    char a[20] = "0123456789abcdefX";
    char b[20] = "0123456789abcdefY";
    EXPECT_EQ(compare(a, b), 0);
    // Index 15 is the last character compared. Changing 'f' to 'F' makes the ids differ, which
    // also shows that case matters.
    b[15] = 'F';
    EXPECT_EQ(compare(a, b), E(0x80550609));
    EXPECT_EQ(compare(a, nullptr), E(0x80550003));
    // A single float is written. The 5 in the second element must survive, or the call is writing
    // past its structure.
    float area[2] = {0.0f, 5.0f};
    EXPECT_EQ(Guest<int32_t (*)(void*)>("sceSystemServiceGetDisplaySafeAreaInfo")(area), 0);
    EXPECT_EQ(area[0], 1.0f);
    EXPECT_EQ(area[1], 5.0f);
    uint8_t port[40];
    // Filled with a non-zero pattern so that the 40 zero bytes checked below prove the whole
    // record is cleared.
    std::memset(port, 0xEE, sizeof port);
    EXPECT_EQ(Guest<int32_t (*)(int32_t, void*)>("sceVoiceGetPortInfo")(1, port), 0);
    EXPECT_EQ(std::vector<uint8_t>(port, port + 40), std::vector<uint8_t>(40, 0));
}

// PlayGo with a chunk file in a temporary application folder.
class PlayGo : public Fresh {
protected:
    // The base set-up runs first, then the file layer is pointed at this test's folders. Tests
    // write their chunk file after this and before Init, which picks up the count.
    void SetUp() override {
        Fresh::SetUp();
        runtime_file_configure(dir_.File("app").c_str(), dir_.File("user").c_str());
    }
    // The count sits in bytes 10 and 11, low byte first, and 12 bytes are just enough to hold it.
    // A count of 300, or 0x012C, is stored as 2C 01.
    void WriteChunks(uint16_t count) {
        std::string bytes(12, '\0');
        bytes[10] = static_cast<char>(count & 0xFF);
        bytes[11] = static_cast<char>(count >> 8);
        fs_test::WriteText(dir_.File("app/sce_sys/playgo-chunk.dat"), bytes);
    }
    static int32_t Init() {
        return Guest<int32_t (*)(const void*)>("scePlayGoInitialize")(nullptr);
    }
    // Returns the handle on success and the error code otherwise, so callers can check both with
    // one comparison. The handle expected in these tests is 1.
    static int32_t Open() {
        int32_t h = 0;
        const int32_t r = Guest<int32_t (*)(int32_t*, const void*)>("scePlayGoOpen")(&h, nullptr);
        return r == 0 ? h : r;
    }
    static int32_t Ids(int32_t h, uint16_t* ids, uint32_t capacity, uint32_t* count) {
        using F = int32_t (*)(int32_t, uint16_t*, uint32_t, uint32_t*);
        return Guest<F>("scePlayGoGetChunkId")(h, ids, capacity, count);
    }
    static int32_t Locus(int32_t h, const uint16_t* ids, uint32_t n, uint8_t* out) {
        using F = int32_t (*)(int32_t, const uint16_t*, uint32_t, uint8_t*);
        return Guest<F>("scePlayGoGetLocus")(h, ids, n, out);
    }
    fs_test::TempDir dir_;
};

TEST_F(PlayGo, ChunkCountFromTheFile) {
    WriteChunks(5);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: PlayGo initialized; 5 chunks, all installed locally\n");
    ASSERT_EQ(Open(), 1);
    uint16_t ids[4] = {9, 9, 9, 9};
    uint32_t count = 0;
    // Room for three of the five chunks: the call writes 0, 1 and 2, reports 3 and leaves the
    // fourth slot at 9.
    EXPECT_EQ(Ids(1, ids, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint16_t>(ids, ids + 4), (std::vector<uint16_t>{0, 1, 2, 9}));
    // A null list with capacity 0 is the way to ask for the total, here 5. A real list with
    // capacity 0 is an error instead.
    EXPECT_EQ(Ids(1, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(Ids(1, ids, 0, &count), E(0x80B2000B));
    EXPECT_EQ(Ids(1, ids, 3, nullptr), E(0x80B2000A));

    // Chunk 7 is outside the five that exist. The query fails as a whole, yet the entries before
    // the bad one are already filled in with 3, so callers see partial output next to an error.
    const uint16_t query[] = {0, 1, 7};
    uint8_t locus[3] = {0, 0, 0};
    EXPECT_EQ(Locus(1, query, 3, locus), E(0x80B2000C));
    EXPECT_EQ(std::vector<uint8_t>(locus, locus + 3), (std::vector<uint8_t>{3, 3, 0}));
    uint64_t progress[2] = {};
    using Progress = int32_t (*)(int32_t, const uint16_t*, uint32_t, uint64_t*);
    EXPECT_EQ(Guest<Progress>("scePlayGoGetProgress")(1, query, 2, progress), 0);
    // Both words are 1 although two chunks were asked for, so progress reads as complete without
    // reflecting a real size.
    EXPECT_EQ(progress[0], 1u);
    EXPECT_EQ(progress[1], 1u);
    uint64_t eta = 9;
    EXPECT_EQ(Guest<Progress>("scePlayGoGetEta")(1, query, 2, &eta), 0);
    EXPECT_EQ(eta, 0u);
    uint32_t speed = 0;
    EXPECT_EQ(Guest<int32_t (*)(int32_t, uint32_t*)>("scePlayGoGetInstallSpeed")(1, &speed), 0);
    EXPECT_EQ(speed, 2u);
    using Todo = int32_t (*)(int32_t, const void*, uint32_t);
    // The same two codes as for the chunk list: 0x80B2000B for a count of zero, 0x80B2000A for a
    // missing pointer.
    EXPECT_EQ(Guest<Todo>("scePlayGoSetToDoList")(1, query, 0), E(0x80B2000B));
    EXPECT_EQ(Guest<Todo>("scePlayGoPrefetch")(1, nullptr, 1), E(0x80B2000A));
}

TEST_F(PlayGo, HandlesAndTheStateBeforeInitialisation) {
    // Opening works before initialisation, and the handle stays usable across the Init call
    // further down.
    ASSERT_EQ(Open(), 1);
    // Before initialisation the count is -1: listing gives what fits,
    // every chunk query fails.
    uint16_t ids[3] = {};
    uint32_t count = 0;
    EXPECT_EQ(Ids(1, ids, 3, &count), 0);
    EXPECT_EQ(count, 3u);
    const uint16_t zero[] = {0};
    uint8_t locus = 0;
    EXPECT_EQ(Locus(1, zero, 1, &locus), E(0x80B2000C));
    // Chunk 0 would fail here too, with 0x80B2000C, so getting 0x80B20009 shows that the handle is
    // checked before the chunks.
    EXPECT_EQ(Locus(2, zero, 1, &locus), E(0x80B20009));
    // No chunk file: one chunk.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Init(), 0);
    EXPECT_THAT(
        testing::internal::GetCapturedStdout(),
        testing::HasSubstr("Runtime: PlayGo initialized; 1 chunks, all installed locally\n"));
    EXPECT_EQ(Locus(1, zero, 1, &locus), 0);
    EXPECT_EQ(locus, 3);
    EXPECT_EQ(Guest<int32_t (*)(int32_t)>("scePlayGoClose")(1), 0);
    // After closing, the number 1 is no longer a handle, neither for queries nor for a second
    // close.
    EXPECT_EQ(Locus(1, zero, 1, &locus), E(0x80B20009));
    EXPECT_EQ(Guest<int32_t (*)(int32_t)>("scePlayGoClose")(1), E(0x80B20009));
}

TEST_F(Services, MouseReadsOneEmptyRecord) {
    using Read = int32_t (*)(int32_t, void*, int32_t);
    const auto read = Guest<Read>("sceMouseRead");
    uint8_t records[80];
    std::memset(records, 0xEE, sizeof records);
    // Four records are asked for and one is delivered: the first 40 bytes are cleared and byte 40
    // keeps its 0xEE.
    EXPECT_EQ(read(1, records, 4), 1);
    EXPECT_EQ(std::vector<uint8_t>(records, records + 40), std::vector<uint8_t>(40, 0));
    EXPECT_EQ(records[40], 0xEE);
    EXPECT_EQ(read(1, records, 0), E(0x80DF0001));
    EXPECT_EQ(read(1, nullptr, 1), E(0x80DF0001));
}

// Real-time clock.
template <typename F>
F Rtc(const char* name) {
    // Searches the clock's own export table rather than the services table, so these tests use
    // plain TEST. F must match the real signature, because the result is called through it.
    return RuntimeTest::Export<F>(runtime_rtc_exports, runtime_rtc_export_count, name);
}

// Takes the date by value so that a test can pass a brace list directly. A refused date is
// reported as a test failure, with the tick still 0 unless the call wrote one.
uint64_t TickOf(runtime_rtc_date d) {
    uint64_t tick = 0;
    EXPECT_EQ(Rtc<int32_t (*)(const runtime_rtc_date*, uint64_t*)>("sceRtcGetTick")(&d, &tick), 0);
    return tick;
}

TEST(Rtc, TicksAndDates) {
    // Ticks count microseconds from 1 January of the year 1, so that date gives 0 and
    // kRtcEpochTick is the distance from there to 1970.
    EXPECT_EQ(TickOf({1, 1, 1, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(TickOf({1970, 1, 1, 0, 0, 0, 0}), kRtcEpochTick);
    // Independent oracle: the C library's own UTC conversion.
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so the 2 below means March.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 13;
    tm.tm_min = 7;
    tm.tm_sec = 9;
    // timegm reads the fields as UTC whatever TZ says, which mktime would not.
    const uint64_t seconds = static_cast<uint64_t>(timegm(&tm));
    const uint64_t tick = TickOf({2024, 3, 5, 13, 7, 9, 250});
    EXPECT_EQ(tick, kRtcEpochTick + seconds * 1'000'000 + 250);
    runtime_rtc_date back{};
    EXPECT_EQ(Rtc<int32_t (*)(runtime_rtc_date*, const uint64_t*)>("sceRtcSetTick")(&back, &tick),
              0);
    const runtime_rtc_date want{2024, 3, 5, 13, 7, 9, 250};
    // Comparing the bytes covers all fields at once, including the 250 microseconds that the
    // conversion through std::tm could not carry.
    EXPECT_EQ(std::memcmp(&back, &want, sizeof back), 0);
    EXPECT_EQ(Rtc<int32_t (*)()>("sceRtcGetTickResolution")(), 1000000);
}

// When several fields are wrong, the error names the first one in the order year, month, day,
// hour, minute, second, microsecond. Each case leaves later fields invalid to prove that order.
TEST(Rtc, ValidationOrderAndDayOfWeek) {
    struct Case {
        runtime_rtc_date date;
        uint32_t error;
    };
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2024 has one and
    // fails only from day 30. In the last row just the microseconds are out of range, as 1000000
    // would be a whole second.
    const Case cases[] = {{{0, 13, 40, 25, 61, 61, 2000000}, 0x80B50008},
                          {{2024, 13, 40, 25, 61, 61, 2000000}, 0x80B50009},
                          {{1900, 2, 29, 0, 0, 0, 0}, 0x80B5000A},
                          {{2024, 2, 30, 0, 0, 0, 0}, 0x80B5000A},
                          {{2024, 2, 29, 24, 60, 60, 1000000}, 0x80B5000B},
                          {{2024, 2, 29, 23, 60, 60, 1000000}, 0x80B5000C},
                          {{2024, 2, 29, 23, 59, 60, 1000000}, 0x80B5000D},
                          {{2024, 2, 29, 23, 59, 59, 1000000}, 0x80B5000E}};
    using GetTick = int32_t (*)(const runtime_rtc_date*, uint64_t*);
    for (const Case& c : cases) {
        uint64_t tick = 0;
        EXPECT_EQ(Rtc<GetTick>("sceRtcGetTick")(&c.date, &tick), E(c.error)) << c.date.year;
    }
    uint64_t tick = 0;
    EXPECT_EQ(Rtc<GetTick>("sceRtcGetTick")(nullptr, &tick), E(0x80B50002));
    using Day = int32_t (*)(int32_t, int32_t, int32_t);
    const auto day = Rtc<Day>("sceRtcGetDayOfWeek");
    // Weekdays count from Sunday as 0, so this Tuesday gives 2. The date is valid because 2000 is
    // divisible by 400.
    EXPECT_EQ(day(2000, 2, 29), 2);
    EXPECT_EQ(day(1, 1, 1), 1);
    EXPECT_EQ(day(1900, 2, 29), E(0x80B5000A));
    EXPECT_EQ(day(2024, 13, 1), E(0x80B50009));
    EXPECT_EQ(day(-5, 1, 1), E(0x80B50008));
    // Every day of a 1000-year span against the C library's weekday.
    for (int64_t s = -2208988800LL; s < 30000000000LL; s += 86400 * 37) {
        // The loop moves 37 days at a time. That is five weeks and two days, so seven steps in a
        // row meet all seven weekdays, and month ends and leap days are crossed at varying points.
        const time_t t = static_cast<time_t>(s);
        std::tm u{};
        gmtime_r(&t, &u);
        // Fatal, so one wrong rule stops the loop at its first bad date and prints the seconds
        // needed to repeat it.
        ASSERT_EQ(day(u.tm_year + 1900, u.tm_mon + 1, u.tm_mday), u.tm_wday) << s;
    }
}

TEST(Rtc, TimeT) {
    using Get = int32_t (*)(const runtime_rtc_date*, int64_t*);
    using Set = int32_t (*)(runtime_rtc_date*, int64_t);
    int64_t seconds = 5;
    // One second before 1970 would be -1, but the getter returns success and 0. The initial 5
    // proves that the 0 was stored.
    const runtime_rtc_date before{1969, 12, 31, 23, 59, 59, 0};
    EXPECT_EQ(Rtc<Get>("sceRtcGetTime_t")(&before, &seconds), 0);
    EXPECT_EQ(seconds, 0);
    const runtime_rtc_date later{2001, 9, 9, 1, 46, 40, 0};
    EXPECT_EQ(Rtc<Get>("sceRtcGetTime_t")(&later, &seconds), 0);
    EXPECT_EQ(seconds, 1000000000);
    runtime_rtc_date d{};
    // The setter is stricter than the getter: it rejects a negative time rather than clamping it
    // to 0.
    EXPECT_EQ(Rtc<Set>("sceRtcSetTime_t")(&d, -1), E(0x80B50003));
    EXPECT_EQ(Rtc<Set>("sceRtcSetTime_t")(&d, 1000000000), 0);
    EXPECT_EQ(d.year, 2001);
    EXPECT_EQ(d.hour, 1);
    EXPECT_EQ(d.minute, 46);
    EXPECT_EQ(d.second, 40);
}

// Formats one tick as if the host were in the given zone. The Zone object lives until the function
// returns, so each call can use a different zone and leaves TZ restored.
std::string Rfc2822(const char* tz, const uint64_t* tick) {
    Zone zone(tz);
    char text[64];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(Rtc<int32_t (*)(char*, const uint64_t*)>("sceRtcFormatRFC2822LocalTime")(text, tick),
              0);
    return text;
}

TEST(Rtc, Rfc2822WithTheHostZone) {
    const uint64_t tick = TickOf({2024, 3, 5, 13, 7, 9, 0});
    // 13:07:09 UTC plus one hour. The offset printed has the usual sign, the reverse of the one in
    // the TZ string.
    EXPECT_EQ(Rfc2822("<+01>-1", &tick), "Tue, 05 Mar 2024 14:07:09 +0100");
    // A zone 30 seconds behind UTC moves the time to 13:06:39, but the printed offset has whole
    // minutes only. It becomes +0000, with a plus sign although the offset is slightly negative.
    EXPECT_EQ(Rfc2822("<-0000>0:00:30", &tick), "Tue, 05 Mar 2024 13:06:39 +0000");
    // The half hour has to follow the sign of the hours: 13:07:09 less 3:30 is 09:37:09, printed
    // as -0330.
    EXPECT_EQ(Rfc2822("<-0330>3:30", &tick), "Tue, 05 Mar 2024 09:37:09 -0330");
    // A tick far beyond the year 9999 still gives a bounded text.
    const uint64_t far = ~0ull;
    EXPECT_LT(Rfc2822("UTC0", &far).size(), 64u);
    // No tick: now.
    EXPECT_EQ(Rfc2822("UTC0", nullptr).size(), 31u);
}

TEST(Rtc, UtcAndLocalConversions) {
    Zone zone("<+0530>-5:30");
    using Convert = int32_t (*)(const uint64_t*, uint64_t*);
    const uint64_t utc = TickOf({2024, 3, 5, 13, 7, 9, 0});
    uint64_t local = 0;
    uint64_t back = 0;
    EXPECT_EQ(Rtc<Convert>("sceRtcConvertUtcToLocalTime")(&utc, &local), 0);
    // 330 minutes are 19,800,000,000 microseconds, more than 32 bits can hold, hence the ull on
    // the first factor.
    EXPECT_EQ(local - utc, 330ull * 60 * 1'000'000);
    // The zone has one fixed offset and no summer time, so no local time is ambiguous and the way
    // back must give the exact tick.
    EXPECT_EQ(Rtc<Convert>("sceRtcConvertLocalTimeToUtc")(&local, &back), 0);
    EXPECT_EQ(back, utc);
    EXPECT_EQ(Rtc<Convert>("sceRtcConvertLocalTimeToUtc")(nullptr, &back), E(0x80B50002));
    // The current time against the host's clock, within a generous margin.
    uint64_t now = 0;
    EXPECT_EQ(Rtc<int32_t (*)(uint64_t*)>("sceRtcGetCurrentTick")(&now), 0);
    const uint64_t host = kRtcEpochTick + static_cast<uint64_t>(std::time(nullptr)) * 1'000'000;
    // Both values are unsigned, so the smaller is subtracted from the larger. A plain difference
    // would wrap to a huge number whenever the host's clock, cut to whole seconds, lies on the
    // other side.
    EXPECT_LT(now > host ? now - host : host - now, 120ull * 1'000'000);
    runtime_rtc_date clock{};
    using Clock = int32_t (*)(runtime_rtc_date*, int32_t);
    EXPECT_EQ(Rtc<Clock>("sceRtcGetCurrentClock")(&clock, 0), 0);
    EXPECT_GE(clock.year, 2024);
    EXPECT_EQ(Rtc<int32_t (*)(runtime_rtc_date*)>("sceRtcGetCurrentClockLocalTime")(nullptr),
              E(0x80B50002));
}

} // namespace
