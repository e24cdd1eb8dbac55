/*
 * Decides whether optional device memory still fits and keeps a ledger of what each feature was
 * granted. Take weighs a request against the budget less the live count from `used`, the bytes
 * held outside the allocator and the open reservations; Settle ends a reservation once that count
 * covers it, and Give takes the bytes off again. GiveWay empties the list of releasers and runs
 * them to get memory back. One mutex guards holders and releasers, and BudgetHold ties a Give to
 * an object's lifetime.
 */
#include "video_core/renderer_vulkan/device/vk_memory_budget.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace Vulkan {

namespace {

using Common::MiB;

// To the nearest MiB, and at least 1 for any bytes at all.
u64 Mib(u64 bytes) {
    // Adding half a MiB before the division rounds to nearest: 1.5 MiB gives 2, while 0.25 MiB
    // would give 0 and is raised to 1.
    return bytes == 0 ? 0 : std::max<u64>(1, (bytes + MiB / 2) / MiB);
}

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

std::string RefusalLine(std::string_view feature, const BudgetFigures& figures) {
    return fmt::format("{}: off (needs {} MiB, {} MiB left of a {} MiB budget)", feature,
                       Mib(figures.need), figures.left / MiB, figures.budget / MiB);
}

u64 CappedBudget(u64 budget, u64 cap_mib) {
    if (cap_mib == 0) {
        return budget;
    }
    // The cap is first held to 2^44 - 1 so that the shift to bytes cannot overflow; a cap of 2048
    // becomes 2147483648 bytes.
    return std::min(budget, std::min(cap_mib, ~u64{0} >> 20) << 20);
}

MemoryBudget::MemoryBudget(u64 budget_, UsedBytes used_) : budget{budget_}, used{std::move(used_)} {
}

// The caller holds the mutex, and `used` runs under it, so that function must not call back into
// this budget. With a budget of 1000, 600 used, 100 own and 50 reserved, 250 is left.
u64 MemoryBudget::LeftLocked() const {
    u64 now = used();
    for (const Holder& holder : holders) {
        now += holder.own + holder.reserved;
    }
    // Use can exceed the budget, and the unsigned subtraction would then wrap to a huge amount of
    // room.
    return now >= budget ? 0 : budget - now;
}

u64 MemoryBudget::Left() const {
    std::scoped_lock lock{mutex};
    return LeftLocked();
}

MemoryBudget::Holder& MemoryBudget::HolderOf(std::string_view feature) {
    const auto it = std::find_if(holders.begin(), holders.end(),
                                 [feature](const Holder& h) { return h.feature == feature; });
    if (it != holders.end()) {
        return *it;
    }
    // Growing the vector can move every holder, so callers use the returned reference only under
    // the lock they found it with.
    return holders.emplace_back(Holder{std::string{feature}});
}

const MemoryBudget::Holder* MemoryBudget::FindHolder(std::string_view feature) const {
    const auto it = std::find_if(holders.begin(), holders.end(),
                                 [feature](const Holder& h) { return h.feature == feature; });
    return it != holders.end() ? &*it : nullptr;
}

bool MemoryBudget::Take(std::string_view feature, u64 bytes, Source source) {
    std::string line;
    {
        std::scoped_lock lock{mutex};
        const u64 left = LeftLocked();
        Holder& holder = HolderOf(feature);
        if (bytes <= left) {
            holder.bytes += bytes;
            (source == Source::Own ? holder.own : holder.reserved) += bytes;
            return true;
        }
        if (holder.refused) {
            return false;
        }
        holder.refused = true;
        // The line is built under the lock from the figures that decided the refusal, then printed
        // after the lock is released.
        line = RefusalLine(feature, {bytes, left, budget});
    }
    PrintLine(line);
    return false;
}

void MemoryBudget::Settle(std::string_view feature, u64 bytes) {
    std::scoped_lock lock{mutex};
    Holder& holder = HolderOf(feature);
    holder.reserved -= std::min(holder.reserved, bytes);
}

void MemoryBudget::Give(std::string_view feature, u64 bytes, Source source) {
    std::scoped_lock lock{mutex};
    Holder& holder = HolderOf(feature);
    holder.bytes -= std::min(holder.bytes, bytes);
    u64& part = source == Source::Own ? holder.own : holder.reserved;
    part -= std::min(part, bytes);
}

u32 MemoryBudget::Register(std::string_view feature, Releaser releaser) {
    std::scoped_lock lock{mutex};
    const u32 id = next_id++;
    releasers.push_back({id, std::string{feature}, std::move(releaser)});
    return id;
}

void MemoryBudget::Unregister(u32 id) {
    std::scoped_lock lock{mutex};
    std::erase_if(releasers, [id](const Registered& r) { return r.id == id; });
}

u64 MemoryBudget::GiveWay() {
    std::vector<Registered> asked;
    {
        std::scoped_lock lock{mutex};
        // Releasers call Give, which locks this same non-recursive mutex, so they must run without
        // it. Swapping the list out also means a second GiveWay does not ask them again.
        asked.swap(releasers);
    }
    u64 total = 0;
    for (Registered& user : asked) {
        const u64 released = user.releaser();
        total += released;
        if (released == 0) {
            continue; // it held nothing and stays as it was
        }
        PrintLine(fmt::format("{}: off (gave its {} MiB back for the frame images)", user.feature,
                              Mib(released)));
    }
    return total;
}

u64 MemoryBudget::Held() const {
    std::scoped_lock lock{mutex};
    u64 total = 0;
    for (const Holder& holder : holders) {
        total += holder.bytes;
    }
    return total;
}

u64 MemoryBudget::HeldBy(std::string_view feature) const {
    std::scoped_lock lock{mutex};
    const Holder* holder = FindHolder(feature);
    return holder != nullptr ? holder->bytes : 0;
}

bool MemoryBudget::Refused(std::string_view feature) const {
    std::scoped_lock lock{mutex};
    const Holder* holder = FindHolder(feature);
    return holder != nullptr && holder->refused;
}

BudgetHold::BudgetHold(MemoryBudget& budget_, std::string_view feature_, u64 bytes_)
    : budget{&budget_}, feature{feature_}, bytes{bytes_} {
}

BudgetHold::~BudgetHold() {
    Release();
}

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : budget{std::exchange(other.budget, nullptr)}, feature{other.feature}, bytes{std::exchange(
                                                                                other.bytes, 0)} {
}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
        Release();
        // Emptying the source leaves its destructor nothing to give back, so the bytes are
        // returned once.
        budget = std::exchange(other.budget, nullptr);
        feature = other.feature;
        bytes = std::exchange(other.bytes, 0);
    }
    return *this;
}

void BudgetHold::Release() {
    if (budget != nullptr) {
        budget->Give(feature, bytes);
        budget = nullptr;
        bytes = 0;
    }
}

} // namespace Vulkan
