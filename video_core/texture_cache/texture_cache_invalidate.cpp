// How changes of guest memory reach cached images: CPU writes, GPU writes
// through buffers, writes of our own past the page protection (queued and
// applied lazily) and unmaps; and the images that share one address in
// other formats or sizes, kept equal to the one the GPU wrote last.
#include <algorithm>

#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_internal.h"

namespace VideoCore {

namespace {

// Tracks which copy of guest memory is current. CPU writes mark images dirty and lift their page
// watches, while GPU writes to images sharing an address are ordered by alias_write_seq.
// PublishAliasWrite records the newest image as writer, or as pending if it covers only part of
// the writer. SynchronizeAlias later merges pending into writer and copies the writer into the
// image asked for. An empty state has null ids and zero uids, and falling back to it means no copy
// is made.
void ResetAlias(TextureCache::AliasState& state) {
    state.writer_uid = 0;
    state.pending_uid = 0;
    state.writer_id = NullImageId;
    state.pending_id = NullImageId;
}

// True when the copy fills the whole image; a missing extent counts as not covering.
bool Covers(const std::optional<vk::Extent3D>& extent, const ImageInfo& info) {
    return extent && extent->width == info.width && extent->height == info.height &&
           extent->depth == info.depth;
}

} // namespace

// The uid tells an image from a later one in the same slot. Occupancy is tested before the slot is
// read, and uid 0 matches nothing.
bool TextureCache::IsAliasMember(ImageId id, u64 uid) const {
    return id != NullImageId && images.IsOccupied(id) && uid != 0 && images[id].uid == uid;
}

void TextureCache::ResetAliasAt(u64 address) {
    if (const auto it = alias_map.find(address); it != alias_map.end()) {
        ResetAlias(it.value());
    }
}

void TextureCache::InvalidateAlias(Image& image) {
    // Published sequences come from the serial plus one, so 0 ranks the image behind them and its
    // old contents are not copied onto others.
    image.alias_write_seq = 0;
    if (image.flags & ImageFlagBits::Aliased) {
        ResetAliasAt(image.info.guest_address);
    }
}

void TextureCache::InvalidateMemory(u64 address, u64 size) {
    CancelTinyReadbacks(address, size);
    std::scoped_lock lock{image_mutex};
    const u64 end = address + size;
    // Watches work on whole pages, so the search is widened to them. A write of 0x100 bytes at
    // 0x1100 searches 0x1000 to 0x2000.
    const u64 page_begin = address / WatchPage * WatchPage;
    // Past the top of the address space the widened end stays at its top.
    const u64 page_end = std::max(end, (end + WatchPage - 1) / WatchPage * WatchPage);
    CandidateList candidates;
    ForEachOverlap(page_begin, page_end - page_begin,
                   [&candidates](ImageId id) { candidates.push_back(id); });
    for (const ImageId id : candidates) {
        Image& image = images[id];
        std::scoped_lock image_lock{image.track_mutex};
        const u64 start = image.info.guest_address;
        const u64 image_end = start + image.info.guest_size;
        // Tested against the exact bytes, not the pages. An image that fails this lies wholly
        // before or after the write and merely shares a page with it.
        if (start < end && address < image_end) {
            InvalidateAlias(image);
            FlagsOf(image).fetch_or(ImageFlagBits::CpuDirty);
            UntrackImage(id);
        } else if (page_end < image_end) {
            UntrackImageHead(id);
        } else if (start < page_begin) {
            UntrackImageTail(id);
        } else {
            MarkAsMaybeDirty(id, image);
        }
    }
    NoteImageStateChange();
}

void TextureCache::InvalidateMemoryFromGPU(u64 address, u64 size) {
    ResolveReadbacks(address, size, true, "gpu-partial-write");
    std::scoped_lock lock{image_mutex};
    ForEachOverlap(address, size, [this, address](ImageId id) {
        Image& image = images[id];
        // Only images that start exactly at the written address are marked; others that overlap
        // the range are left alone.
        if (image.info.guest_address != address) {
            return;
        }
        InvalidateAlias(image);
        FlagsOf(image).fetch_or(ImageFlagBits::GpuDirty);
    });
    NoteImageStateChange();
}

void TextureCache::UnmapMemory(u64 address, u64 size) {
    CancelReadbacks(address, size);
    CancelTinyReadbacks(address, size);
    std::scoped_lock lock{image_mutex};
    boost::container::small_vector<ImageId, 16> doomed;
    // Collected first, since FreeImage unregisters images and would change the table during the
    // walk.
    ForEachOverlap(address, size, [&doomed](ImageId id) { doomed.push_back(id); });
    for (const ImageId id : doomed) {
        FreeImage(id);
    }
}

// Takes just the queue's own lock and leaves image_mutex alone. The images are marked when
// ApplyBackingWrites runs.
void TextureCache::NoteBackingWrite(u64 address, u64 size) {
    std::scoped_lock lock{backing_write_mutex};
    backing_writes.emplace_back(address, size);
    backing_writes_pending.store(true, std::memory_order_release);
    NoteImageStateChange();
}

void TextureCache::ApplyBackingWrites() {
    if (!backing_writes_pending.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::pair<u64, u64>> writes;
    {
        std::scoped_lock lock{backing_write_mutex};
        writes.swap(backing_writes);
        // Cleared under the lock that guards the queue, so a write noted after the swap sets the
        // flag again and is not lost.
        backing_writes_pending.store(false, std::memory_order_release);
    }
    for (const auto& [address, size] : writes) {
        ForEachOverlap(address, size, [this](ImageId id) {
            Image& image = images[id];
            // Images the GPU has modified, or that share their address, keep their contents;
            // marking them CpuDirty would put guest memory ahead of the GPU's data.
            if (image.flags & (ImageFlagBits::GpuModified | ImageFlagBits::Aliased)) {
                return;
            }
            std::scoped_lock image_lock{image.track_mutex};
            FlagsOf(image).fetch_or(ImageFlagBits::CpuDirty);
            UntrackImage(id);
        });
    }
    NoteImageStateChange();
}

void TextureCache::PublishAliasWrite(ImageId id) {
    Image& image = images[id];
    // Numbered before the Aliased test, so an image that becomes aliased later already has its
    // place in the order.
    image.alias_write_seq = alias_write_serial.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    std::scoped_lock lock{image_mutex};
    AliasState& state = alias_map[image.info.guest_address];
    if (IsAliasMember(state.writer_id, state.writer_uid)) {
        const ImageInfo& writer = images[state.writer_id].info;
        // No copy is possible in either direction, so the old writer is unrelated to this image,
        // which then becomes the writer itself.
        if (!GetAliasCopyExtent(image.info, writer) && !GetAliasCopyExtent(writer, image.info)) {
            ResetAlias(state);
        }
    }
    state.image_count = std::max(state.image_count, 2u);
    // Already pending: the new sequence number is enough.
    if (state.pending_id == id && state.pending_uid == image.uid) {
        return;
    }
    if (IsAliasMember(state.writer_id, state.writer_uid)) {
        // An image whose copy fills the writer replaces it. If a 128x128 copy meets a 256x256
        // writer, the rest of the writer is still needed, so the image becomes pending.
        if (Covers(GetAliasCopyExtent(image.info, images[state.writer_id].info),
                   images[state.writer_id].info)) {
            state.writer_id = id;
            state.writer_uid = image.uid;
        } else {
            state.pending_id = id;
            state.pending_uid = image.uid;
        }
    } else {
        state.writer_id = id;
        state.writer_uid = image.uid;
    }
}

// Returns true when nothing is pending or the merge is done. On false the caller resets the state.
bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (state.pending_id == NullImageId && state.pending_uid == 0) {
        return true;
    }
    if (!IsAliasMember(state.pending_id, state.pending_uid) ||
        !IsAliasMember(state.writer_id, state.writer_uid)) {
        return false;
    }
    Image& pending = images[state.pending_id];
    Image& writer = images[state.writer_id];
    // A writer that took over after the pending write has the higher sequence; the pending image
    // is then forgotten without a copy.
    if (state.pending_id != state.writer_id && pending.alias_write_seq > writer.alias_write_seq) {
        const std::optional<vk::Extent3D> extent = GetAliasCopyExtent(pending.info, writer.info);
        if (!extent) {
            return false;
        }
        CopyAlias(state.pending_id, state.writer_id, *extent);
        writer.alias_write_seq = pending.alias_write_seq;
    }
    state.pending_id = NullImageId;
    state.pending_uid = 0;
    return true;
}

void TextureCache::CopyAlias(ImageId from, ImageId to, const vk::Extent3D& extent) {
    Image& destination = images[to];
    Image& source = images[from];
    // A stand-in host image of a failed creation has nothing to copy.
    if (!HasItsHostImage(source) || !HasItsHostImage(destination)) {
        return;
    }
    runtime.CopyAliasImage(&source, &destination, extent);
    // The destination's contents now come from a GPU copy, so its earlier dirty marks no longer
    // apply and GpuModified alone is set again.
    constexpr u32 Cleared = ImageFlagBits::MaybeCpuDirty | ImageFlagBits::CpuDirty |
                            ImageFlagBits::GpuDirty | ImageFlagBits::GpuModified;
    FlagsOf(destination).fetch_and(~Cleared);
    FlagsOf(destination).fetch_or(ImageFlagBits::GpuModified);
}

// Brings the image up to date with the newest write at its address. It works on alias_map without
// taking image_mutex itself.
void TextureCache::SynchronizeAlias(ImageId id) {
    Image& image = images[id];
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    const auto it = alias_map.find(image.info.guest_address);
    if (it == alias_map.end()) {
        return;
    }
    AliasState& state = it.value();
    if (IsAliasMember(state.writer_id, state.writer_uid)) {
        // The pending image already holds the newest write, and copying the writer over it would
        // undo that.
        if (state.pending_id == id && state.pending_uid == image.uid) {
            return;
        }
    } else if (IsAliasMember(state.pending_id, state.pending_uid)) {
        // The writer is gone but the pending image is alive, so it moves up.
        state.writer_id = state.pending_id;
        state.writer_uid = state.pending_uid;
        state.pending_id = NullImageId;
        state.pending_uid = 0;
    } else {
        ResetAlias(state);
        return;
    }
    if (!CommitAliasWriter(state)) {
        ResetAlias(state);
        return;
    }
    const ImageId writer_id = state.writer_id;
    if (writer_id == id) {
        return;
    }
    Image& writer = images[writer_id];
    const std::optional<vk::Extent3D> extent = GetAliasCopyExtent(writer.info, image.info);
    // An image as new as the writer needs no copy, which also prevents repeated copies after the
    // sequence is taken over below.
    if (writer.alias_write_seq <= image.alias_write_seq || !extent) {
        return;
    }
    CopyAlias(writer_id, id, *extent);
    image.alias_write_seq = writer.alias_write_seq;
    // The image is larger than the copied part and covers the writer fully. With a 128x128 writer
    // and a 256x256 image, it now holds the writer's data and its own remainder, so it becomes the
    // writer.
    if (!Covers(extent, image.info) &&
        Covers(GetAliasCopyExtent(image.info, writer.info), writer.info)) {
        state.writer_id = id;
        state.writer_uid = image.uid;
    }
}

} // namespace VideoCore
