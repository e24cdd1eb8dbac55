// The bridge's entries that need no window: the symbol table, fault
// hand-off, cache flush, exit, the kernel service thread and the kernel
// shims.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/signal_dispatch.h"
#include "gpu/shim/kernel_service.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/services.h"
#include "gpu/shim/symbols.h"
#include "gpu/shim/tarvexgpu.h"
#include "port/port_settings.h"

namespace {

// The "threadsafe" style makes each death test start the test binary anew and run just that test,
// instead of going on from a plain fork. Threads started by earlier tests therefore don't matter,
// and globals such as the flush counter start from their initial values in the child.
class FreshChildren : public testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// googletest owns the object; deleting it here would free it twice.
[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

// Adding the same entries again on a repeated run changes no answer: the
// first entry of a NID keeps winning.
TEST(Bridge, ResolvesByTheNidBeforeTheHash) {
    Core::Loader::SymbolsResolver resolver;
    // The table outlives a single resolver object and a repeated run adds to it again, so only the
    // difference in the count is checked.
    const u32 before = tarvexgpu_symbol_count();
    resolver.AddSymbol("AAAAAAAAAAA", "libA", "libA", Core::Loader::SymbolType::Function, 0x1000);
    resolver.AddSymbol("AAAAAAAAAAA", "libB", "libB", Core::Loader::SymbolType::Function, 0x2000);
    // This resolver is gone at the end of the statement, yet "BBBB" must still resolve below:
    // entries don't belong to the object that added them.
    Core::Loader::SymbolsResolver{}.AddSymbol("BBBB", "libA", "libA",
                                              Core::Loader::SymbolType::Function, 0x3000);
    // Duplicates count too: the two entries sharing a NID and the "BBBB" one make 3.
    EXPECT_EQ(tarvexgpu_symbol_count(), before + 3);
    const struct {
        const char* name;
        uintptr_t address;
    } cases[] = {
        {"AAAAAAAAAAA#libA", 0x1000}, // first duplicate wins
        {"AAAAAAAAAAA#libB", 0x1000}, // the library is not compared
        {"AAAAAAAAAAA", 0x1000},      // no '#': compared whole
        {"BBBB", 0x3000},
        {"BBB#libA", 0},         // a prefix is not a match
        {"BBBBB", 0},            // neither is a longer key
        {"#AAAAAAAAAAA", 0},     // empty key
        {"CCCCCCCCCCC#libA", 0}, // unknown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tarvexgpu_resolve(c.name)), c.address) << c.name;
    }
    EXPECT_EQ(tarvexgpu_resolve(nullptr), nullptr);
    // 1 MiB of 'A' without '#', so the whole text is the key. It begins with the stored eleven
    // letters but must not match them.
    const std::string overlong(1 << 20, 'A');
    EXPECT_EQ(tarvexgpu_resolve(overlong.c_str()), nullptr);
}

bool declines(void*, void*) {
    return false;
}
bool takes_marked(void*, void* address) {
    return address == reinterpret_cast<void*>(0x1234);
}

TEST(Bridge, FaultsGoToTheDispatchHandlers) {
    auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    dispatch->InsertAccessViolationHandler(declines, 1);
    dispatch->InsertAccessViolationHandler(takes_marked, 2);
    // One handler returning true is enough for 1, even with declines registered beside it. 0x5678
    // is refused by both, which gives 0.
    EXPECT_EQ(tarvexgpu_handle_fault(nullptr, reinterpret_cast<void*>(0x1234)), 1);
    EXPECT_EQ(tarvexgpu_handle_fault(nullptr, reinterpret_cast<void*>(0x5678)), 0);
}

TEST(Bridge, GameInformationDefaults) {
    // The null strings must turn into the defaults checked below, while the version and attributes
    // pass through unchanged.
    const TarvexGpuConfig config{nullptr, nullptr, nullptr, 0x4508101, 7, 1920, 1080};
    Core::Emulator::FillElfInfo(config);
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    EXPECT_EQ(info->Title(), "");
    EXPECT_EQ(Common::ElfInfo::GameSerial(), "UNKNOWN");
    EXPECT_EQ(info->SdkVersion(), 0x4508101u);
    EXPECT_EQ(info->GetPSFAttributes(), 7u);
}

TEST(Bridge, WindowSizeFollowsTheOutputSizeSetting) {
    const TarvexGpuConfig config{"t", "id", nullptr, 0, 0, 1000, 700};
    auto& output_res = PortSettings::Get()->output_res;
    const int saved = output_res.load();
    // -1 and 8 sit just outside 0 to 7 and fall back to the config's own 1000x700.
    const struct {
        int setting, width, height;
    } cases[] = {{-1, 1000, 700}, {0, 1280, 720}, {4, 5120, 1440}, {7, 3840, 1080}, {8, 1000, 700}};
    for (const auto& c : cases) {
        output_res.store(c.setting);
        EXPECT_EQ(Bridge::WindowSizeFor(config), std::make_pair(c.width, c.height)) << c.setting;
    }
    // The setting is shared by the whole process. The loop uses EXPECT, so a failed case still
    // reaches this restore.
    output_res.store(saved);
}

TEST(Bridge, ServicesWithoutWindowOrOverlay) {
    char text[4] = "xyz";
    EXPECT_EQ(tarvexgpu_text_input_begin("a", "b"), 0);
    // The buffer must stay as it was when there is no input to report, hence the "xyz" check after
    // it.
    EXPECT_EQ(tarvexgpu_text_input_poll(text, sizeof(text)), 2);
    EXPECT_STREQ(text, "xyz");
    const char* labels[] = {"one"};
    EXPECT_EQ(tarvexgpu_choice_begin("t", labels, nullptr, 1, 0), 0);
    EXPECT_EQ(tarvexgpu_choice_begin("t", labels, nullptr, 0, 0), 0);
    EXPECT_EQ(tarvexgpu_choice_poll(), -2);
    EXPECT_EQ(tarvexgpu_overlay_captures_input(), 0);
    tarvexgpu_wait_while_paused(); // nothing can pause: returns
    // 150 must come back as 150: values above 100 are not clamped.
    PortSettings::Get()->master_volume.store(150);
    EXPECT_EQ(tarvexgpu_audio_volume_percent(), 150u);
    PortSettings::Get()->master_volume.store(100);
}

std::atomic<int> flushes{0};
// True only for a limit of 2000 ms, so the "drained" message also proves which limit the bridge
// passed.
bool FlushDrains(u32 limit_ms) {
    flushes += 1;
    return limit_ms == 2000;
}
bool FlushTimesOut(u32) {
    return false;
}

TEST(Bridge, CacheFlushReportsOnlyAnOpenedStore) {
    Bridge::SetStoreFlush(nullptr);
    testing::internal::CaptureStdout();
    tarvexgpu_flush_cache();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const int before = flushes.load();
    Bridge::SetStoreFlush(FlushDrains);
    testing::internal::CaptureStdout();
    tarvexgpu_flush_cache();
    // rfind with position 0 can match only at the start, so 0 means "begins with"; the elapsed
    // time that follows varies.
    EXPECT_EQ(
        testing::internal::GetCapturedStdout().rfind("Shader cache: queue drained at exit in ", 0),
        0u);
    EXPECT_EQ(flushes.load(), before + 1);
    Bridge::SetStoreFlush(FlushTimesOut);
    testing::internal::CaptureStdout();
    tarvexgpu_flush_cache();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout().rfind("Shader cache: queued writes NOT finished", 0),
        0u);
    Bridge::SetStoreFlush(nullptr);
}

TEST(BridgeDeathTest, FlushSwitchedOffStaysSilent) {
    // The variable is set in the child alone. Exit code 9 means the callback never ran, 8 that it
    // did. _Exit does not flush stdio, hence the fflush before it.
    EXPECT_EXIT(
        {
            setenv("TARVEX_CACHE_FLUSH_ON_EXIT", "0", 1);
            Bridge::SetStoreFlush(FlushDrains);
            tarvexgpu_flush_cache();
            std::fflush(stdout);
            std::_Exit(flushes.load() == 0 ? 9 : 8);
        },
        testing::ExitedWithCode(9), "");
}

TEST(BridgeDeathTest, ExitToDesktopEndsWithZeroOnce) {
    EXPECT_EXIT(
        {
            Bridge::SetStoreFlush(FlushDrains);
            tarvexgpu_exit_to_desktop();
        },
        testing::ExitedWithCode(0), "");
    // The guard lets exactly one thread through.
    EXPECT_EXIT(
        {
            Bridge::ExitOnce();
            std::_Exit(Bridge::Exiting() ? 4 : 5);
        },
        testing::ExitedWithCode(4), "");
}

TEST(KernelService, RunsTimersScheduledAfterARequest) {
    // Assigning over a running std::thread would terminate the process, so registration is done
    // only when no service thread exists yet.
    if (!Libraries::Kernel::service_thread.joinable()) {
        tarvexgpu_register_kernel();
    }
    std::mutex m;
    std::condition_variable cv;
    int fired = 0;
    // Destroying a timer cancels its wait, so the timers are kept until the test ends. The handler
    // ignores its error code and would count a cancelled wait as fired.
    std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
    // Each round starts after the previous timer has fired, so a service thread that stops once it
    // runs out of work fails in the second round.
    for (int round = 0; round < 3; ++round) {
        auto& timer = timers.emplace_back(std::make_unique<boost::asio::steady_timer>(
            Libraries::Kernel::io_context, std::chrono::milliseconds{1}));
        timer->async_wait([&](const boost::system::error_code&) {
            std::scoped_lock lock{m};
            ++fired;
            cv.notify_all();
        });
        Libraries::Kernel::KernelSignalRequest();
        std::unique_lock lock{m};
        // The predicate covers a timer that fires before the wait begins. The 30 seconds only
        // bound a failure.
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds{30}, [&] { return fired == round + 1; }));
    }
}

TEST(KernelShims, AnswersOfTheHostCalls) {
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(nullptr),
              static_cast<s32>(0x80020016));
    // Starts at -1 so that a call that returns 0 without writing is noticed.
    s32 sdk = -1;
    EXPECT_EQ(Libraries::Kernel::sceKernelGetCompiledSdkVersion(&sdk), 0);
    EXPECT_EQ(static_cast<u32>(sdk), Bridge::SdkVersion());
    EXPECT_EQ(Libraries::Kernel::sceKernelIsNeoMode(), 0);
    EXPECT_EQ(Libraries::Kernel::sceKernelGetTscFrequency(), 1'000'000'000u);
    const u64 t0 = Libraries::Kernel::sceKernelReadTsc();
    EXPECT_EQ(Libraries::Kernel::sceKernelUsleep(2000), 0);
    // At 1,000,000,000 ticks per second a tick is one nanosecond, so sleeping 2000 microseconds
    // takes at least 2,000,000 ticks.
    EXPECT_GE(Libraries::Kernel::sceKernelReadTsc() - t0, 2'000'000u);
    EXPECT_EQ(Libraries::Kernel::__Error(), Libraries::Kernel::__Error());
    // Two null results would pass the equality check above, so null is ruled out separately.
    EXPECT_NE(Libraries::Kernel::__Error(), nullptr);
}

} // namespace
