#pragma once
// The device-local budget that optional features share. What shows the game
// (the swapchain, the presenter's frame images, the guest's own images and
// buffers) allocates as before; optional device memory (object motion's
// buffers, frame generation's images and context, the FSR 3 upscaler
// context, the scene proxies) is taken only within what is left of the
// budget:
//
//   MemoryBudget& budget = instance.GetMemoryBudget();
//   if (!budget.Take("Object motion", bytes)) {
//       return; // "Object motion: off (needs ..., ... left of a ... budget)"
//   }
//   ... allocate; once made: budget.Settle("Object motion", bytes);
//   on failure or when done: budget.Give("Object motion", bytes);
//
// Bytes taken are reserved until their allocation is made and the
// allocator counts it (Settle), so that two takes before either allocation
// are not both granted from the same room.
//
// A user that can let its memory go while the program runs registers a
// releaser; when a frame image does not fit, the presenter calls GiveWay and
// tries again. Releasers run on the thread that calls GiveWay, which has
// drained the rasterizer's recording: they wait for their GPU work, free
// their memory, Give it back and turn their feature off for the rest of the
// run.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Vulkan {

struct BudgetFigures {
    u64 need = 0;
    u64 left = 0;
    u64 budget = 0;
};

// "<feature>: off (needs N MiB, M MiB left of a B MiB budget)": the need to
// the nearest MiB (at least 1), what is left and the budget in whole MiB.
std::string RefusalLine(std::string_view feature, const BudgetFigures& figures);

// The device-local budget the program plans with (vram_budget), capped by
// cap_mib when that is not 0 (the test switch TARVEX_TEST_VRAM_BUDGET_MB).
u64 CappedBudget(u64 budget, u64 cap_mib);

class MemoryBudget {
public:
    // used: the device-local bytes allocated right now (every user, the
    // optional ones included).
    using UsedBytes = std::function<u64()>;
    // Frees what the user holds and returns the bytes it gave back.
    using Releaser = std::function<u64()>;

    MemoryBudget(u64 budget, UsedBytes used);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Where held bytes live: memory from the renderer's allocator is counted
    // in `used` already; memory a feature allocates itself (a context of
    // an upscaling library) only through what it holds here.
    enum class Source : u8 { Allocator, Own };

    // True when bytes fit in what is left; the feature then holds them until
    // it gives them back. Otherwise the feature's refusal line is printed
    // (once per feature for the whole run) and nothing is held.
    bool Take(std::string_view feature, u64 bytes, Source source = Source::Allocator);
    // Allocator bytes taken are allocated now: `used` counts them from here
    // on, so their reservation ends.
    void Settle(std::string_view feature, u64 bytes);
    // Bytes given back end a reservation not yet settled first.
    void Give(std::string_view feature, u64 bytes, Source source = Source::Allocator);

    // The releaser is called by GiveWay until Unregister; the returned
    // number identifies it.
    u32 Register(std::string_view feature, Releaser releaser);
    void Unregister(u32 id);
    // Asks every registered user to let its memory go (each once; a user
    // is unregistered once asked); each that gave some back says so in one
    // line. Returns the bytes given back.
    u64 GiveWay();

    u64 Budget() const { return budget; }
    u64 Left() const;
    // Bytes that optional users hold now, over all of them and by feature.
    u64 Held() const;
    u64 HeldBy(std::string_view feature) const;
    // Whether the feature has been refused (its line printed) in this run.
    bool Refused(std::string_view feature) const;

private:
    struct Holder {
        std::string feature;
        u64 bytes = 0;
        u64 own = 0;      // the part of bytes allocated outside the allocator
        u64 reserved = 0; // allocator bytes taken, not yet allocated
        bool refused = false;
    };
    struct Registered {
        u32 id = 0;
        std::string feature;
        Releaser releaser;
    };
    Holder& HolderOf(std::string_view feature);
    const Holder* FindHolder(std::string_view feature) const;
    u64 LeftLocked() const;

    u64 budget;
    UsedBytes used;
    mutable std::mutex mutex;
    std::vector<Holder> holders;
    std::vector<Registered> releasers;
    u32 next_id = 1;
};

// Bytes already taken for one object, given back when the holder goes.
// The feature's name must outlive the holder (a string literal).
class BudgetHold {
public:
    BudgetHold() = default;
    BudgetHold(MemoryBudget& budget, std::string_view feature, u64 bytes);
    ~BudgetHold();
    BudgetHold(BudgetHold&& other) noexcept;
    BudgetHold& operator=(BudgetHold&& other) noexcept;
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

private:
    void Release();

    MemoryBudget* budget = nullptr;
    std::string_view feature;
    u64 bytes = 0;
};

} // namespace Vulkan
