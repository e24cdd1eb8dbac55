#pragma once
// Doubles for the page manager's tests: a rasterizer whose answers the test
// sets, and an implementation that records its protection requests.
#include <atomic>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "video_core/page_manager.h"

namespace VideoCore::Testing {

using Perm = Core::MemoryPermission;
// (address, size, permission) of one Protect call.
using ProtectCall = std::tuple<u64, u64, Perm>;

struct FakeRasterizer : PageFaultRasterizer {
    std::atomic<bool> mapped{true};
    std::atomic<bool> gpu_side{false};
    std::atomic<bool> worker{false};
    std::atomic<bool> answer{true};
    std::mutex mutex;
    std::vector<std::tuple<char, u64, u64, bool>> calls; // ('w' or 'r', address, size, gpu)
    std::vector<const void*> rips_seen;                  // port_fault_rip during OnWriteFault

    bool IsMapped(u64, u64) override { return mapped; }
    bool IsGpuSideThread() override { return gpu_side; }
    bool OnDrawPreparationWorker() override { return worker; }
    bool OnWriteFault(u64 address, bool gpu) override {
        std::scoped_lock lock{mutex};
        calls.emplace_back('w', address, 8, gpu);
        rips_seen.push_back(port_fault_rip);
        return answer;
    }
    bool ReadMemory(u64 address, u64 size, bool gpu) override {
        std::scoped_lock lock{mutex};
        calls.emplace_back('r', address, size, gpu);
        return answer;
    }
};

class RecordingImpl final : public PageManager::Impl {
public:
    explicit RecordingImpl(PageFaultRasterizer* rasterizer) : Impl{rasterizer} {}
    void Protect(u64 address, u64 size, Perm permission) override {
        std::scoped_lock lock{mutex};
        calls.emplace_back(address, size, permission);
    }
    std::vector<ProtectCall> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }

private:
    std::mutex mutex;
    std::vector<ProtectCall> calls;
};

// A page manager over a RecordingImpl, with the recorder at hand.
struct RecordingPageManager {
    explicit RecordingPageManager(PageFaultRasterizer* rasterizer) {
        auto impl = std::make_unique<RecordingImpl>(rasterizer);
        recorder = impl.get();
        manager = std::make_unique<PageManager>(std::move(impl));
    }
    RecordingImpl* recorder;
    std::unique_ptr<PageManager> manager;
};

} // namespace VideoCore::Testing
