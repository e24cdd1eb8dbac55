/*
 * Copies one image out of the GPU into a host-readable buffer and writes its bytes to a file after
 * the device has run the copy. DumpRaw settles the format name and the path, then hands over to
 * DumpRawImage, which records the copy and a barrier towards the host into the caller's command
 * buffer. A PendingDump owns the buffer meanwhile and moves into an operation deferred on the
 * scheduler, which later calls its Write. The path helpers and the trigger check work without a
 * device.
 */
#include "video_core/renderer_vulkan/device/vk_raw_dump.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/path_util.h"
#include "common/whole_file.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

namespace {

struct NamedFormat {
    vk::Format format;
    const char* name;
};
// Unorm and sRGB variants share a name because the copy moves raw bytes without converting them,
// so only the channel order differs between files.
constexpr NamedFormat FormatNames[] = {
    {vk::Format::eR8G8B8A8Unorm, "rgba"},
    {vk::Format::eR8G8B8A8Srgb, "rgba"},
    {vk::Format::eB8G8R8A8Unorm, "bgra"},
    {vk::Format::eB8G8R8A8Srgb, "bgra"},
};

// The host copy of one dump until its file is written. Dropped unrun (the
// scheduler stopping first), it still releases its buffer.
struct PendingDump {
    MemoryAllocator* allocator = nullptr;
    vk::Buffer buffer{};
    Allocation* allocation = nullptr;
    u64 size = 0;
    std::string path;

    PendingDump() = default;
    PendingDump(const PendingDump&) = delete;
    PendingDump& operator=(const PendingDump&) = delete;
    // Covers every way out of DumpRawImage once the buffer exists, including the return for an
    // unmapped one. A null allocation means there is nothing to free.
    ~PendingDump() {
        if (allocation != nullptr) {
            allocator->DestroyBuffer(buffer, allocation);
        }
    }

    // Renamed into place whole: the frame check and tests read dumps while
    // the program still writes later ones.
    void Write() const {
        // Makes the device's writes visible to the host before the mapped bytes are read. The
        // result is dropped, so a failure here does not stop the write.
        static_cast<void>(allocator->Invalidate(*allocation));
        const std::span<const u8> bytes{reinterpret_cast<const u8*>(allocation->mapped), size};
        if (const int error =
                Common::FS::WriteFileWhole(path, bytes, Common::FS::Durability::Unsynced);
            error != 0) {
            LOG_WARNING(LogClass, "Raw dump {} not written: {}", path,
                        Common::FS::ErrorText(error));
        }
    }
};

} // namespace

const char* RawDumpFormatName(vk::Format format) {
    for (const NamedFormat& entry : FormatNames) {
        if (entry.format == format) {
            return entry.name;
        }
    }
    return nullptr;
}

std::string RawDumpDirectory(const char* env_value) {
    // An empty variable counts as unset.
    if (env_value == nullptr || *env_value == '\0') {
        return Common::FS::PathToUTF8String(Common::FS::GpuUserFolder() / "dump");
    }
    return env_value;
}

std::optional<std::string> RawDumpPath(std::string_view dir, std::string_view name, s32 index,
                                       u32 width, u32 height, std::string_view format_name) {
    // With dir "/tmp/d", name "frame", index 7 and 1280x720 "rgba" this gives
    // "/tmp/d/frame_007_1280x720_rgba.raw"; index 1234 keeps all four digits.
    std::string path =
        fmt::format("{}/{}_{:03d}_{}x{}_{}.raw", dir, name, index, width, height, format_name);
    if (path.size() > RawDumpMaxPath) {
        return std::nullopt;
    }
    return path;
}

const std::string& RawDumpFolder() {
    // Initialised on the first call, so later changes to the environment have no effect and the
    // returned reference stays valid.
    static const std::string dir = RawDumpDirectory(std::getenv("TARVEX_DUMP_DIR"));
    return dir;
}

bool ConsumeDumpTrigger(const char* path) {
    struct stat info {};
    // lstat: a link is never followed, and unlink removes a name, never
    // what a link points to.
    if (path == nullptr || *path == '\0' || ::lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // The result of unlink decides: if two callers race for one file, only one removal succeeds
    // and only that caller sees true.
    return ::unlink(path) == 0;
}

void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, vk::Image image,
             vk::ImageLayout layout, u32 width, u32 height, const char* name, s32 index,
             vk::Format format) {
    const char* const format_name = RawDumpFormatName(format);
    if (format_name == nullptr) {
        LOG_WARNING(LogClass, "Skipping raw {} capture: unsupported format {} ({}x{})", name,
                    vk::to_string(format), width, height);
        return;
    }
    const std::string& dir = RawDumpFolder();
    std::optional<std::string> path = RawDumpPath(dir, name, index, width, height, format_name);
    if (!path) {
        // A shortened path could name another file: refuse instead.
        LOG_WARNING(LogClass,
                    "Skipping raw {} capture: its path under \"{}\" is longer than {} "
                    "characters",
                    name, dir, RawDumpMaxPath);
        return;
    }

    // An error here does not end the dump; the later file write reports its own failure.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // The texel size of 4 holds because RawDumpFormatName accepted the format, and its table lists
    // 4-byte formats only.
    static_cast<void>(DumpRawImage(
        instance, scheduler, cmd,
        {image, layout, vk::ImageAspectFlagBits::eColor, width, height, 4}, std::move(*path)));
}

bool DumpRawImage(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                  const RawImage& image, std::string path) {
    auto dump = std::make_unique<PendingDump>();
    dump->allocator = &instance.GetAllocator();
    // Widened before multiplying: 32768 x 32768 x 4 is 4294967296, one more than 32 bits can hold.
    dump->size = u64{image.width} * image.height * image.texel_bytes;
    dump->path = std::move(path);
    vk::BufferCreateInfo buffer_ci{};
    buffer_ci.size = dump->size;
    buffer_ci.usage = vk::BufferUsageFlagBits::eTransferDst;
    buffer_ci.sharingMode = vk::SharingMode::eExclusive;
    AllocationCreateInfo alloc_ci{};
    alloc_ci.usage = MemoryUsage::Readback;
    alloc_ci.prefer_host = true;
    if (dump->allocator->CreateBuffer(buffer_ci, alloc_ci, dump->buffer, dump->allocation) !=
        vk::Result::eSuccess) {
        // Keeps the destructor from releasing a buffer that was not created.
        dump->allocation = nullptr;
        return false;
    }
    if (dump->allocation->mapped == nullptr) {
        return false;
    }

    // Zero row length and image height mean tightly packed rows, which is what the size computed
    // above assumes.
    const vk::BufferImageCopy region{
        0, 0, 0, {image.aspect, 0, 0, 1}, {0, 0, 0}, {image.width, image.height, 1}};
    cmd.copyImageToBuffer(image.image, image.layout, dump->buffer, region);
    // The host reads the bytes once the timeline passes the submission.
    vk::BufferMemoryBarrier2 to_host{};
    to_host.srcStageMask = vk::PipelineStageFlagBits2::eCopy;
    to_host.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
    to_host.dstStageMask = vk::PipelineStageFlagBits2::eHost;
    to_host.dstAccessMask = vk::AccessFlagBits2::eHostRead;
    to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_host.buffer = dump->buffer;
    to_host.size = VK_WHOLE_SIZE;
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, 0, nullptr, 1, &to_host, 0, nullptr});

    // The closure takes ownership because the buffer must outlive this call, until the device has
    // finished copying into it.
    scheduler.DeferPriorityOperation([dump = std::move(dump)] { dump->Write(); });
    return true;
}

} // namespace Vulkan
