#pragma once
// A presentable frame: one colour image owned by the presenter, with what
// says when its content is complete (ready_semaphore at ready_tick) and when
// presentation has finished reading it (present_done).
//
// Rules every user keeps: the image and view exist whenever width is not 0
// and only the presenter makes or replaces them; whoever records content
// stamps the frame with its scheduler's timeline and tick; nobody records
// into a frame before present_done is signalled; after preparation the image
// is in the general layout.

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct Allocation;

struct Frame {
    u32 width = 0;
    u32 height = 0;
    Allocation* allocation = nullptr;
    vk::Image image{};
    vk::ImageView image_view{};
    vk::Fence present_done{};
    vk::Semaphore ready_semaphore{};
    u64 ready_tick = 0;
    bool is_hdr = false;
    u8 id = 0;
    // An interpolated picture shown before this one; it has no companion.
    Frame* generated_frame = nullptr;
    bool is_generated = false;
    // The frame dump this picture was written to (-1 for none): its
    // presentation time is said under that index.
    s32 dump_index = -1;
};

} // namespace Vulkan
