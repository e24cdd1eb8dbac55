#pragma once
// A record chunk: a 4 MiB arena holding recorded commands (closures over a
// command buffer) and the arrays they point at, bump-allocated in placement
// order. Commands are linked in recording order and replayed, then
// destroyed in place, on the recorder thread.

#include <array>
#include <cstddef>
#include <new>
#include <utility>

#include "common/types.h"
#include "host/vm.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct alignas(64) RecordChunk {
    static constexpr u64 ArenaSize = 4194304;

    // A chunk lives in its own zero-filled pages: made with plain `new`,
    // its arena reads as zeros yet becomes resident only as commands fill it.
    static void* operator new(std::size_t size) {
        void* memory = Host::VmAllocate(size);
        if (memory == nullptr) {
            throw std::bad_alloc{};
        }
        return memory;
    }
    static void* operator new(std::size_t size, std::align_val_t) { return operator new(size); }
    static void operator delete(void* memory, std::size_t size) { Host::VmFree(memory, size); }
    static void operator delete(void* memory, std::size_t size, std::align_val_t) {
        Host::VmFree(memory, size);
    }

    struct CommandBase {
        CommandBase* next_command = nullptr;
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;
    };

    template <typename T>
    struct TypedCommand final : CommandBase {
        explicit TypedCommand(T&& closure_) : closure(std::move(closure_)) {}
        void Execute(vk::CommandBuffer cmdbuf) override { closure(cmdbuf); }
        T closure;
    };

    static constexpr u64 AlignUp(u64 value, u64 alignment) {
        return (value + alignment - 1) & ~(alignment - 1);
    }

    // End of a placement of size bytes at the next aligned position.
    u64 EndOf(u64 size, u64 alignment) const { return AlignUp(used_bytes, alignment) + size; }
    bool Fits(u64 size, u64 alignment) const { return EndOf(size, alignment) <= ArenaSize; }
    u64 FreeBytes() const { return ArenaSize - used_bytes; }
    bool Empty() const { return first_command == nullptr; }

    // Claims the bytes; the caller checked Fits.
    void* Place(u64 size, u64 alignment) {
        const u64 position = AlignUp(used_bytes, alignment);
        used_bytes = position + size;
        return arena.data() + position;
    }

    void Link(CommandBase* command) {
        if (last_command != nullptr) {
            last_command->next_command = command;
        } else {
            first_command = command;
        }
        last_command = command;
    }

    // Runs every command in order, destroys each in place, and resets.
    void Replay(vk::CommandBuffer cmdbuf) {
        CommandBase* command = first_command;
        while (command != nullptr) {
            CommandBase* const next = command->next_command;
            command->Execute(cmdbuf);
            command->~CommandBase();
            command = next;
        }
        used_bytes = 0;
        first_command = nullptr;
        last_command = nullptr;
    }

    std::array<std::byte, ArenaSize> arena;
    u64 used_bytes = 0;
    CommandBase* first_command = nullptr;
    CommandBase* last_command = nullptr;
};

} // namespace Vulkan
