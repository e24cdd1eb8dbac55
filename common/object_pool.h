/*
 * Hands out objects from chunks of raw storage, filling the last chunk before adding another.
 * Objects are never freed singly: ReleaseContents or the destructor ends them all, and pointers
 * from Create stay valid until then.
 */
#pragma once
// Objects allocated in chunks and freed all at once.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Common {

template <typename T>
class ObjectPool {
public:
    // The chunk size must be at least 1, as Memory takes a slot from a new chunk without checking
    // it again.
    explicit ObjectPool(std::size_t chunk_size_ = 8192) : chunk_size{chunk_size_} {
        chunks.push_back(MakeChunk(chunk_size));
        current = &chunks.back();
    }

    ~ObjectPool() {
        // Freeing the raw storage runs no destructors of T, so they are run here.
        for (Chunk& chunk : chunks) {
            DestroyObjects(chunk);
        }
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    T* Create(Args&&... args) {
        return new (Memory()) T(std::forward<Args>(args)...);
    }

    // Destroys every object. When the first chunk was full, the next round
    // gets one chunk as large as everything used this time.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& first = chunks.front();
        if (first.used == first.capacity) {
            // With chunks of 64 and three in use, the new one holds 64 + 64 * 2 = 192.
            const std::size_t total = first.capacity + chunk_size * (chunks.size() - 1);
            for (Chunk& chunk : chunks) {
                DestroyObjects(chunk);
            }
            chunks.clear();
            chunks.push_back(MakeChunk(total));
        } else {
            // A second chunk is added only once the first is full, so here the first holds every
            // object.
            DestroyObjects(first);
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        chunks.shrink_to_fit();
        // Set last, because shrink_to_fit may move the Chunk records.
        current = &chunks.front();
    }

    std::size_t ChunkCount() const { return chunks.size(); }
    std::size_t FirstChunkCapacity() const { return chunks.empty() ? 0 : chunks.front().capacity; }
    std::size_t LiveObjects() const {
        std::size_t n = 0;
        for (const Chunk& chunk : chunks) {
            n += chunk.used;
        }
        return n;
    }

private:
    struct alignas(T) Storage {
        std::byte bytes[sizeof(T)];
    };
    struct Chunk {
        std::size_t used = 0;
        std::size_t capacity = 0;
        std::unique_ptr<Storage[]> storage;
    };

    static Chunk MakeChunk(std::size_t capacity) {
        return Chunk{0, capacity, std::make_unique_for_overwrite<Storage[]>(capacity)};
    }

    static void DestroyObjects(Chunk& chunk) {
        for (std::size_t i = 0; i < chunk.used; ++i) {
            std::launder(reinterpret_cast<T*>(&chunk.storage[i]))->~T();
        }
        chunk.used = 0;
    }

    void* Memory() {
        if (current->used == current->capacity) {
            chunks.push_back(MakeChunk(chunk_size));
            // Growing the vector moves the records, so current is taken anew; the storage itself
            // stays put.
            current = &chunks.back();
        }
        return &current->storage[current->used++];
    }

    Chunk* current = nullptr;
    std::vector<Chunk> chunks;
    std::size_t chunk_size;
};

} // namespace Common
