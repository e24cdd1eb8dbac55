/*
 * Puts tracing hooks into a loaded guest image by rewriting its machine code in memory. The
 * installer first compares the bytes at the listed sites with what it expects, and only when they
 * agree does it point calls and conditional jumps at small stubs carved from the diagnostics area.
 * A redirected call lands in a host function that prints what it was given and normally goes on to
 * the guest function, returning its result. A redirected jump is logged and then continues to its
 * old destination. The image must be loaded, and both it and the stub area writable, when the
 * installer runs.
 */
#include "runtime/loader/build_hooks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/guest_abi.h"
#include "runtime/loader/loader.h"

// Bytes of the diagnostics area handed out so far. Slot is the one place here that advances it,
// and nothing here gives space back.
std::size_t g_diag_stub_offset = 0;

namespace {

using Guest6 = GUEST_ABI uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t Target(uint64_t offset) {
    return reinterpret_cast<uint64_t>(loader::image) + offset;
}

// Runs the guest function at an image offset. The GUEST_ABI cast makes the host compiler pass the
// values in the guest's argument registers. Six integer arguments are all it carries, so a target
// that takes stack or floating-point arguments needs a wrapper of its own.
uint64_t Call(uint64_t offset, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
              uint64_t f) {
    return reinterpret_cast<Guest6>(Target(offset))(a, b, c, d, e, f);
}

// Reads a guest global by image offset; memcpy keeps the read valid at an unaligned offset.
uint64_t Word64(uint64_t offset) {
    uint64_t v;
    std::memcpy(&v, loader::image + offset, 8);
    return v;
}

uint32_t Word32(uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, loader::image + offset, 4);
    return v;
}

void* P(uint64_t v) {
    return reinterpret_cast<void*>(v);
}

// Inverse of Target, for printing. The subtraction is unsigned, so an address below the image
// shows up as a huge offset and not as a negative one.
unsigned long long GuestOffset(uint64_t address) {
    return static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(loader::image));
}

} // namespace

// The hooks stand in for the calls they replace: same registers in, the
// target's result out.
GUEST_ABI uint64_t trace_a82860(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f) {
    std::printf("--> Entering 0xa82860(rdi=%p, rsi=%p)\n", P(a), P(b));
    const uint64_t r = Call(0xA82860, a, b, c, d, e, f);
    // The three globals are read after the call, so they show what it left behind. The result is
    // cut to 32 bits for printing only; the caller still gets all 64.
    std::printf("<-- Exited 0xa82860 = %d, [16b3418]=%p, [16b1df0]=%p, [16b3420]=%p\n",
                static_cast<int>(r), P(Word64(0x16B3418)), P(Word64(0x16B1DF0)),
                P(Word64(0x16B3420)));
    return r;
}

GUEST_ABI uint64_t trace_8a10a0(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f) {
    // The same global is printed before and after the call, so a change made by the target shows.
    std::printf("--> Entering 0x8a10a0(rdi=%p, rsi=%p), [1682dd0]=0x%x\n", P(a), P(b),
                Word32(0x1682DD0));
    const uint64_t r = Call(0x8A10A0, a, b, c, d, e, f);
    std::printf("<-- Exited 0x8a10a0 = %d, [1682dd0]=0x%x\n", static_cast<int>(r),
                Word32(0x1682DD0));
    return r;
}

GUEST_ABI uint64_t trace_8aae90(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f) {
    std::printf("--> Entering 0x8aae90(rdi=%p)\n", P(a));
    const uint64_t r = Call(0x8AAE90, a, b, c, d, e, f);
    std::printf("<-- Exited 0x8aae90 = 0x%x\n", static_cast<unsigned>(r));
    return r;
}

GUEST_ABI uint64_t trace_8a5e60(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f) {
    std::printf("--> Entering 0x8a5e60(rdi=%p, esi=0x%x, rdx=%p, ecx=%u)\n", P(a),
                static_cast<unsigned>(b), P(c), static_cast<unsigned>(d));
    const uint64_t r = Call(0x8A5E60, a, b, c, d, e, f);
    std::printf("<-- Exited 0x8a5e60 = %d\n", static_cast<int>(r));
    return r;
}

GUEST_ABI uint64_t trace_8f7470(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                uint64_t f) {
    std::printf("--> Entering 0x8f7470(rdi=%p, rsi=%p, rdx=%p)\n", P(a), P(b), P(c));
    const uint64_t r = Call(0x8F7470, a, b, c, d, e, f);
    std::printf("<-- Exited 0x8f7470 = %d\n", static_cast<int>(r));
    return r;
}

GUEST_ABI uint64_t trace_assert(const char* file, int line, const char* expression,
                                const char* extra) {
    // Unlike the other call hooks, this one does not run the function it replaces: it reports and
    // returns 1. Null strings are swapped for text because %s needs a valid pointer.
    std::printf("GAME ASSERTION FAILED: %s:%d: \"%s\" (extra: %s)\n", file ? file : "null", line,
                expression ? expression : "null", extra ? extra : "null");
    return 1;
}

GUEST_ABI uint64_t trace_sound_engine_init(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                           uint64_t e, uint64_t f) {
    std::printf("--> Entering AK::SoundEngine::Init(rdi=%p, rsi=%p)\n", P(a), P(b));
    const uint64_t r = Call(0x696C0, a, b, c, d, e, f);
    std::printf("<-- Exited AK::SoundEngine::Init = %d\n", static_cast<int>(r));
    return r;
}

// Defines one wrapper per call site: the name is the image offset of the call, the second argument
// the function it reached. That target also stands in kCalls and the two must agree, since the
// site check uses the table while the wrapper calls the value given here. The line is printed
// after the call, so output from inside a step comes before the step's own line.
#define TRACE_STEP(name, target)                                                                   \
    GUEST_ABI uint64_t trace_step_##name(uint64_t a, uint64_t b, uint64_t c, uint64_t d,           \
                                         uint64_t e, uint64_t f) {                                 \
        const uint64_t r = Call(target, a, b, c, d, e, f);                                         \
        std::printf("  [AK::SoundEngine::Init step " #name "] returned %d\n",                      \
                    static_cast<int>(r));                                                          \
        return r;                                                                                  \
    }
TRACE_STEP(698f5, 0x963F0)
TRACE_STEP(69986, 0x7E200)
TRACE_STEP(699d7, 0x72A30)
TRACE_STEP(69a9a, 0x90A10)
TRACE_STEP(69b44, 0x91B90)
TRACE_STEP(69b95, 0x95120)
TRACE_STEP(69bf0, 0xA0AA0)
TRACE_STEP(69cae, 0x8B8C0)
TRACE_STEP(69cf9, 0x9CDF0)
TRACE_STEP(69d83, 0xA1310)
TRACE_STEP(69dcc, 0x6CA10)
#undef TRACE_STEP

GUEST_ABI uint64_t trace_step_69de2(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                    uint64_t f) {
    std::printf("--> trace_step_69de2(a=%p):\n", P(a));
    // The fields are read before the call, so they show the state the step receives. A null
    // pointer skips the dump but is still passed on.
    if (a) {
        uint64_t v;
        std::memcpy(&v, P(a + 0xA8), 8);
        std::printf("    *(void**)(a+0xa8) = %p\n", P(v));
        std::memcpy(&v, P(a + 0x48), 8);
        std::printf("    *(void**)(a+0x48) = %p\n", P(v));
        std::memcpy(&v, P(a + 0x78), 8);
        std::printf("    *(void**)(a+0x78) = %p\n", P(v));
    }
    const uint64_t r = Call(0x71710, a, b, c, d, e, f);
    std::printf("  [AK::SoundEngine::Init step 69de2 -> 0x71710] returned %d\n",
                static_cast<int>(r));
    return r;
}

// Redoes the virtual call that its patch removes: loads the vtable from the object, then the
// function at byte 0x40, which is entry 8 of 8-byte pointers. A null object returns 1 before
// anything is read through it.
GUEST_ABI uint64_t hook_fn40(uint64_t object) {
    std::printf("--> hook_fn40 called! rdi_obj=%p\n", P(object));
    if (!object) {
        std::printf("    rdi_obj is NULL!\n");
        return 1;
    }
    uint64_t vtable, fn;
    std::memcpy(&vtable, P(object), 8);
    std::memcpy(&fn, P(vtable + 0x40), 8);
    std::printf("    vtable=%p (guest offset 0x%llx)\n", P(vtable), GuestOffset(vtable));
    std::printf("    fn40=%p (guest offset 0x%llx)\n", P(fn), GuestOffset(fn));
    uint32_t out = 0;
    const uint64_t r =
        reinterpret_cast<GUEST_ABI uint64_t (*)(uint64_t, uint32_t*)>(fn)(object, &out);
    std::printf("<-- fn40 returned %d, out_val=%u\n", static_cast<int>(r), out);
    return r;
}

// Takes the guest's r12, not the object: the object pointer is loaded from r12 + 0x90, so r12 must
// be readable there. The call then goes through vtable byte 0x48, entry 9.
GUEST_ABI uint64_t hook_sound_init_step(uint64_t r12) {
    uint64_t object;
    std::memcpy(&object, P(r12 + 0x90), 8);
    std::printf("--> hook_sound_init_step: r12=%p, sound_obj=%p\n", P(r12), P(object));
    if (!object) {
        std::printf("    sound_obj is NULL!\n");
        return 1;
    }
    uint64_t vtable, fn;
    std::memcpy(&vtable, P(object), 8);
    std::memcpy(&fn, P(vtable + 0x48), 8);
    std::printf("    vtable=%p (guest offset 0x%llx)\n", P(vtable), GuestOffset(vtable));
    std::printf("    m48=%p (guest offset 0x%llx)\n", P(fn), GuestOffset(fn));
    const uint64_t r = reinterpret_cast<GUEST_ABI uint64_t (*)(uint64_t)>(fn)(object);
    std::printf("<-- m48 returned %d\n", static_cast<int>(r));
    return r;
}

// Called from the branch stubs with the site's offset and the values rax and rbx had at the jump.
// rax is printed in hex and signed, so an error code such as -1 is easy to spot.
GUEST_ABI void log_failure_jump(uint64_t site, uint64_t rax, uint64_t rbx) {
    std::printf("--> FAILURE JUMP from guest offset 0x%llx with rax=0x%llx (%lld), rbx=0x%llx\n",
                static_cast<unsigned long long>(site), static_cast<unsigned long long>(rax),
                static_cast<long long>(rax), static_cast<unsigned long long>(rbx));
    // Flushed at once so the line is not lost in the buffer if the process dies soon after the
    // jump.
    std::fflush(stdout);
}

namespace {

// A direct call to redirect: image offset of the 5-byte instruction, image offset of the function
// it must reach now, and the host function to put in its place.
struct CallSite {
    uint64_t site;
    uint64_t target;
    const void* hook;
};

const CallSite kCalls[] = {
    {0x44D0A4, 0xA82860, reinterpret_cast<const void*>(&trace_a82860)},
    {0xA82AB7, 0x8A10A0, reinterpret_cast<const void*>(&trace_8a10a0)},
    {0xA82ACF, 0x8AAE90, reinterpret_cast<const void*>(&trace_8aae90)},
    {0xA82AED, 0x8A5E60, reinterpret_cast<const void*>(&trace_8a5e60)},
    {0x89DDA4, 0x8F7470, reinterpret_cast<const void*>(&trace_8f7470)},
    {0x8A41B8, 0x203650, reinterpret_cast<const void*>(&trace_assert)},
    {0x9B47FC, 0x696C0, reinterpret_cast<const void*>(&trace_sound_engine_init)},
    {0x698F5, 0x963F0, reinterpret_cast<const void*>(&trace_step_698f5)},
    {0x69986, 0x7E200, reinterpret_cast<const void*>(&trace_step_69986)},
    {0x699D7, 0x72A30, reinterpret_cast<const void*>(&trace_step_699d7)},
    {0x69A9A, 0x90A10, reinterpret_cast<const void*>(&trace_step_69a9a)},
    {0x69B44, 0x91B90, reinterpret_cast<const void*>(&trace_step_69b44)},
    {0x69B95, 0x95120, reinterpret_cast<const void*>(&trace_step_69b95)},
    {0x69BF0, 0xA0AA0, reinterpret_cast<const void*>(&trace_step_69bf0)},
    {0x69CAE, 0x8B8C0, reinterpret_cast<const void*>(&trace_step_69cae)},
    {0x69CF9, 0x9CDF0, reinterpret_cast<const void*>(&trace_step_69cf9)},
    {0x69D83, 0xA1310, reinterpret_cast<const void*>(&trace_step_69d83)},
    {0x69DCC, 0x6CA10, reinterpret_cast<const void*>(&trace_step_69dcc)},
    {0x69DE2, 0x71710, reinterpret_cast<const void*>(&trace_step_69de2)},
};

// A 6-byte conditional jump to log, with the image offset it must lead to now. Its stub continues
// to that same offset.
struct BranchSite {
    uint64_t site;
    uint64_t target;
};

const BranchSite kBranches[] = {
    {0x8A37F7, 0x8A41BF}, {0x8A380F, 0x8A41BF}, {0x8A3843, 0x8A41BF}, {0x8A3AC4, 0x8A41BF},
    {0x8A3DE4, 0x8A41BF}, {0x8A3E2F, 0x8A41BF}, {0x8A3E9F, 0x8A41BF}, {0x8A3FED, 0x8A41BF},
    {0x8A4004, 0x8A41BF}, {0x9B476E, 0x9B493F}, {0x9B4804, 0x9B491C}, {0x9B4824, 0x9B492C},
    {0x9B4838, 0x9B493F},
};

// The patched ranges must not overlap each other or a branch site. This one ends at 0x8A37F3,
// before the branch at 0x8A37F7; the next starts at 0x8A37FD, right after that branch, and ends at
// 0x8A380B, before the branch at 0x8A380F.
constexpr uint64_t kFn40Site = 0x8A37E1;
constexpr uint8_t kFn40Bytes[18] = {0x48, 0x8B, 0x07, 0x48, 0x8B, 0x40, 0x40, 0x89, 0x5C,
                                    0x24, 0x58, 0x48, 0x8D, 0x74, 0x24, 0x58, 0xFF, 0xD0};
constexpr uint64_t kSoundSite = 0x8A37FD;
constexpr uint8_t kSoundBytes[14] = {0x49, 0x8B, 0xBC, 0x24, 0x90, 0x00, 0x00,
                                     0x00, 0x48, 0x8B, 0x07, 0xFF, 0x50, 0x48};

// Compares without adding offset and size, which could wrap. With an image of 0x100 bytes, offset
// 0xFC and size 5, only 4 bytes remain, so the answer is false.
bool Has(uint64_t image_size, uint64_t offset, uint64_t size) {
    return offset <= image_size && size <= image_size - offset;
}

int32_t Disp(const uint8_t* image, uint64_t offset) {
    int32_t d;
    std::memcpy(&d, image + offset, 4);
    return d;
}

// Appends bytes at a fixed start. n moves and at does not, so at is still the stub's entry address
// when writing is done. It checks no limit: the slot must be large enough for what is written.
struct Writer {
    uint8_t* at;
    std::size_t n = 0;
    void B(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            at[n++] = b;
        }
    }
    void Q(uint64_t v) {
        std::memcpy(at + n, &v, 8);
        n += 8;
    }
};

// A slot of size bytes in the diagnostics area.
uint8_t* Slot(std::size_t size) {
    // The installer takes 21 slots of 32 bytes and 13 of 128, 2336 bytes in all, out of the 64 KiB
    // area. Count again when adding sites.
    uint8_t* slot = loader::g_diag_stubs + g_diag_stub_offset;
    g_diag_stub_offset += size;
    return slot;
}

// Writes a 13-byte stub that loads the hook's full 64-bit address into r11 and jumps there. A call
// in the image has only a 32-bit displacement, which may not reach host code. r11 carries no
// argument, so the hook sees the guest's argument registers and returns straight to the guest
// caller.
uint8_t* JumpThunk(const void* hook) {
    Writer w{Slot(32)};
    w.B({0x49, 0xBB});
    w.Q(reinterpret_cast<uint64_t>(hook));
    w.B({0x41, 0xFF, 0xE3});
    return w.at;
}

// The displacement counts from the end of the instruction, hence next_instruction. Target and
// instruction must lie within 2 GiB of each other, or the cast drops bits.
void SetRel32(uint8_t* at, const uint8_t* next_instruction, const uint8_t* target) {
    const int32_t rel = static_cast<int32_t>(target - next_instruction);
    std::memcpy(at, &rel, 4);
}

} // namespace

// Returns 1 only if every site holds the expected instruction and destination, else 0; it changes
// nothing.
int karven_hook_sites_match(const uint8_t* image, uint64_t image_size) {
    for (const auto& c : kCalls) {
        // The bounds test must come first, as the later terms read the image. The displacement is
        // sign-extended, so backward calls work too: at 0x9B47FC the next instruction is 0x9B4801,
        // and a displacement of -0x94B141 gives 0x696C0.
        if (!Has(image_size, c.site, 5) || image[c.site] != 0xE8 ||
            c.site + 5 + static_cast<int64_t>(Disp(image, c.site + 1)) != c.target) {
            return 0;
        }
    }
    for (const auto& b : kBranches) {
        // Second bytes 0x80 to 0x8F cover the sixteen conditions of the 6-byte jump, so any
        // condition is accepted as long as the destination agrees.
        if (!Has(image_size, b.site, 6) || image[b.site] != 0x0F || image[b.site + 1] < 0x80 ||
            image[b.site + 1] > 0x8F ||
            b.site + 6 + static_cast<int64_t>(Disp(image, b.site + 2)) != b.target) {
            return 0;
        }
    }
    return Has(image_size, kFn40Site, sizeof(kFn40Bytes)) &&
           std::memcmp(image + kFn40Site, kFn40Bytes, sizeof(kFn40Bytes)) == 0 &&
           Has(image_size, kSoundSite, sizeof(kSoundBytes)) &&
           std::memcmp(image + kSoundSite, kSoundBytes, sizeof(kSoundBytes)) == 0;
}

void install_karven_diagnostics() {
    uint8_t* image = loader::image;
    // All sites are checked before the first write, so the image is patched in full or not at all.
    // A second run on a patched image also stops here, because the calls no longer lead to their
    // listed targets.
    if (!image || !loader::g_diag_stubs || !karven_hook_sites_match(image, loader::image_size)) {
        std::printf(
            "Diagnostics: this eboot.bin is not the 01.02 build the sound engine traces are "
            "written for: not installed\n");
        return;
    }
    // Only the four displacement bytes change. The call at 0x698F5 had 0x963F0 - 0x698FA = 0x2CAF6
    // and now holds the distance to its thunk.
    for (const auto& c : kCalls) {
        SetRel32(image + c.site + 1, image + c.site + 5, JumpThunk(c.hook));
    }
    // The virtual call through slot 0x40 becomes a call of hook_fn40.
    uint8_t* fn40 = JumpThunk(reinterpret_cast<const void*>(&hook_fn40));
    image[kFn40Site] = 0xE8;
    SetRel32(image + kFn40Site + 1, image + kFn40Site + 5, fn40);
    // The call fills 5 of the 18 bytes; the other 13 become no-ops so execution slides on to the
    // next guest instruction.
    std::memset(image + kFn40Site + 5, 0x90, sizeof(kFn40Bytes) - 5);
    // r12 into the first argument, then a call of hook_sound_init_step.
    uint8_t* sound = JumpThunk(reinterpret_cast<const void*>(&hook_sound_init_step));
    uint8_t* p = image + kSoundSite;
    p[0] = 0x4C;
    p[1] = 0x89;
    p[2] = 0xE7;
    p[3] = 0xE8;
    // The call opcode sits at p[3], so its displacement starts at p + 4 and counts from p + 8.
    // With the 3-byte move before it and 6 no-ops after it, the 14 bytes are filled exactly.
    SetRel32(p + 4, p + 8, sound);
    std::memset(p + 8, 0x90, 6);
    // Each branch gets its own stub, since the site offset is built into it. The stub takes 69 of
    // its 128 bytes.
    for (const auto& b : kBranches) {
        Writer w{Slot(128)};
        // Saves rax and the other registers the logger may overwrite. rax is pushed a second time
        // to make ten pushes, 80 bytes, which leaves the stack's 16-byte alignment as it was.
        w.B({0x50, 0x57, 0x56, 0x52, 0x51, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, 0x50});
        w.B({0x48, 0x89, 0xDA}); // mov rdx, rbx
        w.B({0x48, 0x89, 0xC6}); // mov rsi, rax
        w.B({0x48, 0xBF});
        w.Q(b.site);
        // rax may be overwritten only from here on, because its old value has already gone to rsi
        // for the log.
        w.B({0x48, 0xB8});
        w.Q(reinterpret_cast<uint64_t>(&log_failure_jump));
        w.B({0xFF, 0xD0}); // call rax
        // Pops in exact reverse order of the pushes; a register added to one list must be added to
        // the other.
        w.B({0x58, 0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59, 0x41, 0x58, 0x59, 0x5A, 0x5E, 0x5F, 0x58});
        w.B({0x49, 0xBB});
        // The jump goes through r11 after the restore, so code at the destination must not rely on
        // the old r11.
        w.Q(reinterpret_cast<uint64_t>(image + b.target));
        w.B({0x41, 0xFF, 0xE3});
        // Only the displacement is replaced, so the condition stays and a jump that is not taken
        // never enters the stub.
        SetRel32(image + b.site + 2, image + b.site + 6, w.at);
    }
}
