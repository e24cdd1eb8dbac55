/*
 * Checks the byte archive that stored pipeline data is written to and read from. An Archive owns
 * the bytes and the cursor; Reader and Writer only work on it, so a temporary Reader can take up
 * where another stopped. The fixed tests pin the layout of numbers, sequences, text and vertex
 * lists, and what a failed read leaves behind. The fuzz test then builds records from random
 * kinds, damages many of them and reads them back through ReadOne, which checks the cursor, the
 * destination and the largest allocation after each read. Nothing in the bytes names a type, so
 * reads have to follow the order of the writes.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline/vk_pipeline_serialization.h"

namespace {

using Serialization::Archive;
using Serialization::DeserializeError;
using Serialization::Reader;
using Serialization::Writer;

// A plain element of W bytes. It lets the tests read and write a record part of a given width
// without its real type.
template <std::size_t W>
using Blob = std::array<u8, W>;

using GraphicsKeyImage = Blob<352>;

// The default fill is neither zero nor a value the tests put in their destinations, so bytes
// copied by mistake show up. Tests that set single bytes of a number pass 0, which leaves its
// upper bytes clear.
Archive WithBytes(std::size_t n, u8 fill = 0xAB) {
    return Archive{std::vector<u8>(n, fill)};
}

TEST(Archive, ErrorText) {
    EXPECT_STREQ(DeserializeError{}.what(),
                 "Invalid or corrupted deserialization container/shader cache");
}

TEST(Archive, ShortElementLeavesCursorAndDestination) {
    // One byte less than the u32 and the 352-byte key need. The first read succeeds and moves the
    // cursor to 4, where the failed one must leave it.
    Archive archive = WithBytes(4 + 351);
    Reader reader{archive};
    u32 head = 0;
    reader.Read(head);
    GraphicsKeyImage key{};
    // The archive holds 0xAB, so even a partial copy would change some of these bytes.
    key.fill(7);
    EXPECT_THROW(reader.Read(key), DeserializeError);
    EXPECT_EQ(archive.cursor, 4u);
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](u8 b) { return b == 7; }));
}

// Overwrites eight existing bytes and leaves the cursor alone. The caller must make sure that at +
// 8 lies within the archive.
void PutU64(Archive& archive, std::size_t at, u64 value) {
    std::memcpy(archive.bytes.data() + at, &value, sizeof(value));
}

TEST(Archive, SequenceCounts) {
    // A count of 10 with 8 bytes left raises before anything is appended.
    Archive ten = WithBytes(8 + 8);
    // 10 exceeds the 8 bytes left, and an element takes at least one byte, so the count is
    // impossible whatever the element type.
    PutU64(ten, 0, 10);
    std::vector<u32> out{99};
    EXPECT_THROW(Reader{ten}.Read(out), DeserializeError);
    EXPECT_EQ(out, std::vector<u32>{99});
    EXPECT_EQ(ten.cursor, 0u);

    // A count of 3 with 8 bytes of 4-byte elements appends two, then raises.
    Archive three = WithBytes(8 + 8, 0);
    // 3 is not above the 8 bytes left, so the count passes the first test, but three elements need
    // 12 bytes. Two are read before the third fails. The cursor still goes back to 0, in front of
    // the count, while the two elements stay in the vector.
    PutU64(three, 0, 3);
    three.bytes[8] = 1;
    three.bytes[12] = 2;
    out = {99};
    EXPECT_THROW(Reader{three}.Read(out), DeserializeError);
    EXPECT_EQ(out, (std::vector<u32>{99, 1, 2}));
    EXPECT_EQ(three.cursor, 0u);

    // A vector whose elements all fit is appended to in one copy; a deque
    // takes them one by one: both get the same elements.
    Archive two = WithBytes(8 + 8 + 4, 0);
    PutU64(two, 0, 2);
    two.bytes[8] = 1;
    two.bytes[12] = 2;
    out = {99};
    Reader{two}.Read(out);
    EXPECT_EQ(out, (std::vector<u32>{99, 1, 2}));
    // 8 bytes of count and 8 of elements; the 4 bytes behind them are left for the next read.
    EXPECT_EQ(two.cursor, 16u);
    // Rewinds so that the deque reads the same bytes as the vector did.
    two.cursor = 0;
    std::deque<u32> listed{99};
    Reader{two}.Read(listed);
    EXPECT_EQ(std::vector<u32>(listed.begin(), listed.end()), out);

    // Zero count and zero length read nothing more.
    Archive zeros = WithBytes(16, 0);
    // The 16 zero bytes are one count and one text length. The existing 5 stays, because reading a
    // sequence appends.
    Reader reader{zeros};
    out = {5};
    reader.Read(out);
    EXPECT_EQ(out, std::vector<u32>{5});
    std::string text;
    reader.Read(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(zeros.cursor, 16u);
}

TEST(Archive, WritesAppendExactlyAndReadBack) {
    Archive archive;
    Writer writer{archive};
    writer.Write(u32{0x11223344});
    writer.Write(std::vector<u32>{1, 2, 3});
    writer.Write(std::string{"cs_main"});
    writer.Write(s8{-2});
    const std::array<std::byte, 3> raw{std::byte{1}, std::byte{2}, std::byte{3}};
    writer.WriteBytes(raw);
    // In order: the u32, the vector's count and its three elements, the text's length and its
    // seven characters, the s8, and the raw bytes, for which WriteBytes stores no length. That
    // makes 43.
    EXPECT_EQ(archive.bytes.size(), 4u + 8 + 12 + 8 + 7 + 1 + 3);
    EXPECT_EQ(archive.cursor, archive.bytes.size());
    EXPECT_EQ(archive.bytes[0], 0x44); // little-endian
    EXPECT_EQ(archive.bytes[4], 3);    // the u64 count

    // Overwriting in place keeps the size.
    archive.cursor = 0;
    // A write goes to the cursor and grows the archive only when it runs past the end, so this
    // replaces the first number and leaves the rest as it was.
    writer.Write(u32{0x55667788});
    EXPECT_EQ(archive.bytes.size(), 43u);

    Archive stored{archive.bytes};
    Reader reader{stored};
    u32 word = 0;
    // The vector and the text both start with content, which shows the difference: a sequence is
    // appended to, a text is replaced.
    std::vector<u32> words{0};
    std::string text = "old";
    s8 small = 0;
    std::array<std::byte, 3> back{};
    reader.Read(word);
    reader.Read(words);
    reader.Read(text);
    reader.Read(small);
    reader.ReadBytes(back);
    EXPECT_EQ(word, 0x55667788u);
    EXPECT_EQ(words, (std::vector<u32>{0, 1, 2, 3})); // appended after the existing one
    EXPECT_EQ(text, "cs_main");
    EXPECT_EQ(small, -2);
    EXPECT_EQ(back, raw);
    EXPECT_EQ(stored.Remaining(), 0u);
    // Every byte has been used, so even a 4-byte read must raise.
    EXPECT_THROW(reader.Read(word), DeserializeError);
}

TEST(Archive, TextLongerThanTheRestLeavesTheString) {
    Archive archive;
    Writer{archive}.Write(std::string{"abcdef"});
    // The stored length still says 6, but only 5 characters are left. The cursor must go back in
    // front of the length, which had already been read.
    archive.bytes.pop_back();
    Archive stored{archive.bytes};
    std::string text = "keep";
    EXPECT_THROW(Reader{stored}.Read(text), DeserializeError);
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(stored.cursor, 0u);
}

// Builds a list whose used slots hold distinct nonzero words, so a slot that is missing or in the
// wrong place is noticed. Word w of slot i is i * 16 + w + 1, so slot 2 starts with 33. The count
// must not exceed the list's 32 slots.
template <typename List>
List SampleList(u64 count) {
    List list;
    for (u64 i = 0; i < count; ++i) {
        auto& slot = list.slots[i];
        std::array<u32, sizeof(slot) / 4> words{};
        for (std::size_t w = 0; w < words.size(); ++w) {
            words[w] = static_cast<u32>(i * 16 + w + 1);
        }
        std::memcpy(static_cast<void*>(&slot), words.data(), sizeof(slot));
    }
    list.count = count;
    return list;
}

// Runs the same checks on each vertex list type. stored_width is the full size in the archive,
// which does not depend on how many slots are in use.
template <typename List>
void CheckFixedList(std::size_t stored_width) {
    const List list = SampleList<List>(5);
    Archive archive;
    Writer{archive}.Write(list);
    ASSERT_EQ(archive.bytes.size(), stored_width);
    // 32 slots, then the count.
    u64 count = 0;
    std::memcpy(&count, archive.bytes.data() + stored_width - 8, 8);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(archive.bytes.data(), list.slots.data(), sizeof(list.slots)), 0);

    // Starts with two entries of its own: reading a fixed list replaces its content, unlike a
    // sequence.
    List back = SampleList<List>(2);
    Archive stored{archive.bytes};
    Reader{stored}.Read(back);
    EXPECT_EQ(back.count, 5u);
    EXPECT_EQ(std::memcmp(back.slots.data(), list.slots.data(), sizeof(list.slots)), 0);

    // Bytes in the unused slots are not taken over.
    Archive junk{archive.bytes};
    // This is the last byte of slot 31, and only slots 0 to 4 are in use. The slots must still
    // equal the original ones after the read.
    junk.bytes[sizeof(list.slots) - 1] = 0xEE;
    Reader{junk}.Read(back);
    EXPECT_EQ(std::memcmp(back.slots.data(), list.slots.data(), sizeof(list.slots)), 0);

    // A count above 32, or a short list, changes nothing.
    for (const bool truncate : {false, true}) {
        Archive bad{archive.bytes};
        if (truncate) {
            bad.bytes.resize(stored_width - 1);
        } else {
            // 33 is one more than the list can hold. The other case cuts one byte off the count
            // itself.
            PutU64(bad, stored_width - 8, 33);
        }
        List untouched = SampleList<List>(3);
        EXPECT_THROW(Reader{bad}.Read(untouched), DeserializeError);
        EXPECT_EQ(bad.cursor, 0u);
        EXPECT_EQ(untouched.count, 3u);
        const List original = SampleList<List>(3);
        // Compares the whole object, count and unused slots included, so nothing may be copied
        // before the count has been checked.
        EXPECT_EQ(std::memcmp(&untouched, &original, sizeof(List)), 0);
    }
}

TEST(Archive, VertexListsAreThirtyTwoSlotsAndACount) {
    // 32 slots plus an 8-byte count: 32 * 16 + 8 = 520 for attributes, 32 * 12 + 8 = 392 for
    // bindings and 32 * 8 + 8 = 264 for divisors. A slot type of another size would change the
    // stored format and fail here.
    CheckFixedList<Vulkan::VertexAttributeList>(520);
    CheckFixedList<Vulkan::VertexBindingList>(392);
    CheckFixedList<Vulkan::VertexDivisorList>(264);
}

// ---- Fuzzing the reader ----------------------------------------------------

// The largest single allocation made through it since the last reset.
std::size_t g_largest_allocation = 0;

// Passes requests on to std::allocator and notes the largest one. It has no state of its own; the
// converting constructor lets containers use it for their internal types.
template <typename T>
struct TrackingAllocator {
    using value_type = T;
    TrackingAllocator() = default;
    template <typename U>
    TrackingAllocator(const TrackingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        // Noted in bytes and before the memory is requested, so a huge request is seen even if it
        // then fails.
        g_largest_allocation = std::max(g_largest_allocation, n * sizeof(T));
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <typename U>
    bool operator==(const TrackingAllocator<U>&) const {
        // Memory from one instance may be freed through another, since all of them use
        // std::allocator.
        return true;
    }
};

template <typename T>
using TrackedVector = std::vector<T, TrackingAllocator<T>>;
using TrackedString = std::basic_string<char, std::char_traits<char>, TrackingAllocator<char>>;

// Every element, sequence, text and list kind the records use.
using Destination =
    std::variant<u32, u64, s8, Blob<352>, Blob<48>, Blob<7960>, Blob<24>, Blob<184>, Blob<8>,
                 TrackedVector<u32>, TrackedVector<Blob<12>>, TrackedVector<Blob<32>>,
                 TrackedVector<Blob<8>>, TrackedVector<Blob<1>>, TrackedString,
                 Vulkan::VertexAttributeList, Vulkan::VertexBindingList, Vulkan::VertexDivisorList>;
// Taken from the variant, so a kind added there is also picked by the fuzz test.
constexpr std::size_t kKinds = std::variant_size_v<Destination>;

// Turns a number known only at run time into the variant alternative with that index. It steps
// through the indices until one matches: kind 2 passes 0 and 1 and gives an empty s8. A number
// past the end would give the last kind.
template <std::size_t I = 0>
Destination MakeKind(std::size_t kind) {
    if constexpr (I + 1 < kKinds) {
        if (kind != I) {
            return MakeKind<I + 1>(kind);
        }
    }
    return Destination{std::in_place_index<I>};
}

// Taken from the reader's own concept, so the tests sort types as the library does. The branches
// below ask for sequences before text.
template <typename T>
constexpr bool kIsSequence = Serialization::Sequence<T>;
template <typename T>
constexpr bool kIsText = std::is_same_v<T, TrackedString>;

template <typename T>
void FillRandomly(T& value, std::mt19937_64& rng) {
    // Appends 0 to 5 elements, each filled by the same function. What the sequence already held
    // stays.
    if constexpr (kIsSequence<T>) {
        const std::size_t n = rng() % 6;
        for (std::size_t i = 0; i < n; ++i) {
            typename T::value_type element{};
            FillRandomly(element, rng);
            value.push_back(element);
        }
    } else if constexpr (kIsText<T>) {
        value.assign(rng() % 40, static_cast<char>('a' + rng() % 26));
    } else {
        std::array<u8, sizeof(T)> bytes;
        for (u8& b : bytes) {
            b = static_cast<u8>(rng());
        }
        // The fixed lists are recognised by their count member. The count stays within the
        // capacity, so what gets written is valid and damage comes only from Mutate. The unused
        // slots are zeroed first.
        if constexpr (requires { value.count; }) {
            value = {};
            value.count = rng() % (T::capacity + 1);
            for (u64 i = 0; i < value.count; ++i) {
                std::memcpy(static_cast<void*>(&value.slots[i]), bytes.data(),
                            sizeof(value.slots[i]));
            }
        } else {
            std::memcpy(static_cast<void*>(&value), bytes.data(), sizeof(T));
        }
    }
}

// A copy of the object's bytes, so that a destination can be compared before and after a failed
// read without an equality operator.
template <typename T>
std::vector<u8> Image(const T& value) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Reads one destination of the kind and checks what a read may do: on
// success the cursor moves by what was read; on failure the cursor stays and
// the destination keeps its content (a sequence may have gained whole
// elements); no read passes the vector (the sanitizer watches) and no
// allocation exceeds what the bytes left can hold.
template <typename T>
bool ReadOne(Archive& archive, T& destination) {
    const u32 start = archive.cursor;
    const u64 left = archive.Remaining();
    std::size_t existing_bytes = 0;
    std::vector<u8> before;
    std::size_t before_size = 0;
    if constexpr (kIsSequence<T>) {
        // For a sequence only the size is kept, because a failed read may add elements to it.
        before_size = destination.size();
        existing_bytes = before_size * sizeof(typename T::value_type);
    } else if constexpr (kIsText<T>) {
        before.assign(destination.begin(), destination.end());
    } else {
        before = Image(destination);
    }
    // Reset right before the read, so the figure covers this read alone.
    g_largest_allocation = 0;
    bool ok = true;
    try {
        Reader{archive}.Read(destination);
    } catch (const DeserializeError&) {
        ok = false;
    }
    // What the destination held, plus the bytes left, plus one for a text's terminator. With three
    // u32 in a vector and 20 bytes left, no single allocation may exceed 32 bytes, however large
    // the stored count is.
    const std::size_t allowance = existing_bytes + left + (kIsText<T> ? 1 : 0);
    EXPECT_LE(g_largest_allocation, allowance);
    if (!ok) {
        EXPECT_EQ(archive.cursor, start);
        if constexpr (kIsSequence<T>) {
            EXPECT_GE(destination.size(), before_size);
            // Elements gained before the failure must have come from bytes that were really there.
            EXPECT_LE((destination.size() - before_size) * sizeof(typename T::value_type), left);
        } else if constexpr (kIsText<T>) {
            EXPECT_TRUE(
                std::equal(destination.begin(), destination.end(), before.begin(), before.end()));
        } else {
            EXPECT_EQ(Image(destination), before);
        }
        return false;
    }
    u64 consumed = 0;
    if constexpr (kIsSequence<T>) {
        // The 8-byte count plus the elements gained: two new u32 make 16. A text is replaced, so
        // there the whole new size counts.
        consumed = 8 + (destination.size() - before_size) * sizeof(typename T::value_type);
    } else if constexpr (kIsText<T>) {
        consumed = 8 + destination.size();
    } else if constexpr (requires { destination.count; }) {
        // A fixed list takes up all its slots in the archive, whatever its count says.
        consumed = sizeof(destination.slots) + 8;
        EXPECT_LE(destination.count, T::capacity);
    } else {
        consumed = sizeof(T);
    }
    EXPECT_EQ(u64{archive.cursor} - start, consumed);
    EXPECT_LE(archive.cursor, archive.bytes.size());
    return true;
}

// Mutations aimed at the counts and lengths as much as at the bytes.
void Mutate(std::vector<u8>& bytes, std::mt19937_64& rng) {
    // Applies one to four changes, each to the result of the one before.
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 5) {
        case 0:
            if (!bytes.empty()) {
                bytes[rng() % bytes.size()] ^= static_cast<u8>(1u << (rng() % 8));
            }
            break;
        case 1:
            if (bytes.size() >= 8) {
                const u64 left = bytes.size();
                // Values at the edges of the checks: 32 and 33 around the list capacity, left - 8
                // to left + 1 around the bytes available, and large powers of two that break
                // careless arithmetic. 2^63 times 4 wraps to 0 in 64 bits, and 2^32 cut to 32 bits
                // is 0. The size is taken anew, as an earlier round may have changed it.
                const u64 values[] = {0,        1,          32,         33,         left - 8, left,
                                      left + 1, 1ull << 31, 1ull << 32, 1ull << 63, ~0ull};
                const u64 value = values[rng() % std::size(values)];
                std::memcpy(bytes.data() + rng() % (bytes.size() - 7), &value, 8);
            }
            break;
        case 2:
            // Always shorter than before, as the modulus is the size itself; an empty vector stays
            // empty.
            bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
            break;
        case 3:
            bytes.resize(bytes.size() + rng() % 16, static_cast<u8>(rng()));
            break;
        default:
            if (!bytes.empty()) {
                // Removing one byte shifts all that follow, so later counts are read from the
                // wrong place.
                bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()));
            }
            break;
        }
    }
}

TEST(Archive, FuzzedReadsStayInBounds) {
    constexpr int kInputs = 100'000;
    std::mt19937_64 rng{0x5eed};
    // Counts at most one failure per input, since reading stops at the first, so it can be
    // compared with kInputs.
    int failures = 0;
    for (int input = 0; input < kInputs; ++input) {
        // A record of 1 to 6 parts, mutated, or plain random bytes; read
        // back as the kinds written or as random kinds.
        std::vector<std::size_t> kinds(1 + rng() % 6);
        for (std::size_t& kind : kinds) {
            kind = rng() % kKinds;
            // The largest element only now and then, to keep the run short.
            if (std::holds_alternative<Blob<7960>>(MakeKind(kind)) && rng() % 8 != 0) {
                // Kind 0 is the u32. Seven out of eight picks of the big element are replaced this
                // way.
                kind = 0;
            }
        }
        std::vector<u8> bytes;
        if (rng() % 8 == 0) {
            bytes.resize(rng() % 700);
            for (u8& b : bytes) {
                // Three out of four bytes are zero, which makes small counts likely. Evenly random
                // bytes would nearly always give a huge count and fail at once.
                b = static_cast<u8>(rng() % 4 == 0 ? rng() : 0);
            }
        } else {
            Archive record;
            Writer writer{record};
            for (const std::size_t kind : kinds) {
                Destination value = MakeKind(kind);
                std::visit(
                    [&](auto& v) {
                        FillRandomly(v, rng);
                        writer.Write(v);
                    },
                    value);
            }
            bytes = std::move(record.bytes);
            // A quarter of the written records stay undamaged, so successful reads are tested too.
            if (rng() % 4 != 0) {
                Mutate(bytes, rng);
            }
        }
        // Reading with newly drawn kinds covers bytes that are well formed but belong to another
        // type.
        if (rng() % 4 == 0) {
            for (std::size_t& kind : kinds) {
                kind = rng() % kKinds;
            }
        }
        // Exactly as large as the data, so any read past it is caught.
        Archive archive{std::vector<u8>(bytes.begin(), bytes.end())};
        for (const std::size_t kind : kinds) {
            Destination destination = MakeKind(kind);
            // Some destinations start with content, so that a failed read can be seen to keep it.
            if (rng() % 4 == 0) {
                std::visit([&](auto& v) { FillRandomly(v, rng); }, destination);
            }
            const bool ok = std::visit([&](auto& v) { return ReadOne(archive, v); }, destination);
            if (!ok) {
                ++failures;
                break; // a failed archive is not read further
            }
        }
        // The checks inside ReadOne do not stop the test by themselves. This ends it at the first
        // bad input and gives its number, which the fixed seed makes repeatable.
        if (testing::Test::HasFailure()) {
            FAIL() << "input " << input;
        }
    }
    // The mutations reach the error paths often, but not always.
    EXPECT_GT(failures, kInputs / 10);
    // At least one input must have been read to its end.
    EXPECT_LT(failures, kInputs);
}

} // namespace
