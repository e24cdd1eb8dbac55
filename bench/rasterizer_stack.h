// The Vulkan objects and command processor a rasterizer benchmark drives,
// with the guest-range checks pointed at the benchmark's window.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/guest_window.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "gpu/shim/memory_manager.h"
#include "runtime/kernel/fault.h"
#include "runtime/loader/runtime.h"
#include "runtime/memory/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Bench {

// A fresh folder (a mkdtemp pattern, made in place) for the caches and
// shaders of the run under the given title; the caller removes it.
inline bool UseCacheFolder(char* folder, const char* title) {
    if (mkdtemp(folder) == nullptr) {
        return false;
    }
    Common::Singleton<Common::ElfInfo>::Instance()->Fill("", title, 0, 0);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
    Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder);
    return true;
}

// What a rasterizer benchmark needs before its stack: the guest runtime with
// GPU-written pages served on fault, its window of guest memory, and a fresh
// cache folder (a mkdtemp pattern) under the given title, removed when the
// run ends, early returns included.
class GuestBench {
public:
    GuestBench(u64 base, u64 size, const char* folder_pattern, const char* title)
        : runtime_started{StartRuntime()}, window{base, size}, folder{folder_pattern} {
        folder_made = UseCacheFolder(folder.data(), title);
    }
    ~GuestBench() {
        if (folder_made) {
            std::filesystem::remove_all(folder);
        }
    }
    GuestBench(const GuestBench&) = delete;
    GuestBench& operator=(const GuestBench&) = delete;

    bool Ready() const { return window.Mapped() && folder_made; }

private:
    static bool StartRuntime() {
        runtime_memory_reserve();
        runtime_fault_install();
        runtime_set_gpu_enabled(true);
        return true;
    }

    bool runtime_started;
    GuestWindow window;
    std::string folder;
    bool folder_made = false;
};

struct RasterizerStack {
    // check_readable: also let the command processor ask which guest ranges it may read.
    explicit RasterizerStack(bool check_readable_) : check_readable{check_readable_} {}

    bool check_readable;
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, true};
    Vulkan::Runtime runtime{instance, scheduler};
    AmdGpu::Liverpool liverpool;
    // Set before the rasterizer is built, as each benchmark did by hand.
    bool checks_set = SetChecks(liverpool, check_readable);
    Vulkan::Rasterizer rasterizer{instance, scheduler, runtime, &liverpool};

private:
    static bool SetChecks(AmdGpu::Liverpool& liverpool, bool readable) {
        liverpool.guest_memory_check = InGuest;
        AmdGpu::SetFenceRangeCheck(InGuest);
        if (readable) {
            AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
        }
        return true;
    }
};

} // namespace Bench
