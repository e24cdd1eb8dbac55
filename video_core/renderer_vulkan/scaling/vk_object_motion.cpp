/*
 * Gives draws numbered slots in a position buffer split into two halves, one for the current frame
 * and one for the frame before. OnFrameStart must run first in a frame: it swaps the history maps,
 * waits until the frame's record slot is free and orders last frame's vertex writes before this
 * frame's. PrepareDraw then asks the history for both slot bases and writes them into a mapped
 * record, whose index goes to the vertex shader. Attach puts the motion image into the render
 * state, and PrepareRead moves it to a layout a compute pass can read. Capture works only while
 * enabled is set, and GiveWay clears that flag to return memory.
 */
#include "video_core/renderer_vulkan/scaling/vk_object_motion.h"

#include <algorithm>
#include <cstdio>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "port/port_copy.h"
#include "port/port_settings.h"
#include "shader_recompiler/backend/spirv/motion_vectors.h"
#include "video_core/renderer_vulkan/device/vk_allocator.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_scheduler.h"

namespace Vulkan {

namespace Motion {

// Counts the draw, rejects empty or oversized ranges, looks up last frame's base and then reserves
// need consecutive positions for this frame. A base of 0 in the result means there are no
// positions for that frame.
History::Prepared History::Prepare(const Draw& draw) {
    ++draws;
    Key key{draw, 0};
    const u64 seed = KeyHash::DrawSeed(key);
    // The map is keyed with occurrence 0 and its value counts identical draws: the first gets 0,
    // the second 1. Draws with equal fields therefore pair up across frames by their order of
    // submission.
    key.occurrence = occurrences.Insert(key, KeyHash::WithOccurrence(seed, 0)).first->value++;
    const u64 need = u64(draw.instance_count) * draw.vertex_count;
    // The test for need == 0 must come first: it ensures vertex_count is at least 1, so the
    // subtraction of 1 cannot wrap when first_vertex is 0. The last vertex number must fit in 31
    // bits.
    if (need == 0 || u64(draw.vertex_count) + draw.first_vertex - 1 > 0x7FFFFFFFull ||
        u64(draw.first_instance) + draw.instance_count > 0xFFFFFFFFull) {
        ++invalid;
        return {};
    }
    Prepared prepared{
        0, 0, draw.vertex_count, draw.instance_count, draw.first_vertex, draw.first_instance};
    const u64 hash = KeyHash::WithOccurrence(seed, key.occurrence); // the same in both maps
    // The lookup runs before the capacity test, so a draw that no longer fits still returns its
    // previous base.
    if (const u32* base = previous.find(key, hash)) {
        prepared.previous_base = *base;
        ++with_history;
    } else {
        ++unmatched;
    }
    // Because a draw is stored only if it fits, used never exceeds capacity and the subtraction
    // cannot wrap. A skipped draw is not entered in current, so it will have no history next
    // frame.
    if (need > u64(capacity - used)) {
        ++capacity_skips;
        return prepared;
    }
    // Bases start at 1 because 0 means none, and odd frames use the upper half. With the default
    // capacity of 4194304, the first draw of an even frame gets 1 and that of an odd frame
    // 4194305. The highest slot is twice the capacity, which is why the position buffer has one
    // element more than that.
    prepared.current_base = used + 1 + ((frame & 1) != 0 ? capacity : 0);
    used += u32(need);
    const auto [slot, inserted] = current.Insert(key, hash);
    if (inserted) {
        slot->value = prepared.current_base;
    }
    ++stored;
    return prepared;
}

// After the swap, previous holds the frame just finished, and the older map is cleared for reuse.
// Advancing frame switches halves, so new positions overwrite those from two frames ago and leave
// last frame's readable.
void History::NextFrame() {
    previous.swap(current);
    current.Clear();
    occurrences.Clear();
    gate_previous.swap(gate_current);
    gate_current.Clear();
    gate_occurrences.Clear();
    ++frame;
    used = 0;
}

void History::ClearCounters() {
    draws = stored = with_history = unmatched = capacity_skips = invalid = still = 0;
}

// With a limit of 601 and a call every 600 frames, an entry used at frame 0 survives the pass at
// frame 600 and goes at 1200 if it is not used again.
void IndexRangeCache::Evict(u64 frame) {
    std::erase_if(entries, [frame](const auto& item) {
        return frame - item.second.used_frame >= EvictAfterFrames;
    });
}

namespace {

template <typename T>
IndexRangeCache::Result ScanAs(const IndexRangeCache::Indices& indices, T restart) {
    u64 lo = ~0ull;
    u64 hi = 0;
    for (u32 i = 0; i < indices.index_count; ++i) {
        T value;
        // Copying through memcpy lets the data start at an address that is not aligned for T.
        std::memcpy(&value, indices.data + u64(i) * sizeof(T), sizeof(T));
        if (indices.primitive_restart && value == restart) {
            continue;
        }
        lo = std::min<u64>(lo, value);
        hi = std::max<u64>(hi, value);
    }
    const u64 bytes = u64(indices.index_count) * sizeof(T);
    const u64 hash = XXH3_64bits(indices.data, bytes);
    const s64 base = indices.base_vertex;
    // lo stays above hi when no index was counted, as with zero indices or only restart markers.
    // The other two tests keep the shifted range within 0 to 0x7FFFFFFF, which also keeps hi - lo
    // + 1 within 32 bits.
    if (lo > hi || base + s64(lo) < 0 || base + s64(hi) > 0x7FFFFFFF) {
        return {0, 0, hash};
    }
    return {u32(base + s64(lo)), u32(hi - lo + 1), hash};
}

} // namespace

// Checks the size before anything is read. Null data, too few bytes or an index size other than 2
// or 4 gives an empty result with hash 0.
IndexRangeCache::Result IndexRangeCache::Scan(const Indices& indices) {
    const u64 bytes = u64(indices.index_count) * indices.index_size;
    if (indices.data == nullptr || bytes > indices.bytes ||
        (indices.index_size != 2 && indices.index_size != 4)) {
        // The flag is shared by all calls, so the message is printed once per process however many
        // draws fail.
        static std::atomic_flag warned;
        if (!warned.test_and_set(std::memory_order_relaxed)) {
            std::printf("Object motion: %u indices of %u bytes do not fit in %llu bytes; "
                        "the draw gets no vertex range\n",
                        indices.index_count, indices.index_size,
                        static_cast<unsigned long long>(indices.bytes));
        }
        return {};
    }
    if (indices.index_size == 2) {
        return ScanAs<u16>(indices, 0xFFFF);
    }
    return ScanAs<u32>(indices, 0xFFFFFFFFu);
}

} // namespace Motion

namespace {

// This address and the one below live outside the object. The constructor sets them, and they go
// back to 0 when the buffer behind them is destroyed.
std::atomic<u64>& ParamsAddress() {
    return Shader::MotionVectors::params_address;
}
std::atomic<u64>& PositionsAddress() {
    return Shader::MotionVectors::positions_address;
}

} // namespace

// Each early return leaves enabled false and held 0, so the other methods see capture as off and
// the destructor gives back no bytes. The budget is asked before the buffers are created, and a
// failed creation returns the full amount.
ObjectMotion::ObjectMotion(const Instance& instance_, Scheduler& scheduler_)
    : history{Motion::History::DefaultCapacity}, instance{instance_}, scheduler{scheduler_} {
    const PortSettings::Values& settings = *PortSettings::Get();
    if (!settings.object_motion.load()) {
        std::printf("Object motion: off (enable in menu or TARVEX_OBJECT_MOTION=1)\n");
        return;
    }
    if (settings.upscaler.load() == 0) {
        std::printf("Object motion: off (the upscaler is off; only an upscaler uses it)\n");
        return;
    }
    if (!instance.GetFeatures().vertexPipelineStoresAndAtomics) {
        std::printf("Object motion: vertexPipelineStoresAndAtomics unsupported, off\n");
        return;
    }
    MemoryBudget& budget = instance.GetMemoryBudget();
    if (!budget.Take(BudgetName, ParamBytes + PositionBytes)) {
        return;
    }
    if (!CreateBuffers()) {
        budget.Give(BudgetName, ParamBytes + PositionBytes);
        std::printf("Object motion: buffer creation failed, off\n");
        return;
    }
    budget.Settle(BudgetName, ParamBytes + PositionBytes);
    held = ParamBytes + PositionBytes;
    // The callback captures this, so it must be unregistered before the object dies.
    releaser = budget.Register(BudgetName, [this] { return GiveWay(); });
    // Record 0 is the one used by draws without a record. PrepareDraw numbers its records from 1,
    // so these zeros stay in place.
    std::memset(params_mapped, 0, RecordBytes);
    const vk::Device device = instance.GetDevice();
    ParamsAddress().store(device.getBufferAddress({params}), std::memory_order_relaxed);
    PositionsAddress().store(device.getBufferAddress({positions}), std::memory_order_relaxed);
    enabled = true;
    std::printf("Object motion: on (%u vertices per frame)\n", Motion::History::DefaultCapacity);
}

// Unregisters the releaser first so that the budget cannot call into an object being destroyed.
// The buffer addresses are queried while the buffers still exist, because they are needed for the
// comparison below.
ObjectMotion::~ObjectMotion() {
    MemoryBudget& budget = instance.GetMemoryBudget();
    if (releaser != 0) {
        budget.Unregister(releaser);
    }
    // An image can exist even with capture off, since PrepareRead creates one without checking
    // enabled.
    if (enabled || image.Handle()) {
        scheduler.Finish();
    }
    const vk::Device device = instance.GetDevice();
    // Shaders built after this object must not reach freed memory.
    if (params) {
        u64 expected = device.getBufferAddress({params});
        // The exchange clears the address only if it is still this buffer's, so one stored since
        // by another object is kept.
        ParamsAddress().compare_exchange_strong(expected, 0);
    }
    if (positions) {
        u64 expected = device.getBufferAddress({positions});
        PositionsAddress().compare_exchange_strong(expected, 0);
    }
    MemoryAllocator& allocator = instance.GetAllocator();
    if (params) {
        allocator.DestroyBuffer(params, params_allocation);
    }
    if (positions) {
        allocator.DestroyBuffer(positions, positions_allocation);
    }
    ReleaseImage();
    // held is 0 if construction stopped early, ParamBytes after GiveWay, and otherwise the size of
    // both buffers.
    budget.Give(BudgetName, held);
}

u64 ObjectMotion::GiveWay() {
    releaser = 0; // the budget forgets a releaser once it has asked
    if (!positions) {
        return 0;
    }
    // Work already submitted may still use the positions and the image, so it has to end before
    // they are destroyed.
    scheduler.Finish();
    enabled = false;
    // Draws from now on choose pipelines without capture.
    const vk::Device device = instance.GetDevice();
    u64 expected = device.getBufferAddress({positions});
    PositionsAddress().compare_exchange_strong(expected, 0);
    instance.GetAllocator().DestroyBuffer(positions, positions_allocation);
    // The null handle makes a second call return 0 and the destructor skip this buffer.
    positions = vk::Buffer{};
    positions_allocation = nullptr;
    // The size must be read before ReleaseImage destroys the image.
    const u64 image_bytes = image.Handle() ? image.MemorySize() : 0;
    ReleaseImage();
    // With no size and written false, a later PrepareRead creates a 1x1 image and reports it as
    // not valid.
    width = height = 0;
    written = false;
    layout = vk::ImageLayout::eUndefined;
    instance.GetMemoryBudget().Give(BudgetName, PositionBytes);
    held -= PositionBytes;
    return PositionBytes + image_bytes;
}

// The view goes before the image it refers to. Callers must first make sure the GPU no longer uses
// either.
void ObjectMotion::ReleaseImage() {
    if (view) {
        instance.GetDevice().destroyImageView(view);
        view = vk::ImageView{};
    }
    image.Destroy();
}

// Creates both buffers or neither: each failure path destroys what was made and leaves both
// handles null, so the destructor has nothing to free.
bool ObjectMotion::CreateBuffers() {
    MemoryAllocator& allocator = instance.GetAllocator();
    const vk::BufferUsageFlags usage =
        vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;
    const AllocationCreateInfo upload{MemoryUsage::Upload};
    // PrepareDraw writes records with a plain memcpy and no flush, so the memory must be both
    // mapped and coherent.
    if (allocator.CreateBuffer({{}, ParamBytes, usage}, upload, params, params_allocation) !=
            vk::Result::eSuccess ||
        params_allocation == nullptr || params_allocation->mapped == nullptr ||
        !params_allocation->coherent) {
        if (params) {
            allocator.DestroyBuffer(params, params_allocation);
            params = vk::Buffer{};
        }
        return false;
    }
    params_mapped = params_allocation->mapped;
    const AllocationCreateInfo device_local{MemoryUsage::DeviceLocal};
    if (allocator.CreateBuffer({{}, PositionBytes, usage}, device_local, positions,
                               positions_allocation) != vk::Result::eSuccess) {
        allocator.DestroyBuffer(params, params_allocation);
        params = vk::Buffer{};
        positions = vk::Buffer{};
        return false;
    }
    const vk::Device device = instance.GetDevice();
    // An address of 0 stands for no buffer in the shared variables, so it cannot be accepted for a
    // real one.
    if (device.getBufferAddress({params}) == 0 || device.getBufferAddress({positions}) == 0) {
        allocator.DestroyBuffer(params, params_allocation);
        allocator.DestroyBuffer(positions, positions_allocation);
        params = positions = vk::Buffer{};
        return false;
    }
    return true;
}

void ObjectMotion::PrintStatistics() {
    const Motion::History& h = history;
    std::printf("Object motion: %llu draws, %llu stored, %llu with history, %llu unmatched, "
                "%llu capacity skips, %llu invalid, %llu still (600 frames); last frame %u/%u "
                "vertices; index ranges %llu reused, %llu scanned (%llu found changed), %zu "
                "cached\n",
                static_cast<unsigned long long>(h.draws), static_cast<unsigned long long>(h.stored),
                static_cast<unsigned long long>(h.with_history),
                static_cast<unsigned long long>(h.unmatched),
                static_cast<unsigned long long>(h.capacity_skips),
                static_cast<unsigned long long>(h.invalid),
                static_cast<unsigned long long>(h.still), h.used, Motion::History::DefaultCapacity,
                static_cast<unsigned long long>(index_ranges.reused),
                static_cast<unsigned long long>(index_ranges.scanned),
                static_cast<unsigned long long>(index_ranges.changed), index_ranges.Cached());
    history.ClearCounters();
    index_ranges.ClearCounters();
}

void ObjectMotion::OnFrameStart() {
    if (!enabled) {
        return;
    }
    // Printing comes before NextFrame, which resets the used count shown for the last frame.
    if (PortStats::enabled && frame % StatisticsFrames == 0 && history.draws != 0) {
        PrintStatistics();
    }
    history.NextFrame();
    ++frame;
    if (frame % StatisticsFrames == 0) {
        index_ranges.Evict(frame);
    }
    // Record slots rotate over four frames: frame 5 uses slot 1, last written in frame 1. The wait
    // on its tick keeps the CPU from overwriting records the GPU may still be reading. A tick of 0
    // means nothing is pending.
    const u32 slot = u32(frame % ParamSlots);
    if (ticks[slot] != 0) {
        scheduler.Wait(ticks[slot]);
        ticks[slot] = 0;
    }
    draws = 0;
    written = false;
    // The barrier below has to be recorded outside a render pass.
    scheduler.EndRendering();
    scheduler.Record([](vk::CommandBuffer cmd) {
        // Makes the positions written last frame visible to this frame's vertex shaders. It also
        // holds back new writes to the other half until last frame's reads of it are done.
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eVertexShader,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eVertexShader,
            vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
        cmd.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    });
}

// Returns 0 when capture is off, disabled by the option bit or out of records, and when the
// history has no base for either frame. Such a draw uses up no record.
u32 ObjectMotion::PrepareDraw(const Motion::Draw& draw) {
    constexpr u64 DisabledBit = u64{1} << 29;
    if (!enabled || (PortCopy::DisabledOptimizations() & DisabledBit) != 0 ||
        draws >= RecordsPerFrame) {
        return 0;
    }
    const Motion::History::Prepared p = history.Prepare(draw);
    if (p.current_base == 0 && p.previous_base == 0) {
        return 0;
    }
    const u32 slot = u32(frame % ParamSlots);
    // The added 1 skips record 0. The third draw of frame 5 gets 1 * 8192 + 2 + 1 = 8195, and the
    // highest index, 32768, is the last record that fits in the buffer.
    const u32 index = slot * RecordsPerFrame + draws + 1;
    ++draws;
    // The fourth word holds flags: bit 0 for current positions, bit 1 for previous ones. A draw
    // seen for the first time has 1, a matched draw 3, and a matched draw that did not fit this
    // frame 2.
    const std::array<u32, 8> record{
        p.current_base,   p.previous_base,
        p.vertex_count,   u32(p.current_base != 0) | u32(p.previous_base != 0) << 1,
        p.first_vertex,   p.first_instance,
        p.instance_count, 0};
    std::memcpy(params_mapped + u64(index) * RecordBytes, record.data(), RecordBytes);
    // Updated with every record, so the later wait on this slot covers the last draw that used it.
    ticks[slot] = scheduler.CurrentTick();
    if (p.current_base != 0 && p.previous_base != 0 && !motion_said) {
        motion_said = true;
        std::printf("Object motion: first draw with motion (%u vertices, positions of the "
                    "previous frame found)\n",
                    p.vertex_count * p.instance_count);
    }
    return index;
}

// An index beyond the buffer returns all zeros, the same as record 0.
std::array<u32, 8> ObjectMotion::RecordAt(u32 index) const {
    std::array<u32, 8> record{};
    if (params_mapped != nullptr && u64(index) * RecordBytes + RecordBytes <= ParamBytes) {
        std::memcpy(record.data(), params_mapped + u64(index) * RecordBytes, RecordBytes);
    }
    return record;
}

// An image of the right size is kept with its contents and layout. Otherwise the GPU is drained
// before the old image is destroyed, and the new one starts in an undefined layout.
void ObjectMotion::EnsureImage(u32 new_width, u32 new_height) {
    if (image.Handle() && width == new_width && height == new_height) {
        return;
    }
    if (image.Handle()) {
        scheduler.Finish();
    }
    ReleaseImage();
    layout = vk::ImageLayout::eUndefined;
    const vk::Device device = instance.GetDevice();
    image = VideoCore::UniqueImage{device, instance.GetAllocator()};
    const vk::ImageCreateInfo info{{},
                                   vk::ImageType::e2D,
                                   ImageFormat,
                                   {new_width, new_height, 1},
                                   1,
                                   1,
                                   vk::SampleCountFlagBits::e1,
                                   vk::ImageTiling::eOptimal,
                                   vk::ImageUsageFlagBits::eTransferSrc |
                                       vk::ImageUsageFlagBits::eSampled |
                                       vk::ImageUsageFlagBits::eColorAttachment};
    image.Create(info);
    const vk::ImageViewCreateInfo view_info{{},
                                            image.Handle(),
                                            vk::ImageViewType::e2D,
                                            ImageFormat,
                                            {},
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    Check<"object-motion image view">(device.createImageView(&view_info, nullptr, &view));
    width = new_width;
    height = new_height;
}

// Transitions the image on the first attach of a frame, or when PrepareRead has left it in the
// general layout. Further attaches need no barrier and do not end rendering.
void ObjectMotion::Attach(RenderState& state, u32 attach_width, u32 attach_height) {
    EnsureImage(attach_width, attach_height);
    ColorAttachment& attachment = state.color_attachments[MotionAttachment];
    attachment = {view, vk::ImageLayout::eColorAttachmentOptimal, vk::ClearValue{}, 0};
    if (!written || layout != vk::ImageLayout::eColorAttachmentOptimal) {
        scheduler.EndRendering();
        // Copied for the lambda because the member is changed below, possibly before the recorded
        // command runs.
        const vk::ImageLayout old_layout = layout;
        scheduler.Record([handle = image.Handle(), old_layout](vk::CommandBuffer cmd) {
            const vk::ImageMemoryBarrier2 barrier{
                vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentRead |
                    vk::AccessFlagBits2::eColorAttachmentWrite,
                old_layout,
                vk::ImageLayout::eColorAttachmentOptimal,
                VK_QUEUE_FAMILY_IGNORED,
                VK_QUEUE_FAMILY_IGNORED,
                handle,
                {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
        });
        layout = vk::ImageLayout::eColorAttachmentOptimal;
        // Only the first attach since OnFrameStart clears. One that follows PrepareRead in the
        // same frame loads the existing contents. This must come after the whole attachment is
        // assigned above.
        attachment.clear_on_load = written ? 0 : 1;
        written = true;
    }
    // The count must reach 8 for attachment 7 to be included, whatever number of targets the draw
    // itself has.
    state.num_color = std::max<u16>(state.num_color, u16(MotionAttachment + 1));
}

// Returns a bindable view even when there is no motion to read, so the caller must check valid
// before using the contents.
vk::ImageView ObjectMotion::PrepareRead(vk::CommandBuffer cmd, u32 read_width, u32 read_height,
                                        bool& valid) {
    // Passes the image's own size, not the requested one, so a mismatch never recreates it. A
    // 1920x1080 image read at 1280x720 stays as it is and valid becomes false.
    EnsureImage(std::max(1u, width), std::max(1u, height));
    valid = written && width == read_width && height == read_height;
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eMemoryRead |
                                              vk::AccessFlagBits2::eMemoryWrite,
                                          vk::PipelineStageFlagBits2::eComputeShader,
                                          vk::AccessFlagBits2::eShaderRead,
                                          layout,
                                          vk::ImageLayout::eGeneral,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          image.Handle(),
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(vk::DependencyInfo{{}, {}, {}, barrier});
    // Recording the new layout here makes the next Attach transition the image back.
    layout = vk::ImageLayout::eGeneral;
    return view;
}

} // namespace Vulkan
