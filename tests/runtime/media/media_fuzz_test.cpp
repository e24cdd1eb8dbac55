// Mutated inputs for every parser of the audio decoding jobs, the MP3 frame
// parser and the video decoder: each call must answer with one of its
// error codes, never read or write outside the buffers it was given. The
// runtime_media_fuzz_asan_tests build checks the heap inputs byte for byte; the
// guest buffers of the batch test end at an inaccessible page either way.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/media/ajm.h"
#include "runtime/media/mp3.h"
#include "runtime/media/videodec.h"
#include "tests/runtime/media/media_fixture.h"

namespace {

// Feeds damaged input to the media entry points and fails on a result outside the accepted set.
// The random tests start from a well-formed seed, change it through Mutate or by editing chosen
// batch words, and use a constant generator seed so that a failing round can be run again. Ajm and
// Videodec look the entries up by name. In the batch tests MediaFuzz owns the context: a batch is
// built, started, and waited on if the start returned 0. GuestArena supplies page-bounded memory
// where the batch or its buffers need it, and the video test keeps one decoder through all its
// rounds.
constexpr int kRounds = 10000;

using MediaTest::ReadFile;

template <typename F>
F Ajm(const char* name) {
    // F is picked by the caller and nothing ties it to the name at compile time, so each alias
    // must match the signature of the entry it is used with.
    return RuntimeTest::Export<F>(runtime_ajm_exports, runtime_ajm_export_count, name);
}

template <typename F>
F Videodec(const char* name) {
    return RuntimeTest::Export<F>(runtime_videodec_exports, runtime_videodec_export_count, name);
}

using InitializeFn = int32_t (*)(int64_t, uint32_t*);
using RegisterFn = int32_t (*)(uint32_t, uint32_t, int64_t);
using CreateFn = int32_t (*)(uint32_t, uint32_t, uint64_t, uint32_t*);
using ControlFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t);
using RunFn = uint8_t* (*)(uint8_t*, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t);
using StartFn = int32_t (*)(uint32_t, uint8_t*, uint64_t, int32_t, void*, uint32_t*);
using WaitFn = int32_t (*)(uint32_t, uint32_t);

// Byte-level mutations: overwrite, flip, truncate, extend, and the sizes
// and markers parsers trust.
std::vector<uint8_t> Mutate(std::vector<uint8_t> v, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 8);
    // The emptiness check matters because case 2 can cut the vector to nothing, after which rng()
    // % v.size() would divide by zero.
    for (int e = 0; e < edits && !v.empty(); ++e) {
        const std::size_t at = rng() % v.size();
        // Values 4 and 5 both reach the default case, so the word overwrite comes up about twice
        // as often as each other edit.
        switch (rng() % 6) {
        case 0:
            v[at] = static_cast<uint8_t>(rng());
            break;
        case 1:
            v[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 2:
            // Keeps the first `at` bytes; at 0 leaves an empty input, which callers must be able
            // to pass on.
            v.resize(at);
            break;
        case 3:
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), rng() % 16, uint8_t(rng()));
            break;
        default: {
            static constexpr uint32_t kWords[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 12, 52};
            const uint32_t w = kWords[rng() % std::size(kWords)];
            // Writes little-endian and stops at the end of the vector: with two bytes left,
            // 0x80000000 contributes just its two low zero bytes.
            for (std::size_t i = 0; i < 4 && at + i < v.size(); ++i) {
                v[at + i] = static_cast<uint8_t>(w >> (8 * i));
            }
            break;
        }
        }
    }
    return v;
}

class MediaFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ajm_reset();
        // The context has to exist before the two modules are registered in it. If this fails, the
        // fatal assertion leaves SetUp and the test body does not run.
        ASSERT_EQ(Ajm<InitializeFn>("sceAjmInitialize")(0, &ctx), 0);
        Ajm<RegisterFn>("sceAjmModuleRegister")(ctx, 0, 0);
        Ajm<RegisterFn>("sceAjmModuleRegister")(ctx, 1, 0);
    }
    void TearDown() override { runtime_ajm_reset(); }
    // Uses EXPECT because a fatal ASSERT needs a function returning void; the id starts at 0, so a
    // failed create does not return an uninitialised value.
    uint32_t Instance(uint32_t codec, uint64_t flags) {
        uint32_t id = 0;
        EXPECT_EQ(Ajm<CreateFn>("sceAjmInstanceCreate")(ctx, codec, flags, &id), 0);
        return id;
    }
    // One run job over `in` (exact-size heap copy) with repeat and every
    // sideband block.
    int32_t RunOnce(uint32_t inst, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        std::vector<uint8_t> heap_in(in);
        std::vector<uint8_t> sideband(72);
        // The builder receives a start pointer and returns the end without being told the
        // capacity, so this must be large enough for one whole run job.
        std::vector<uint8_t> batch(64);
        // Clearing the low six bits turns the flags into 0xE00000001FC0: bits 45 to 47 stay set,
        // the same ones BatchWords sets with 7ull << 45, and the low word cannot be mistaken for a
        // chunk kind.
        uint8_t* end = Ajm<RunFn>("sceAjmBatchJobRunBufferRa")(
            batch.data(), inst, 0xE00000001FFFull & ~0x3Full, Addr(heap_in.data()), heap_in.size(),
            Addr(out.data()), out.size(), Addr(sideband.data()), sideband.size(), 0);
        uint32_t id = 0;
        const int32_t r = Ajm<StartFn>("sceAjmBatchStartBuffer")(
            ctx, batch.data(), static_cast<uint64_t>(end - batch.data()), 0, nullptr, &id);
        // The job holds raw addresses of the local vectors above, so the batch must be finished
        // before they are destroyed on return. A refused batch has nothing to wait for.
        if (r == 0) {
            Ajm<WaitFn>("sceAjmBatchWait")(ctx, id);
        }
        return r;
    }
    static uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
    uint32_t ctx = 0;
};

TEST(Mp3Fuzz, ParserStaysInsideTheFrame) {
    std::mt19937 rng(1);
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back(ReadFile("three.mp3"));
    std::vector<uint8_t> tag(417, 0);
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::memcpy(tag.data(), header, 4);
    // The explicit length of 8 is needed because the literal contains zero bytes; a string copy
    // would stop after the four letters.
    std::memcpy(tag.data() + 36, "Info\0\0\0\x0f", 8);
    std::memcpy(tag.data() + 36 + 124, "LAME", 4);
    seeds.push_back(tag);
    // Replaces just the four marker bytes at offset 36, leaving the rest of the tag frame, then
    // appends a second whole frame. The seed is 834 bytes, so there is data behind the first
    // frame.
    std::vector<uint8_t> vbri(tag);
    std::memcpy(vbri.data() + 36, "VBRI", 4);
    vbri.insert(vbri.end(), tag.begin(), tag.end());
    seeds.push_back(vbri);
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<uint8_t> in = Mutate(seeds[round % seeds.size()], rng);
        std::vector<uint8_t> heap(in); // exact size
        runtime_mp3_info info;
        // The seed cycles with period 3 and this flag with period 2, so six consecutive rounds
        // pair every seed with both flag values.
        const int r = runtime_mp3_parse(heap.data(), heap.size(), true, round % 2 == 0, &info);
        ASSERT_TRUE(r == 0 || r == -1);
        if (r == 0) {
            // A successful parse must give a nonzero size, since a caller stepping from frame to
            // frame by it would otherwise stay in place.
            ASSERT_GT(info.frame_size, 0u);
        }
    }
}

TEST_F(MediaFuzz, Mp3StreamThroughJobs) {
    std::mt19937 rng(2);
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    std::vector<uint8_t> out(3 * 1152 * 4);
    for (int round = 0; round < kRounds; ++round) {
        // A fresh instance now and then, so tag parsing runs again.
        static uint32_t inst = 0;
        // Round 0 satisfies this, so inst is set before its first use. The 50 rounds that follow
        // share the instance, so state left by one damaged stream meets the next. Rounds 0, 50 and
        // 100 give round % 3 as 0, 2 and 1, so all three values of that flag field get used.
        if (round % 50 == 0) {
            inst = Instance(0, 1 | 2 << 3 | uint64_t(round % 3) << 7);
        }
        // The batch itself is well formed and just the stream is damaged, so starting it must
        // succeed. What the decoder made of the bytes is not checked here.
        ASSERT_EQ(RunOnce(inst, Mutate(mp3, rng), out), 0);
    }
}

// RIFF headers in front of ATRAC9 data, with lying chunk sizes.
TEST_F(MediaFuzz, RiffHeaderThroughJobs) {
    std::mt19937 rng(3);
    std::vector<uint8_t> riff;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            riff.push_back(uint8_t(v >> (8 * i)));
        }
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) {
            riff.push_back(uint8_t(t[i]));
        }
    };
    tag("RIFF");
    u32(0);
    tag("WAVE");
    tag("fmt ");
    u32(52);
    // The 52 bytes announced for this chunk are 44 zeros, the 4 config bytes and one zero word.
    riff.resize(riff.size() + 44, 0);
    const uint8_t config[4] = {0xFE, 0x72, 0x17, 0xF0};
    riff.insert(riff.end(), config, config + 4);
    u32(0);
    tag("fact");
    u32(12);
    u32(4096);
    u32(256);
    u32(0);
    tag("data");
    u32(1536);
    // Matches the size just written, so the seed's data chunk is consistent until Mutate changes
    // it.
    riff.resize(riff.size() + 1536, 0x5A);
    std::vector<uint8_t> out(8192);
    uint32_t inst = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 500 == 0) {
            inst = Instance(1, 1 | 2 << 3 | uint64_t(round % 3) << 7 | 1ull << 32 |
                                   uint64_t(round % 2) << 40);
        }
        ASSERT_EQ(RunOnce(inst, Mutate(riff, rng), out), 0);
    }
}

// Guest buffers that each end at an inaccessible page, placed below 4 GiB
// so that an address read out of step reads as an unlisted chunk kind.
class GuestArena {
public:
    static constexpr std::size_t kBuffers = 4;
    GuestArena() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Each buffer takes two pages, one usable and one guard. With 4 KiB pages that is 32 KiB,
        // with pages 0, 2, 4 and 6 usable.
        size_ = page_ * kBuffers * 2;
        // Tries eleven addresses from 0x40000000 to 0xE0000000. MAP_FIXED_NOREPLACE makes mmap
        // fail where something is already mapped instead of replacing it, so a taken range just
        // moves the search to the next hint.
        for (uintptr_t hint = 0x40000000; hint < 0xF0000000 && base_ == nullptr;
             hint += 0x10000000) {
            void* p = mmap(reinterpret_cast<void*>(hint), size_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p != MAP_FAILED) {
                base_ = static_cast<uint8_t*>(p);
            }
        }
        if (base_ != nullptr) {
            for (std::size_t i = 0; i < kBuffers; ++i) {
                // Odd pages lose all access, so touching the first byte after a buffer's page
                // raises a fault at once.
                mprotect(base_ + (2 * i + 1) * page_, page_, PROT_NONE);
            }
        }
    }
    ~GuestArena() {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    // Points at the front of the usable page. An overrun meets the guard just when it passes the
    // page's end, so a test that needs a byte-exact limit must place its data against that end.
    uint8_t* Buffer(std::size_t i) const { return base_ + 2 * i * page_; }
    std::size_t Page() const { return page_; }
    // False when no hint could be mapped; Buffer must not be used then.
    bool Ok() const { return base_ != nullptr; }

private:
    uint8_t* base_ = nullptr;
    std::size_t page_ = 0;
    std::size_t size_ = 0;
};

// The batch's own words mutated: job kinds, payload sizes, chunk kinds and
// buffer sizes. Buffer sizes come from values whose low six bits name no
// chunk kind, and flag words carry nothing in their low word, so a parser
// that falls out of step meets an unlisted kind rather than a wild address.
TEST_F(MediaFuzz, BatchWords) {
    GuestArena arena;
    ASSERT_TRUE(arena.Ok());
    const std::vector<uint8_t> mp3 = ReadFile("three.mp3");
    // The copy below would run into the guard page if the stream were longer than one page.
    ASSERT_LE(mp3.size(), arena.Page());
    std::memcpy(arena.Buffer(0), mp3.data(), mp3.size());
    const uint32_t mp3_inst = Instance(0, 1 | 2 << 3);
    const uint32_t at9_inst = Instance(1, 1 | 2 << 3 | 2 << 7);
    const uint64_t page = arena.Page();
    // Writes three jobs back to back, each builder call continuing where the previous one ended,
    // then trims the zeroed scratch space to the bytes used.
    auto build = [&](std::vector<uint8_t>& b) {
        b.assign(512, 0);
        uint8_t* p = b.data();
        p = Ajm<RunFn>("sceAjmBatchJobRunBufferRa")(p, mp3_inst, 7ull << 45, Addr(arena.Buffer(0)),
                                                    mp3.size(), Addr(arena.Buffer(1)), page,
                                                    Addr(arena.Buffer(2)), 64, 0);
        p = Ajm<ControlFn>("sceAjmBatchJobControlBufferRa")(
            p, at9_inst, 3ull << 45, Addr(arena.Buffer(3)), 64, Addr(arena.Buffer(2)), 128, 0);
        p = Ajm<RunFn>("sceAjmBatchJobRunBufferRa")(p, 0x80000, 0, Addr(arena.Buffer(0)), 64,
                                                    Addr(arena.Buffer(1)), 64,
                                                    Addr(arena.Buffer(2)), 64, 0);
        b.resize(static_cast<std::size_t>(p - b.data()));
    };
    std::vector<uint8_t> pristine;
    build(pristine);
    // Offsets of the words that are not addresses: job headers, chunk kinds
    // and sizes, flag words (the built batch is well formed).
    std::vector<std::size_t> words;
    std::vector<std::size_t> payload_words; // may lie past the batch's end
    std::vector<std::size_t> size_words;    // buffer sizes: never past the buffer
    // Follows the batch layout: an 8-byte job header with the payload length in its second word,
    // then the chunks. A 64-byte job, for example, has payload 56 and the next header follows at
    // job + 64.
    for (std::size_t job = 0; job < pristine.size();) {
        uint32_t payload;
        std::memcpy(&payload, pristine.data() + job + 4, 4);
        words.insert(words.end(), {job, job + 4});
        payload_words.push_back(job + 4);
        for (std::size_t c = job + 8; c < job + 8 + payload;) {
            const uint32_t kind = pristine[c] & 0x3F;
            words.insert(words.end(), {c, c + 4});
            const bool flags = kind == 3 || kind == 4;
            if (!flags) {
                size_words.push_back(c + 4);
            }
            // Chunk kinds 3 and 4 are 8 bytes long and carry no size. The others take 16, whose
            // last 8 bytes are an address; that part is left out of `words`, so no edit changes a
            // pointer.
            c += flags ? 8 : 16;
        }
        job += 8 + payload;
    }
    // 0xFFFFFFC0 probes offset arithmetic: added to 72 in 32 bits it would wrap round to 8 and
    // look like a small offset.
    static constexpr uint32_t kSizes[] = {0, 8, 24, 56, 64, 128, 4096, 0xFFFFFFC0};
    std::mt19937 rng(4);
    int malformed = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<uint8_t> batch = pristine;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = words[rng() % words.size()];
            uint32_t w;
            std::memcpy(&w, batch.data() + at, 4);
            if (rng() % 2 == 0) {
                w = (w & ~0x3Fu) | (rng() % 64); // another kind
            } else {
                w = kSizes[rng() % std::size(kSizes)];
            }
            const bool payload =
                std::find(payload_words.begin(), payload_words.end(), at) != payload_words.end();
            const bool size =
                std::find(size_words.begin(), size_words.end(), at) != size_words.end();
            // Buffer sizes are capped at one page, because a larger one would send even a correct
            // decoder into the guard. Payload sizes pass unchanged, as they are to be checked
            // against the batch's end. Other words above a page keep just their low six bits. With
            // 4 KiB pages, 0xFFFFFFC0 becomes 4096 as a buffer size, stays as it is as a payload
            // size, and becomes 0 as a chunk kind.
            if (page < w && (size || !payload)) {
                w = size ? static_cast<uint32_t>(page) : w & 0x3F;
            }
            std::memcpy(batch.data() + at, &w, 4);
        }
        if (rng() % 8 == 0) {
            // About one round in eight also loses its last 8, 16 or 24 bytes, so that a job can
            // promise more payload than is left.
            batch.resize(batch.size() - 8 * (1 + rng() % 3));
        }
        uint8_t error[32];
        uint32_t id = 0;
        const int32_t r =
            Ajm<StartFn>("sceAjmBatchStartBuffer")(ctx, batch.data(), batch.size(), 0, error, &id);
        ASSERT_TRUE(r == 0 || r == static_cast<int32_t>(0x80930011)) << std::hex << r;
        if (r == 0) {
            ASSERT_EQ(Ajm<WaitFn>("sceAjmBatchWait")(ctx, id), 0);
        } else {
            ++malformed;
            uint64_t job;
            // Bytes 8 to 15 of the error block hold the address of the offending job, which must
            // lie inside the batch that was passed in.
            std::memcpy(&job, error + 8, 8);
            ASSERT_GE(job, Addr(batch.data()));
            ASSERT_LT(job, Addr(batch.data() + batch.size()));
        }
    }
    // Shows that the edits did reach the rejecting path; otherwise the checks on the error block
    // could pass without having run.
    EXPECT_GT(malformed, 0);
}

// Inline jobs of every payload size from 0 to 64 behind a first inline job
// that shifts the second header to every alignment, each batch cut to every
// multiple of 8 and ending at an inaccessible page. A plain walk of the
// headers says which batches are well formed and where the others break.
TEST_F(MediaFuzz, InlinePayloadsOfEverySizeEndingAtAGuardPage) {
    GuestArena arena;
    ASSERT_TRUE(arena.Ok());
    uint8_t* const page_end = arena.Buffer(0) + arena.Page();
    auto put = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    int checked = 0;
    // The second header starts at 8 + lead, so leads 0 to 7 give every offset modulo 8.
    for (uint32_t lead = 0; lead < 8; ++lead) {
        for (uint32_t payload = 0; payload <= 64; ++payload) {
            std::vector<uint8_t> bytes;
            put(bytes, 7);
            put(bytes, lead);
            bytes.resize(bytes.size() + lead, 0xA5);
            put(bytes, 7);
            put(bytes, payload);
            bytes.resize(bytes.size() + payload + 8, 0x07); // inline kind, payload 0x07070707
            // For lead 0 and payload 0 there are 24 bytes: sizes 8 and 16 hold one and two whole
            // jobs, while 24 exposes a third header whose length cannot fit, so the walk breaks at
            // 16.
            for (std::size_t size = 8; size <= bytes.size(); size += 8) {
                // Reference walk: a header needs 8 bytes, its payload must fit.
                uint64_t at = 0;
                bool ok = true;
                while (at < size) {
                    uint32_t len = 0;
                    if (size - at >= 8) {
                        std::memcpy(&len, bytes.data() + at + 4, 4);
                    }
                    // The header test comes first because size - at - 8 would wrap to a huge value
                    // with fewer than 8 bytes left. With lead 3 and size 16 the first job ends at
                    // 11, and the 5 bytes left fail here.
                    if (size - at < 8 || len > size - at - 8) {
                        ok = false;
                        break;
                    }
                    at += 8 + uint64_t{len};
                }
                // Right-aligns the batch so that its last byte touches the guard page. Sizes are
                // multiples of 8, so the start stays 8-byte aligned and `lead` alone decides the
                // second header's alignment.
                uint8_t* batch = page_end - size;
                std::memcpy(batch, bytes.data(), size);
                uint8_t error[32];
                // A nonzero fill keeps an error field that was not written from passing as a
                // genuine 0, which is a valid offset.
                std::memset(error, 0xEE, sizeof(error));
                uint32_t id = 0;
                const int32_t r =
                    Ajm<StartFn>("sceAjmBatchStartBuffer")(ctx, batch, size, 0, error, &id);
                SCOPED_TRACE(testing::Message()
                             << "lead " << lead << " payload " << payload << " size " << size);
                if (ok) {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(Ajm<WaitFn>("sceAjmBatchWait")(ctx, id), 0);
                } else {
                    ASSERT_EQ(r, static_cast<int32_t>(0x80930011));
                    int32_t code;
                    uint64_t job;
                    uint32_t offset;
                    std::memcpy(&code, error, 4);
                    std::memcpy(&job, error + 8, 8);
                    std::memcpy(&offset, error + 16, 4);
                    EXPECT_EQ(code, static_cast<int32_t>(0x80930011));
                    // Both the address and the offset must name the job where the reference walk
                    // stopped, not just some place in the batch.
                    EXPECT_EQ(job, Addr(batch + at));
                    EXPECT_EQ(offset, at);
                }
                ++checked;
            }
        }
    }
    // The 8 * 65 combinations each have at least 24 bytes and so at least three sizes, which puts
    // the true count well above this bound.
    EXPECT_GT(checked, 8 * 65);
}

using QueryFn = int32_t (*)(const void*, void*);
using VCreateFn = int32_t (*)(const void*, const void*, void*);
using DecodeFn = int32_t (*)(const void*, const void*, const void*, void*);
using FlushFn = int32_t (*)(const void*, const void*, void*);
using DeleteFn = int32_t (*)(void*);

TEST(VideodecFuzz, MutatedAccessUnits) {
    const std::vector<uint8_t> stream = ReadFile("small.h264");
    // Two access units, split at their delimiters.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 5 <= stream.size(); ++i) {
        // Matches a four-byte start code followed by 0x09, the H.264 access unit delimiter; the
        // length is explicit because the pattern begins with zeros.
        if (std::memcmp(stream.data() + i, "\0\0\0\1\x09", 5) == 0) {
            starts.push_back(i);
        }
    }
    // Must be fatal, since the slices below index both entries.
    ASSERT_EQ(starts.size(), 2u);
    const std::vector<std::vector<uint8_t>> units = {
        {stream.begin() + starts[0], stream.begin() + starts[1]},
        {stream.begin() + starts[1], stream.end()}};
    // The first word of each structure passed to the decoder is its own size in bytes: here 5 * 8
    // = 40, and likewise 56, 24 and 48 for the others.
    uint64_t config[5] = {40, 0, 100 << 0, 0, 0};
    std::memset(reinterpret_cast<uint8_t*>(config) + 16, 0, 24);
    config[2] = 100; // level (offset 16)
    uint64_t resource[7] = {56};
    uint64_t control[3] = {24};
    ASSERT_EQ(Videodec<QueryFn>("sceVideodecQueryResourceInfo")(config, resource), 0);
    ASSERT_EQ(Videodec<VCreateFn>("sceVideodecCreateDecoder")(config, resource, control), 0);
    // 43008 bytes: 256 * 112 luma samples plus half as many again for chroma, as in 8-bit 4:2:0.
    // The address is stored as an integer below, so the vector must not be resized while the
    // decoder is in use.
    std::vector<uint8_t> image(256 * 112 * 3 / 2);
    const uint64_t frame_buffer[3] = {24, reinterpret_cast<uint64_t>(image.data()), image.size()};
    const std::array<int32_t, 3> allowed = {0, static_cast<int32_t>(0x80C10000),
                                            static_cast<int32_t>(0x80C1000B)};
    std::mt19937 rng(5);
    for (int round = 0; round < kRounds; ++round) {
        // The two units alternate on one decoder, so whatever state a damaged unit leaves is
        // carried into the next call.
        std::vector<uint8_t> unit = Mutate(units[round % 2], rng);
        // A unit truncated to nothing becomes a single zero byte, which keeps the pointer non-null
        // and the size at least 1.
        if (unit.empty()) {
            unit.push_back(0);
        }
        const uint64_t input[6] = {48,
                                   reinterpret_cast<uint64_t>(unit.data()),
                                   unit.size(),
                                   uint64_t(round),
                                   uint64_t(round),
                                   uint64_t(round)};
        // Sets the leading size byte and zeroes the rest, so nothing reported in an earlier round
        // is still there when this one is checked.
        uint8_t picture[112] = {112};
        const int32_t r =
            Videodec<DecodeFn>("sceVideodecDecode")(control, input, frame_buffer, picture);
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), r), allowed.end()) << std::hex << r;
        // Runs after every sixteenth unit, 625 times in all, and decoding then goes on with the
        // same decoder. Flushing stops early on a successful call that leaves byte 8 of the
        // picture at 0; the limit of eight keeps the loop finite if that does not happen.
        if (round % 16 == 15) {
            for (int i = 0; i < 8; ++i) {
                const int32_t f =
                    Videodec<FlushFn>("sceVideodecFlush")(control, frame_buffer, picture);
                ASSERT_NE(std::find(allowed.begin(), allowed.end(), f), allowed.end());
                if (picture[8] == 0 && f == 0) {
                    break;
                }
            }
        }
    }
    // Deleting must still succeed after all the damaged input the decoder has taken.
    EXPECT_EQ(Videodec<DeleteFn>("sceVideodecDeleteDecoder")(control), 0);
}

} // namespace
