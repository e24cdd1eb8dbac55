#pragma once
// The encoding beneath the pipeline cache's records: a byte vector with one
// cursor, a writer that appends element images, and a reader that takes
// them back with bounds checks. Records come from disk, so every read is
// checked against the bytes left and a failed read leaves the cursor where
// the read started.
//
// Encodings: a fixed-size element is its in-memory image (little-endian,
// no padding added); a sequence is a u64 count and its elements; a text is
// a u64 length and its bytes; a fixed list of N slots is its N slots (each
// written field by field) and a u64 count.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Serialization {

class DeserializeError : public std::runtime_error {
public:
    DeserializeError()
        : std::runtime_error{"Invalid or corrupted deserialization container/shader cache"} {}
};

struct Archive {
    u32 cursor = 0;
    std::vector<u8> bytes;

    Archive() = default;
    explicit Archive(std::vector<u8> stored) : bytes{std::move(stored)} {}

    // Bytes the cursor can still reach (it is 32-bit).
    u64 Remaining() const {
        const u64 end = std::min<u64>(bytes.size(), std::numeric_limits<u32>::max());
        return cursor < end ? end - cursor : 0;
    }
};

// A list of at most N entries in one fixed block, as the pipeline creation
// state keeps its vertex inputs. Slots at and past count are zero.
template <typename T, std::size_t N>
struct FixedList {
    static constexpr std::size_t capacity = N;

    std::array<T, N> slots{};
    u64 count = 0;

    // False when the list is full.
    bool Push(const T& value) {
        if (count >= N) {
            return false;
        }
        slots[count++] = value;
        return true;
    }
    std::span<T> Span() { return {slots.data(), static_cast<std::size_t>(count)}; }
    std::span<const T> Span() const { return {slots.data(), static_cast<std::size_t>(count)}; }
};

// The members of a fixed-list entry, in stored sequence. Specialised for
// each entry type; the members must cover the whole type without padding,
// so that the stored block is the entry's in-memory image.
template <typename T>
struct FieldsOf;

namespace Detail {

template <typename T>
struct IsFixedList : std::false_type {};
template <typename T, std::size_t N>
struct IsFixedList<FixedList<T, N>> : std::true_type {};

template <typename T>
struct IsText : std::false_type {};
template <typename Traits, typename Alloc>
struct IsText<std::basic_string<char, Traits, Alloc>> : std::true_type {};

template <typename T>
consteval std::size_t FieldBytes() {
    return std::apply([](auto... member) { return (sizeof(std::declval<T>().*member) + ... + 0); },
                      FieldsOf<T>::members);
}

} // namespace Detail

template <typename T>
concept Element = std::is_trivially_copyable_v<T> && !Detail::IsFixedList<T>::value;

template <typename C>
concept Sequence =
    !Detail::IsText<C>::value && !Detail::IsFixedList<C>::value &&
    Element<typename C::value_type> && requires(C c, const typename C::value_type& value) {
    c.push_back(value);
    { c.size() } -> std::convertible_to<std::size_t>;
    c.begin();
    c.end();
};

template <typename T>
concept FixedListEntry = Element<T> &&(Detail::FieldBytes<T>() == sizeof(T));

class Writer {
public:
    explicit Writer(Archive& archive_) : archive{archive_} {}

    // Untyped bytes (raw code and data blobs).
    void WriteBytes(std::span<const std::byte> data) {
        const u64 end = u64{archive.cursor} + data.size();
        if (end > std::numeric_limits<u32>::max()) {
            throw std::length_error("pipeline cache record larger than 4 GiB");
        }
        if (end > archive.bytes.size()) {
            archive.bytes.resize(end);
        }
        if (!data.empty()) {
            std::memcpy(archive.bytes.data() + archive.cursor, data.data(), data.size());
        }
        archive.cursor = static_cast<u32>(end);
    }

    template <Element T>
    void Write(const T& value) {
        WriteBytes(std::as_bytes(std::span{&value, 1}));
    }

    template <Sequence C>
    void Write(const C& sequence) {
        Write(static_cast<u64>(sequence.size()));
        for (const auto& element : sequence) {
            Write(element);
        }
    }

    template <typename Traits, typename Alloc>
    void Write(const std::basic_string<char, Traits, Alloc>& text) {
        Write(static_cast<u64>(text.size()));
        WriteBytes(std::as_bytes(std::span{text.data(), text.size()}));
    }

    template <FixedListEntry T, std::size_t N>
    void Write(const FixedList<T, N>& list) {
        const u64 count = std::min<u64>(list.count, N);
        for (std::size_t i = 0; i < N; ++i) {
            WriteFields(i < count ? list.slots[i] : T{});
        }
        Write(count);
    }

private:
    template <typename T>
    void WriteFields(const T& entry) {
        std::apply([&](auto... member) { (Write(entry.*member), ...); }, FieldsOf<T>::members);
    }

    Archive& archive;
};

class Reader {
public:
    explicit Reader(Archive& archive_) : archive{archive_} {}

    // Raises DeserializeError, leaving cursor and destination unchanged, when
    // fewer bytes are left than the destination holds.
    void ReadBytes(std::span<std::byte> out) {
        if (archive.Remaining() < out.size()) {
            throw DeserializeError{};
        }
        if (!out.empty()) {
            std::memcpy(out.data(), archive.bytes.data() + archive.cursor, out.size());
        }
        archive.cursor += static_cast<u32>(out.size());
    }

    template <Element T>
    void Read(T& value) {
        ReadBytes(std::as_writable_bytes(std::span{&value, 1}));
    }

    // The next count bytes in place, without a copy; raises like ReadBytes.
    // The view lasts as long as the archive's bytes are not changed.
    std::span<const u8> Take(std::size_t count) {
        if (archive.Remaining() < count) {
            throw DeserializeError{};
        }
        const std::span<const u8> view{archive.bytes.data() + archive.cursor, count};
        archive.cursor += static_cast<u32>(count);
        return view;
    }

    // Appends the stored elements to out. A count above the bytes left
    // raises before out is touched; an element that does not fit raises
    // after the earlier ones were appended. Storage is reserved only for the
    // elements the bytes left can hold.
    template <Sequence C>
    void Read(C& out) {
        using T = typename C::value_type;
        Rewinding([&] {
            u64 count = 0;
            Read(count);
            const u64 left = archive.Remaining();
            if (count > left) {
                throw DeserializeError{};
            }
            if constexpr (requires { out.reserve(std::size_t{}); }) {
                out.reserve(out.size() +
                            static_cast<std::size_t>(std::min(count, left / sizeof(T))));
            }
            // A vector whose elements all fit takes them in one copy: the
            // same images the element loop would append.
            if constexpr (!std::is_same_v<T, bool> &&
                          std::is_same_v<C, std::vector<T, typename C::allocator_type>>) {
                if (count <= left / sizeof(T)) {
                    const std::size_t at = out.size();
                    out.resize(at + static_cast<std::size_t>(count));
                    ReadBytes(std::as_writable_bytes(
                        std::span{out.data() + at, static_cast<std::size_t>(count)}));
                    return;
                }
            }
            for (u64 i = 0; i < count; ++i) {
                T element{};
                Read(element);
                out.push_back(element);
            }
        });
    }

    template <typename Traits, typename Alloc>
    void Read(std::basic_string<char, Traits, Alloc>& out) {
        Rewinding([&] {
            u64 length = 0;
            Read(length);
            if (length > archive.Remaining()) {
                throw DeserializeError{};
            }
            // A fresh string of exactly this length: assigning into a
            // shorter one could grow it past the bytes left.
            out = std::basic_string<char, Traits, Alloc>(
                reinterpret_cast<const char*>(archive.bytes.data() + archive.cursor),
                static_cast<std::size_t>(length), out.get_allocator());
            archive.cursor += static_cast<u32>(length);
        });
    }

    // Reads all N slots field by field and the count; a count above N
    // raises. out changes only when the whole list was read.
    template <FixedListEntry T, std::size_t N>
    void Read(FixedList<T, N>& out) {
        Rewinding([&] {
            // The fields cover each entry without padding, so the N stored
            // slots are the array's image: one copy reads them all.
            std::array<T, N> slots;
            ReadBytes(std::as_writable_bytes(std::span{slots}));
            u64 count = 0;
            Read(count);
            if (count > N) {
                throw DeserializeError{};
            }
            std::fill(slots.begin() + static_cast<std::ptrdiff_t>(count), slots.end(), T{});
            out.slots = slots;
            out.count = count;
        });
    }

private:
    template <typename Body>
    void Rewinding(Body&& body) {
        const u32 start = archive.cursor;
        try {
            body();
        } catch (const DeserializeError&) {
            archive.cursor = start;
            throw;
        }
    }

    Archive& archive;
};

template <>
struct FieldsOf<vk::VertexInputAttributeDescription> {
    using T = vk::VertexInputAttributeDescription;
    static constexpr auto members =
        std::make_tuple(&T::location, &T::binding, &T::format, &T::offset);
};

template <>
struct FieldsOf<vk::VertexInputBindingDescription> {
    using T = vk::VertexInputBindingDescription;
    static constexpr auto members = std::make_tuple(&T::binding, &T::stride, &T::inputRate);
};

template <>
struct FieldsOf<vk::VertexInputBindingDivisorDescriptionEXT> {
    using T = vk::VertexInputBindingDivisorDescriptionEXT;
    static constexpr auto members = std::make_tuple(&T::binding, &T::divisor);
};

} // namespace Serialization

namespace Vulkan {

// The vertex inputs of a graphics pipeline's stored creation state.
inline constexpr std::size_t MaxVertexInputs = 32;
using VertexAttributeList =
    Serialization::FixedList<vk::VertexInputAttributeDescription, MaxVertexInputs>;
using VertexBindingList =
    Serialization::FixedList<vk::VertexInputBindingDescription, MaxVertexInputs>;
using VertexDivisorList =
    Serialization::FixedList<vk::VertexInputBindingDivisorDescriptionEXT, MaxVertexInputs>;

} // namespace Vulkan
