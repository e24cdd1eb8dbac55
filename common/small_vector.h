/*
 * Stores elements in a buffer inside the object until they exceed N, then in an aligned heap
 * block. data_ points at whichever is in use, and comparing it with the inner buffer is the sole
 * test of whether a block must be freed. Release returns the object to the empty inline state, and
 * the assignments and Grow build on that. Capacity does not go below N.
 */
#pragma once
// A vector of trivially copyable elements with room for N of them inside
// the object: pipeline state records keep their usual sizes without an
// allocation. Elements move by byte copy.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/types.h"

namespace Common {

template <typename T, std::size_t N, typename SizeType = unsigned long long>
class SmallVector {
    // Copies, moves and growth use memcpy, and no element destructor is run, which is valid only
    // for such types.
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(N > 0);

public:
    SmallVector() = default;
    SmallVector(const SmallVector& other) { CopyFrom(other); }
    SmallVector(SmallVector&& other) noexcept { MoveFrom(other); }
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            // A block that is large enough is kept and overwritten, so repeated assignment does
            // not allocate each time.
            if (other.count > capacity_) {
                // Releasing first also means that if Allocate throws, this vector is left empty
                // and inline, not pointing at freed memory.
                Release();
                Allocate(std::max<SizeType>(N, other.count));
            }
            std::memcpy(static_cast<void*>(data_), other.data_, other.count * sizeof(T));
            count = other.count;
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // MoveFrom overwrites data_ without looking at it, so the old block has to be freed
            // before.
            Release();
            MoveFrom(other);
        }
        return *this;
    }
    ~SmallVector() { Release(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    SizeType size() const { return count; }
    SizeType capacity() const { return capacity_; }
    bool empty() const { return count == 0; }
    bool is_inline() const { return data_ == Inline(); }
    T& operator[](SizeType i) { return data_[i]; }
    const T& operator[](SizeType i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + count; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + count; }
    T& back() { return data_[count - 1]; }

    T& push_back(const T& value) {
        if (count == capacity_) {
            // Grows by about half: with N = 4 the capacity goes 4, 7, 11, as 4 + 2 + 1 = 7 and 7 +
            // 3 + 1 = 11. The + 1 guarantees progress for small counts.
            Grow(std::max<SizeType>(N, count + count / 2 + 1));
        }
        data_[count] = value;
        return data_[count++];
    }
    // Keeps the capacity and any heap block for reuse.
    void clear() { count = 0; }

    bool operator==(const SmallVector& other) const {
        return count == other.count && std::equal(begin(), end(), other.begin());
    }

private:
    T* Inline() { return reinterpret_cast<T*>(storage); }
    const T* Inline() const { return reinterpret_cast<const T*>(storage); }

    static T* AllocateBlock(SizeType n) {
        // Without this check n * sizeof(T) could wrap and yield a block far smaller than asked
        // for.
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
    }
    void Allocate(SizeType n) {
        if (n <= N) {
            data_ = Inline();
            capacity_ = N;
        } else {
            data_ = AllocateBlock(n);
            capacity_ = n;
        }
    }
    void Release() {
        if (!is_inline()) {
            ::operator delete (data_, std::align_val_t{alignof(T)});
        }
        data_ = Inline();
        capacity_ = N;
        count = 0;
    }
    void Grow(SizeType n) {
        // Allocated before anything changes, so a throw here leaves the vector as it was.
        T* block = AllocateBlock(n);
        std::memcpy(static_cast<void*>(block), data_, count * sizeof(T));
        // Release sets count to 0, so the value is saved first and restored below.
        const SizeType kept = count;
        Release();
        data_ = block;
        capacity_ = n;
        count = kept;
    }
    // For construction only: it does not free a block that data_ might already own.
    void CopyFrom(const SmallVector& other) {
        Allocate(std::max<SizeType>(N, other.count));
        std::memcpy(static_cast<void*>(data_), other.data_, other.count * sizeof(T));
        count = other.count;
    }
    // Takes a heap block over, or copies inline elements; the source is
    // left empty and inline.
    void MoveFrom(SmallVector& other) {
        if (other.is_inline()) {
            data_ = Inline();
            capacity_ = N;
            std::memcpy(static_cast<void*>(data_), other.data_, other.count * sizeof(T));
        } else {
            data_ = other.data_;
            capacity_ = other.capacity_;
        }
        count = other.count;
        // Once the block has changed hands the source must stop pointing at it, or both
        // destructors would free it.
        other.data_ = other.Inline();
        other.capacity_ = N;
        other.count = 0;
    }

    // May point into this very object, so a SmallVector must be moved or copied through its own
    // operations, never as raw bytes.
    T* data_ = Inline();
    SizeType count = 0;
    SizeType capacity_ = N;
    // Left uninitialized; only the first count elements hold values while the vector is inline.
    alignas(T) unsigned char storage[N * sizeof(T)];
};

} // namespace Common
