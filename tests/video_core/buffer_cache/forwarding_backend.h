/*
 * Wraps a backend it owns and passes each call on with arguments and result unchanged, keeping no
 * other state. The wrapped backend is private, so an override in a derived class reaches it by
 * calling this class's version of the same method.
 */
#pragma once
// An arena backend that forwards to another (the device's dense one);
// tests override what they change or watch.
#include <memory>

#include "video_core/buffer_cache/arena_memory.h"

namespace VideoCore::Testing {

class ForwardingBackend : public ArenaBackend {
public:
    // Takes ownership of the backend, which must not be null, since the methods dereference it
    // without a check.
    explicit ForwardingBackend(std::unique_ptr<ArenaBackend> inner_) : inner{std::move(inner_)} {}
    bool Sparse() const override { return inner->Sparse(); }
    u64 MaxArenaBytes() const override { return inner->MaxArenaBytes(); }
    u64 MaxBufferSize() const override { return inner->MaxBufferSize(); }
    u32 LowestArenaBits() const override { return inner->LowestArenaBits(); }
    bool Integrated() const override { return inner->Integrated(); }
    const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const override {
        return inner->MemoryProperties();
    }
    vk::MemoryRequirements ArenaRequirements(u64 size) override {
        return inner->ArenaRequirements(size);
    }
    // The memory handle is an out-parameter filled by the wrapped backend; an override that does
    // not forward has to set it itself.
    vk::Result Allocate(u32 type, u64 size, VkDeviceMemory& memory) override {
        return inner->Allocate(type, size, memory);
    }
    void Free(VkDeviceMemory memory) override { inner->Free(memory); }
    Buffer MakeArena(u64 base, u64 size) override { return inner->MakeArena(base, size); }
    u64 ArenaAddress(const Buffer& arena) override { return inner->ArenaAddress(arena); }
    // Here submitted is passed by reference beside the result, so the caller gets both from the
    // wrapped backend.
    vk::Result SubmitBinds(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                           vk::Semaphore semaphore, u64 value, bool& submitted) override {
        return inner->SubmitBinds(binds, semaphore, value, submitted);
    }

private:
    std::unique_ptr<ArenaBackend> inner;
};

} // namespace VideoCore::Testing
