#pragma once
// Bytes handed out in order from large chunks and taken back all at once;
// nothing in them is destroyed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace Common {

class BumpArena {
public:
    // Chunks start 64-byte aligned; the first is made on the first request.
    explicit BumpArena(std::size_t chunk_bytes_) : chunk_bytes{chunk_bytes_} {}

    BumpArena(const BumpArena&) = delete;
    BumpArena& operator=(const BumpArena&) = delete;

    // Uninitialised bytes; align is a power of two up to 64.
    [[nodiscard]] void* Allocate(std::size_t bytes, std::size_t align) {
        const std::uintptr_t start = (cursor + align - 1) & ~std::uintptr_t(align - 1);
        if (start + bytes > limit) [[unlikely]] {
            return AllocateInNewChunk(bytes, align);
        }
        cursor = start + bytes;
        return reinterpret_cast<void*>(start);
    }

    // Takes everything back. When more than one chunk was used, the next
    // round gets one chunk as large as all of them.
    void Release() {
        if (chunks.size() > 1) {
            std::size_t total = 0;
            for (const Chunk& chunk : chunks) {
                total += chunk.size;
            }
            chunks.clear();
            chunks.push_back(MakeChunk(total));
        }
        if (chunks.empty()) {
            cursor = limit = 0;
            return;
        }
        cursor = reinterpret_cast<std::uintptr_t>(chunks.front().bytes.get());
        limit = cursor + chunks.front().size;
    }

    [[nodiscard]] std::size_t ChunkCount() const noexcept { return chunks.size(); }
    // Bytes handed out since the last release, with what alignment and
    // chunk ends left unused.
    [[nodiscard]] std::size_t UsedBytes() const noexcept {
        if (chunks.empty()) {
            return 0;
        }
        std::size_t used = cursor - reinterpret_cast<std::uintptr_t>(chunks.back().bytes.get());
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
            used += chunks[i].size;
        }
        return used;
    }

private:
    static constexpr std::size_t CHUNK_ALIGN = 64;

    struct Free {
        void operator()(std::byte* bytes) const noexcept {
            ::operator delete[](bytes, std::align_val_t{CHUNK_ALIGN});
        }
    };
    struct Chunk {
        std::unique_ptr<std::byte[], Free> bytes;
        std::size_t size = 0;
    };

    static Chunk MakeChunk(std::size_t size) {
        auto* bytes =
            static_cast<std::byte*>(::operator new[](size, std::align_val_t{CHUNK_ALIGN}));
        return Chunk{std::unique_ptr<std::byte[], Free>(bytes), size};
    }

    void* AllocateInNewChunk(std::size_t bytes, std::size_t align) {
        const std::size_t size = bytes > chunk_bytes ? bytes : chunk_bytes;
        chunks.push_back(MakeChunk(size));
        cursor = reinterpret_cast<std::uintptr_t>(chunks.back().bytes.get());
        limit = cursor + size;
        return Allocate(bytes, align);
    }

    std::uintptr_t cursor = 0;
    std::uintptr_t limit = 0;
    std::vector<Chunk> chunks;
    std::size_t chunk_bytes;
};

} // namespace Common
