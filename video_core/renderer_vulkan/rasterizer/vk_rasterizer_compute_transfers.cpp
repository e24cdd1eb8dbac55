// Compute dispatches that treat a surface as a plain buffer only to copy or
// clear it: done as image transfers (or a metadata note) instead, so that
// the surface is not shuttled between image and buffer form.

#include <array>
#include <cstring>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/log.h"
#include "gpu/shim/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_to_vk.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace Vulkan {

namespace {

// Recognises a dispatch by its shape (thread count, buffer list, sizes against dim_x) and does its
// work here. The three Rasterizer methods are tests with an effect: true means the copy, clear or
// metadata note has already been made in place of the dispatch, false that the dispatch was not
// taken over. The copy and clear tests share the two-buffer check and then look for cached images
// whose guest size equals the buffer size. The metadata test goes by the addresses of the guest
// buffers.
constexpr u32 ShapeThreads = 64;
constexpr u64 CopyBytesPerGroup = 256;
constexpr u32 ClearElementsPerGroup = 128;
// Four 32-bit components, the size of vk::ClearColorValue, so the memcpy into clear.color fills it
// exactly.
constexpr u64 ClearValueBytes = 16;

const Shader::Info* ComputeStage(const Pipeline* pipeline) {
    return pipeline->Stage(std::size_t(Shader::SwStage::Compute));
}

// 64 threads per group, no images, two buffers or three with the flat
// user-data buffer last.
bool TwoBufferShape(const Shader::Info& info, const AmdGpu::ComputeProgram& cs) {
    if (cs.NumThreadsX() != ShapeThreads || !info.images.empty()) {
        return false;
    }
    const std::size_t count = info.buffers.size();
    // A third buffer passes only as the flat user-data buffer; the callers then use buffers 0 and
    // 1 and ignore it.
    return count == 2 || (count == 3 && info.buffers[2].buffer_kind == Shader::BufferKind::Flatbuf);
}

// The compute stage when the dispatch has the two-buffer shape, else null.
const Shader::Info* TwoBufferStage(const Pipeline* pipeline, const AmdGpu::ComputeProgram& cs) {
    const Shader::Info* info = ComputeStage(pipeline);
    return info != nullptr && TwoBufferShape(*info, cs) ? info : nullptr;
}

// The buffer's data format as the format tables read it.
u32 TableDataFormat(const AmdGpu::Buffer& sharp) {
    const u32 format = u32(sharp.GetDataFmt());
    // Formats 7 and 8 are looked up as 6 and 9; other values pass through unchanged, so the caller
    // still has to check the range.
    return format == 7 ? 6 : format == 8 ? 9 : format;
}

} // namespace

bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    const AmdGpu::ComputeProgram& cs = CurrentComputeProgram();
    const Shader::Info* info = TwoBufferStage(pipeline, cs);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& first = info->buffers[0];
    const Shader::BufferResource& second = info->buffers[1];
    // Both buffers must be formatted and exactly one written. Two written or two read-only buffers
    // leave no clear source and destination.
    if (first.is_formatted == 0 || second.is_formatted == 0 ||
        (first.is_written != 0) == (second.is_written != 0)) {
        return false;
    }
    const AmdGpu::Buffer first_sharp = first.GetSharp(*info);
    const AmdGpu::Buffer second_sharp = second.GetSharp(*info);
    const u64 size = first_sharp.GetSize();
    // The dispatch must cover the whole range at 256 bytes per group: a 1048576-byte buffer needs
    // dim_x to be 4096.
    if (second_sharp.GetSize() != size || size / CopyBytesPerGroup != cs.dim_x) {
        return false;
    }
    const VideoCore::ImageId first_id =
        texture_cache.FindImageFromRange(first_sharp.Address(), size, true);
    const VideoCore::ImageId second_id =
        texture_cache.FindImageFromRange(second_sharp.Address(), second_sharp.GetSize(), false);
    if (first_id == VideoCore::NullImageId || second_id == VideoCore::NullImageId) {
        return false;
    }
    VideoCore::Image& first_image = texture_cache.GetImage(first_id);
    VideoCore::Image& second_image = texture_cache.GetImage(second_id);
    const VideoCore::ImageInfo& a = first_image.info;
    const VideoCore::ImageInfo& b = second_image.info;
    // The buffers must span both images entirely, and equal pitch and element size make a linear
    // byte copy equivalent to an image copy.
    if (a.guest_size != size || b.guest_size != size || a.pitch != b.pitch ||
        a.bits_per_element != b.bits_per_element) {
        return false;
    }
    // The direction follows which buffer is written, not the slot order, so either slot may be the
    // source.
    const bool first_is_source = first.is_written == 0;
    return runtime.CopyColorAndDepth(first_is_source ? &first_image : &second_image,
                                     first_is_source ? &second_image : &first_image);
}

bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr) {
        return false;
    }
    const auto is_meta = [this](const AmdGpu::Buffer& sharp) {
        return texture_cache.FindMetaEntry(sharp.Address()).has_value();
    };
    // All buffers are checked for metadata reads before anything is marked; in a single loop, a
    // written buffer in an early slot could be marked cleared before a later slot showed a read.
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.buffer_kind == Shader::BufferKind::Guest && buffer.is_written == 0 &&
            is_meta(buffer.GetSharp(*info))) {
            // The shader reads metadata: it is not a clear.
            return false;
        }
    }
    if (info->has_bitwise_xor != 0) {
        // Tiled metadata addresses are computed with XOR.
        return false;
    }
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.buffer_kind != Shader::BufferKind::Guest || buffer.is_written == 0) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(*info);
        if (is_meta(sharp)) {
            texture_cache.MarkMetaCleared(sharp.Address());
            LOG_TRACE("Render.Vulkan", "Metadata update skipped");
            return true;
        }
    }
    return false;
}

bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    const AmdGpu::ComputeProgram& cs = CurrentComputeProgram();
    const Shader::Info* info = TwoBufferStage(pipeline, cs);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& value = info->buffers[0];
    const Shader::BufferResource& target = info->buffers[1];
    // Unlike in the copy, the slots are fixed here: the raw clear value comes first, the formatted
    // target second.
    if (value.is_formatted != 0 || value.is_written != 0 || target.is_formatted == 0 ||
        target.is_written == 0) {
        return false;
    }
    const AmdGpu::Buffer value_sharp = value.GetSharp(*info);
    const AmdGpu::Buffer sharp = target.GetSharp(*info);
    if (value_sharp.GetSize() != ClearValueBytes) {
        return false;
    }
    const u32 data_format = TableDataFormat(sharp);
    // Checked before the value is used as a table index.
    if (data_format >= AmdGpu::BITS_PER_BLOCK.size()) {
        return false;
    }
    const u32 bits = AmdGpu::BITS_PER_BLOCK[data_format];
    const u64 size = sharp.GetSize();
    // Each group writes 128 elements: at 32 bits and dim_x 1024 the size must be 4 * 1024 * 128 =
    // 524288 bytes. The u64 cast keeps the product from wrapping at 32 bits.
    if (size != u64(bits / 8) * cs.dim_x * ClearElementsPerGroup) {
        return false;
    }
    const VideoCore::ImageId id = texture_cache.FindImageFromRange(sharp.Address(), size, false);
    if (id == VideoCore::NullImageId) {
        return false;
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    // Depth images are refused because the value is passed as a colour clear.
    if (image.info.guest_size != size || image.info.bits_per_element != bits ||
        image.info.IsDepth()) {
        return false;
    }
    if (AmdGpu::NUM_COMPONENTS[data_format] != vk::componentCount(image.info.pixel_format)) {
        return false;
    }
    const u32 number_format = u32(sharp.GetNumberFmt());
    if (number_format > 15) {
        return false;
    }
    const vk::Format format = LiverpoolToVK::surface_format_table[data_format][number_format];
    // Vulkan reads the clear value according to the image's format, so the buffer's format must be
    // the same one, not merely one of equal size.
    if (format == vk::Format::eUndefined || format != image.info.pixel_format) {
        return false;
    }
    // The clear value is read only where guest memory is mapped.
    const u64 value_address = value_sharp.Address();
    // The guest address is dereferenced directly below, so all 16 bytes must be mapped; a range
    // clamped shorter is refused.
    if (value_address == 0 ||
        memory->ClampRangeSize(value_address, ClearValueBytes) != ClearValueBytes) {
        return false;
    }
    vk::ClearValue clear{};
    std::memcpy(&clear.color, reinterpret_cast<const void*>(value_address), ClearValueBytes);
    VideoCore::SubresourceRange range{};
    // The target buffer spans the whole image, so the clear takes in all its levels and layers.
    range.extent.levels = image.info.levels;
    range.extent.layers = image.info.layers;
    runtime.ClearImage(&image, range, clear);
    return true;
}

} // namespace Vulkan
