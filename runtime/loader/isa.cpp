// Processor test, the rewrite table and the rewrite of its sites into jumps
// to generated stubs or breakpoints.
#include "runtime/loader/isa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <cpuid.h>
#include <strings.h>
#include <sys/stat.h>

#include "runtime/loader/sha256.h"
#include "runtime/switches.h"

// Written by cpu_supported and read by isa_rewrite_decide, so the processor test has to run first.
// Until then the zero here reads as "nothing missing".
uint32_t cpu_missing_sets = 0;
// Read by isa_report_hook. While it is null the hook prints nothing.
isa_table* isa_active_table = nullptr;
// Stubs embed the address of this pointer, not its value, and call through it. Assigning another
// function therefore redirects stubs that are already written.
GUEST_ABI void (*isa_stub_emulate)(const isa_site*, uint64_t*) = &isa_emulate;

namespace {

// Upper limit on a table's site count, checked before the count is used for any allocation.
constexpr uint32_t kMaxSites = 1048576;
// Bytes reserved per record in the stub area. The stub of record i starts at i * 256, which is
// what lets isa_rewrite_site_of_stub turn an address back into a record index.
constexpr std::size_t kStubSlot = 256;

struct SetName {
    uint32_t bit;
    const char* name;
};
// Sets are always listed in this sequence.
constexpr SetName kSets[] = {{ISA_SET_MOVBE, "MOVBE"},
                             {ISA_SET_F16C, "F16C"},
                             {ISA_SET_BMI1, "BMI1"},
                             {ISA_SET_LZCNT, "LZCNT"}};

// Adds a name to a comma-separated list, cutting it off where the buffer ends. The text must
// already be terminated, because its length decides whether a separator is needed. With capacity
// 8, "MOVBE" plus "F16C" gives "MOVBE, ": seven characters and the terminator.
void Append(char* text, std::size_t capacity, const char* name) {
    if (!text || capacity == 0) {
        return;
    }
    std::size_t used = std::strlen(text);
    const char* parts[2] = {used ? ", " : "", name};
    for (const char* part : parts) {
        // The +1 keeps one byte free for the terminator written after the loop.
        for (; *part && used + 1 < capacity; ++part) {
            text[used++] = *part;
        }
    }
    text[used] = '\0';
}

// With capacity 0 the buffer is left untouched. With any other capacity the text must not be null,
// since the first byte is written without a test.
void SetsText(uint32_t mask, char* text, std::size_t capacity) {
    if (capacity) {
        text[0] = '\0';
    }
    for (const auto& set : kSets) {
        if (mask & set.bit) {
            Append(text, capacity, set.name);
        }
    }
}

bool RealReg(uint8_t r) {
    return r <= 15;
}

bool RegOrNone(uint8_t r) {
    return r <= 15 || r == ISA_REG_NONE;
}

// Number of image bytes the rewrite takes over. A relocated site is 4 bytes long, too short for a
// 5-byte jump, so it takes the next instruction along: with a 3-byte follower, 4 + 3 = 7 bytes.
uint64_t EffectiveLength(const isa_site& r) {
    return r.form == ISA_FORM_RELOCATED ? 4u + r.follow_length : r.length;
}

// Checks one record from the table file before anything else relies on it. The stub writers and
// isa_rewrite_apply use lengths, registers and offsets without testing them again.
bool RecordValid(const isa_site& r, uint64_t image_size) {
    // An x86 instruction has at most 15 bytes. The kind range matches the name table in
    // isa_kind_name.
    if (r.length < 4 || r.length > 15 || r.follow_length > 15 || r.kind < 1 || r.kind > 11 ||
        r.form > 3) {
        return false;
    }
    if (!RegOrNone(r.dst) || !RegOrNone(r.src1) || !RegOrNone(r.src2) || !RegOrNone(r.base) ||
        !RegOrNone(r.index) || r.shape > 2) {
        return false;
    }
    // Only kinds 1 to 9 must carry an operand width; the two half-precision conversions, 10 and
    // 11, are exempt.
    if (r.kind <= 9 && r.width != 16 && r.width != 32 && r.width != 64) {
        return false;
    }
    // A scale of 0 is accepted only when there is no index register to scale.
    const bool scale_ok = r.scale == 1 || r.scale == 2 || r.scale == 4 || r.scale == 8 ||
                          (r.scale == 0 && r.index == ISA_REG_NONE);
    if (!scale_ok) {
        return false;
    }
    switch (r.form) {
    case ISA_FORM_JUMP:
        // The jump written over the site is 5 bytes: the opcode and a 32-bit displacement.
        if (r.length < 5) {
            return false;
        }
        break;
    case ISA_FORM_RELOCATED:
        // The follower needs at least one byte, so that 4 + 1 reaches the 5 bytes of the jump.
        if (r.length != 4 || r.follow_length == 0) {
            return false;
        }
        break;
    case ISA_FORM_INT3:
        // A breakpoint site is either a 4-byte instruction of a kind other than 10, or kind 10
        // with shape 0 and two real registers, whatever its length.
        if (!((r.length == 4 && r.kind != 10) ||
              (r.kind == 10 && r.shape == 0 && RealReg(r.dst) && RealReg(r.src1)))) {
            return false;
        }
        break;
    default:
        break;
    }
    // The first comparison catches a sum that wraps past 64 bits, the second a site that runs off
    // the image. In an image of 0x1000 bytes, a 5-byte site at 0xFFC ends at 0x1001 and is
    // refused.
    const uint64_t end = r.offset + EffectiveLength(r);
    return end >= r.offset && end <= image_size;
}

// F16C sites that would reach a general stub, or a half-precision store by
// breakpoint, have no exact emulation: they count as unusable like form 3.
bool CannotEmulate(const isa_site& r) {
    if (r.form == ISA_FORM_NONE) {
        return true;
    }
    if (r.kind == 10 || r.kind == 11) {
        return r.form != ISA_FORM_INT3 || r.kind == 11;
    }
    return false;
}

// Collects the machine code of one stub as bytes, with multi-byte values in little-endian order.
// The buffer is copied to its slot later, so addresses relative to the code have to be worked out
// from the slot and not from this vector.
struct Emitter {
    std::vector<uint8_t> code;
    void Bytes(std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); }
    void Raw(const uint8_t* p, std::size_t n) { code.insert(code.end(), p, p + n); }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            code.push_back(uint8_t(v >> (8 * i)));
        }
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            code.push_back(uint8_t(v >> (8 * i)));
        }
    }
    // Moves below the 128-byte red zone that System V code may use under rsp without reserving it;
    // pushes made directly would overwrite it. It uses lea because sub would change the guest's
    // flags.
    void LowerStack() {
        Bytes({0x48, 0x8D, 0xA4, 0x24, 0x00, 0xFF, 0xFF, 0xFF});
    } // lea rsp,[rsp-256]
    void RaiseStack() {
        Bytes({0x48, 0x8D, 0xA4, 0x24, 0x00, 0x01, 0x00, 0x00});
    } // lea rsp,[rsp+256]
    // Counter increment that leaves the flags alone.
    void QuickCount(const uint64_t* counter) {
        // Saves rax and rcx, then loads, adds with lea and stores. An inc or add would alter the
        // flags, which the quick stubs do not save.
        Bytes({0x50, 0x51, 0x48, 0xB8});
        U64(reinterpret_cast<uint64_t>(counter));
        Bytes({0x48, 0x8B, 0x08, 0x48, 0x8D, 0x49, 0x01, 0x48, 0x89, 0x08, 0x59, 0x58});
    }
};

// The extended state the general stubs save around the emulator: every
// component the system has enabled (XCR0) except the AMX tiles, which guest
// code never holds and which would put 8 KiB more on the guest's stack.
struct ExtendedState {
    // Without xsave the remaining defaults describe fxsave, whose area is 512 bytes.
    bool xsave = false; // false: only fxsave is available
    uint64_t mask = 0;
    uint32_t size = 512; // bytes of the save area, a multiple of 64
};

// Worked out on the first call and kept, so the stubs written later share one mask and one area
// size.
const ExtendedState& HostExtendedState() {
    static const ExtendedState state = [] {
        ExtendedState s;
        unsigned a, b, c, d;
        // The OSXSAVE bit says the system has enabled xgetbv; executing it without that raises an
        // invalid-opcode fault.
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) {
            return s;
        }
        uint32_t lo, hi;
        asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        constexpr uint64_t kTiles = (1ull << 17) | (1ull << 18);
        s.mask = ((uint64_t{hi} << 32) | lo) & ~kTiles;
        uint32_t end = 576; // legacy area and header
        // Components 0 and 1 (x87 and SSE) lie inside the legacy area already counted in the 576
        // bytes, so the search begins at 2.
        for (unsigned i = 2; i < 63; ++i) {
            if ((s.mask >> i) & 1) {
                // These are the offsets of the standard layout, the one xsave64 writes. The area
                // must reach the furthest end, not the sum of sizes, because the layout can have
                // gaps.
                __cpuid_count(0xD, i, a, b, c, d); // a: size, b: offset
                end = std::max(end, a + b);
            }
        }
        s.xsave = true;
        // Rounding up keeps rsp 64-byte aligned after the stub subtracts the size. An end of 2696
        // becomes 2752.
        s.size = (end + 63) & ~63u;
        return s;
    }();
    return state;
}

// xsave64 and xrstor64 take their component mask in edx:eax. Both registers are overwritten, so
// the guest's values must have been pushed before.
void LoadMask(Emitter& e, uint64_t mask) {
    e.Bytes({0xB8});
    e.U32(static_cast<uint32_t>(mask)); // mov eax,low
    e.Bytes({0xBA});
    e.U32(static_cast<uint32_t>(mask >> 32)); // mov edx,high
}

// Writes a stub that saves the guest's registers, flags and extended state, calls the emulator
// through isa_stub_emulate with the record and the frame, and restores everything from the frame.
// Results reach the guest because the emulator can edit the frame: flags at +0, then rax, rcx,
// rdx, rbx, rsp, rbp, rsi, rdi and r8 to r15, 8 bytes each.
void GeneralStub(Emitter& e, const isa_site* record, const uint64_t* counter) {
    e.LowerStack();
    // Save r15 down to rax so that rax ends lowest; rsp's slot is fixed below.
    for (int r = 15; r >= 8; --r) {
        e.Bytes({0x41, uint8_t(0x50 + (r - 8))});
    }
    for (int r = 7; r >= 0; --r) {
        e.Bytes({uint8_t(0x50 + r)});
    }
    // 256 bytes from LowerStack plus 16 pushes of 8 bytes make 384, so this is the guest's
    // original rsp. It replaces the lowered value in the fifth slot, at +32, before the flags are
    // pushed.
    e.Bytes({0x48, 0x8D, 0x84, 0x24, 0x80, 0x01, 0x00, 0x00}); // lea rax,[rsp+384]
    e.Bytes({0x48, 0x89, 0x44, 0x24, 0x20});                   // mov [rsp+32],rax
    // From here the stub may change flags freely, which is why the counter can use a plain inc.
    e.Bytes({0x9C});                                           // pushfq
    e.Bytes({0xFC});                                           // cld, as the C code expects
    e.Bytes({0x48, 0xB8});
    e.U64(reinterpret_cast<uint64_t>(counter));
    e.Bytes({0x48, 0xFF, 0x00}); // inc qword [rax]
    // rbx survives the call under the System V convention, so it can bring rsp back after the
    // alignment below has discarded the exact value.
    e.Bytes({0x48, 0x89, 0xE3}); // mov rbx,rsp
    e.Bytes({0x48, 0x89, 0xE6}); // mov rsi,rsp (frame)
    // The emulator is ordinary compiled code, and the C library's vector
    // routines clear the upper halves of the ymm registers: keep the
    // guest's whole vector and floating-point state out of its reach.
    const ExtendedState& x = HostExtendedState();
    // xsave64 requires a 64-byte aligned area. The same alignment satisfies the 16 bytes a System
    // V call expects.
    e.Bytes({0x48, 0x83, 0xE4, 0xC0}); // and rsp,-64
    e.Bytes({0x48, 0x81, 0xEC});
    e.U32(x.size); // sub rsp,size
    if (x.xsave) {
        // xrstor refuses a header whose reserved bytes are not zero.
        e.Bytes({0x48, 0x8D, 0xBC, 0x24, 0x00, 0x02, 0x00, 0x00}); // lea rdi,[rsp+512]
        e.Bytes({0xB9, 0x08, 0x00, 0x00, 0x00});                   // mov ecx,8
        e.Bytes({0x31, 0xC0});                                     // xor eax,eax
        e.Bytes({0xF3, 0x48, 0xAB});                               // rep stosq
        LoadMask(e, x.mask);
        e.Bytes({0x48, 0x0F, 0xAE, 0x24, 0x24}); // xsave64 [rsp]
    } else {
        e.Bytes({0x48, 0x0F, 0xAE, 0x04, 0x24}); // fxsave64 [rsp]
    }
    // rdi is loaded only now because clearing the header used it as the store pointer. rsi still
    // holds the frame address set above.
    e.Bytes({0x48, 0xBF});
    e.U64(reinterpret_cast<uint64_t>(record));
    e.Bytes({0x48, 0xB8});
    e.U64(reinterpret_cast<uint64_t>(&isa_stub_emulate));
    e.Bytes({0xFF, 0x10}); // call [rax]
    if (x.xsave) {
        // The call may have changed eax and edx, so the mask is loaded again.
        LoadMask(e, x.mask);
        e.Bytes({0x48, 0x0F, 0xAE, 0x2C, 0x24}); // xrstor64 [rsp]
    } else {
        e.Bytes({0x48, 0x0F, 0xAE, 0x0C, 0x24}); // fxrstor64 [rsp]
    }
    e.Bytes({0x48, 0x89, 0xDC}); // mov rsp,rbx
    // Instructions after this one must leave the flags alone; the rest of the stub uses only pop
    // and lea.
    e.Bytes({0x9D});             // popfq
    for (int r = 0; r <= 7; ++r) {
        if (r == 4) {
            // rsp is not taken from the frame, so a value the emulator stores in that slot has no
            // effect. The guest's rsp comes back through RaiseStack.
            e.Bytes({0x48, 0x8D, 0x64, 0x24, 0x08}); // skip the rsp slot
        } else {
            e.Bytes({uint8_t(0x58 + r)});
        }
    }
    for (int r = 8; r <= 15; ++r) {
        e.Bytes({0x41, uint8_t(0x58 + (r - 8))});
    }
    e.RaiseStack();
}

// Accepts a 32- or 64-bit movbe load that can become mov plus bswap, and reports where its opcode
// starts. A 16-bit load goes to the general stub, as bswap has no defined result for 16-bit
// registers.
bool MovbeQuickEligible(const isa_site& r, std::size_t* opcode_at) {
    if (r.kind != 1 || (r.width != 32 && r.width != 64) || r.shape != 2 || (r.flags & 1) ||
        !RealReg(r.dst)) {
        return false;
    }
    std::size_t i = 0;
    // Skips REX prefixes only. Any other prefix stops the scan and then fails the opcode test, so
    // such a site gets the general stub.
    while (i < r.length && r.bytes[i] >= 0x40 && r.bytes[i] <= 0x4F) {
        ++i;
    }
    // Requires at least one byte after the three opcode bytes, the ModRM byte that the stub
    // copies.
    if (i + 3 >= r.length || r.bytes[i] != 0x0F || r.bytes[i + 1] != 0x38 ||
        r.bytes[i + 2] != 0xF0) {
        return false;
    }
    *opcode_at = i;
    return true;
}

// Turns the load into an ordinary mov with the same prefix and operand bytes, followed by bswap;
// neither changes the flags. For example 48 0F 38 F0 07 (movbe rax,[rdi]) becomes 48 8B 07, then
// 48 0F C8.
void MovbeQuickStub(Emitter& e, const isa_site& r, std::size_t opcode_at, const uint64_t* counter) {
    e.LowerStack();
    e.QuickCount(counter);
    // The stack must be back in place before the load, because its address may be based on rsp.
    e.RaiseStack();
    e.Raw(r.bytes, opcode_at);
    e.Bytes({0x8B});
    e.Raw(r.bytes + opcode_at + 3, r.length - opcode_at - 3);
    // bswap names its register in the opcode, so registers 8 to 15 need REX.B. For r9d this gives
    // 41 0F C9.
    const uint8_t rex = uint8_t((r.width == 64 ? 0x48 : 0x40) | (r.dst >= 8 ? 0x01 : 0x00));
    if (rex != 0x40) {
        e.Bytes({rex});
    }
    e.Bytes({0x0F, uint8_t(0xC8 + (r.dst & 7))});
}

// Register 4 is rsp, which the quick stub moves while it works, so sites that use it as an operand
// go to the general stub.
bool BextrQuickEligible(const isa_site& r) {
    return r.kind == 6 && (r.width == 32 || r.width == 64) && r.shape == 0 && RealReg(r.dst) &&
           RealReg(r.src1) && RealReg(r.src2) && r.dst != 4 && r.src1 != 4 && r.src2 != 4;
}

// Computes bextr in rax with rcx and rdx as scratch, without calling the emulator. With source
// 0x12345 and control 0x0804, start 4 gives 0x1234 and length 8 keeps 0x34.
void BextrQuickStub(Emitter& e, const isa_site& r, const uint64_t* counter) {
    const bool w64 = r.width == 64;
    // Saved copies after push rax, rcx, rdx: rdx at +0, rcx at +8, rax at +16.
    auto slot = [](uint8_t reg) { return uint8_t(reg == 0 ? 16 : reg == 1 ? 8 : 0); };
    e.LowerStack();
    e.Bytes({0x50, 0x51, 0x52});
    e.Bytes({0x48, 0xB8});
    e.U64(reinterpret_cast<uint64_t>(counter));
    e.Bytes({0x48, 0x8B, 0x08, 0x48, 0x8D, 0x49, 0x01, 0x48, 0x89, 0x08});
    // rax = source
    if (r.src1 <= 2) {
        // rax and rcx were overwritten by the counter update, so a source among the three saved
        // registers is read from its pushed copy.
        if (w64) {
            e.Bytes({0x48});
        }
        e.Bytes({0x8B, 0x44, 0x24, slot(r.src1)});
    } else {
        // The source goes in the reg field, hence the shift by 3 and REX.R for registers 8 to 15.
        // A 32-bit move clears the upper half of rax, which the 64-bit shift below depends on.
        const uint8_t rex = uint8_t((w64 ? 0x48 : 0x40) | (r.src1 >= 8 ? 0x04 : 0));
        if (rex != 0x40) {
            e.Bytes({rex});
        }
        e.Bytes({0x89, uint8_t(0xC0 | ((r.src1 & 7) << 3))});
    }
    // rdx = control
    if (r.src2 <= 2) {
        e.Bytes({0x48, 0x8B, 0x54, 0x24, slot(r.src2)});
    } else {
        e.Bytes(
            {uint8_t(0x48 | (r.src2 >= 8 ? 0x04 : 0)), 0x89, uint8_t(0xC2 | ((r.src2 & 7) << 3))});
    }
    const uint8_t width = r.width;
    e.Bytes({0x0F, 0xB6, 0xCA});             // movzx ecx,dl (start)
    e.Bytes({0x83, 0xF9, width});            // cmp ecx,width
    // The short jumps hold fixed byte distances: 27 to the zero case and 18 to the final test.
    // Changing the length of an instruction between them means recounting both, and the 2 of the
    // jmp.
    e.Bytes({0x73, 27});                     // jae zero
    e.Bytes({0x48, 0xD3, 0xE8});             // shr rax,cl
    e.Bytes({0x0F, 0xB6, 0xCE});             // movzx ecx,dh (length)
    // A length of the full width or more keeps the shifted value as it is. The test is also needed
    // because shl uses only the low 6 bits of its count: length 64 would build the mask 0.
    e.Bytes({0x83, 0xF9, width});            // cmp ecx,width
    e.Bytes({0x73, 18});                     // jae done
    e.Bytes({0xBA, 0x01, 0x00, 0x00, 0x00}); // mov edx,1
    e.Bytes({0x48, 0xD3, 0xE2});             // shl rdx,cl
    e.Bytes({0x48, 0xFF, 0xCA});             // dec rdx
    e.Bytes({0x48, 0x21, 0xD0});             // and rax,rdx
    e.Bytes({0xEB, 0x02});                   // jmp done
    e.Bytes({0x31, 0xC0});                   // zero: xor eax,eax
    if (w64) {
        e.Bytes({0x48});
    }
    // Sets the flags as bextr does: ZF from the result, CF and OF cleared. It has to stay the last
    // instruction that touches flags, and the moves, pops and lea after it do not.
    e.Bytes({0x85, 0xC0}); // done: test rax,rax
    if (r.dst <= 2) {
        // A result for rax, rcx or rdx goes into the pushed copy; written to the register
        // directly, the pops below would undo it.
        e.Bytes({0x48, 0x89, 0x44, 0x24, slot(r.dst)});
    } else {
        const uint8_t rex = uint8_t((w64 ? 0x48 : 0x40) | (r.dst >= 8 ? 0x01 : 0));
        if (rex != 0x40) {
            e.Bytes({rex});
        }
        e.Bytes({0x89, uint8_t(0xC0 | (r.dst & 7))});
    }
    e.Bytes({0x5A, 0x59, 0x58});
    e.RaiseStack();
}

// Gives the signed displacement from the end of a jump to its target, or false when it does not
// fit 32 bits. From 0x1005 to 0x1000 it is -5.
bool Rel32(uint64_t from_end, uint64_t to, int32_t* out) {
    const int64_t distance = static_cast<int64_t>(to - from_end);
    if (distance < INT32_MIN || distance > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(distance);
    return true;
}

} // namespace

// Words whose CPUID leaf is not available stay zero, so the tests below count their features as
// missing.
cpu_words cpu_feature_words() {
    cpu_words words{};
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        words.leaf1_ecx = c;
    }
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        words.leaf7_ebx = b;
    }
    if (__get_cpuid_max(0x80000000u, nullptr) > 0x80000000u &&
        __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
        words.ext_ecx = c;
    }
    return words;
}

// Returns how many required sets are absent and lists them. These have no rewrite, so
// cpu_supported stops on any of them, unlike the sets in cpu_missing_rewritable.
int cpu_missing_fatal(const cpu_words& words, char* text, std::size_t capacity) {
    if (text && capacity) {
        text[0] = '\0';
    }
    int missing = 0;
    const struct {
        uint32_t bit;
        const char* name;
    } required[] = {{1u << 20, "SSE4.2"}, {1u << 23, "POPCNT"}, {1u << 28, "AVX"}};
    for (const auto& r : required) {
        if (!(words.leaf1_ecx & r.bit)) {
            ++missing;
            Append(text, capacity, r.name);
        }
    }
    return missing;
}

uint32_t cpu_missing_rewritable(const cpu_words& words, char* text, std::size_t capacity) {
    uint32_t mask = 0;
    if (!(words.leaf1_ecx & (1u << 22))) {
        mask |= ISA_SET_MOVBE;
    }
    if (!(words.leaf1_ecx & (1u << 29))) {
        mask |= ISA_SET_F16C;
    }
    if (!(words.leaf7_ebx & (1u << 3))) {
        mask |= ISA_SET_BMI1;
    }
    // Testing the bit matters here: a processor without lzcnt ignores its prefix and runs bsr,
    // giving a different result instead of a fault.
    if (!(words.ext_ecx & (1u << 5))) {
        mask |= ISA_SET_LZCNT;
    }
    SetsText(mask, text, capacity);
    return mask;
}

// Returns 0 when the game cannot run and 1 otherwise. On 1 the text lists the sets that need
// rewriting, and cpu_missing_sets holds the same sets as a mask.
int cpu_supported(char* text, std::size_t capacity) {
    if (text && capacity) {
        text[0] = '\0';
    }
    static constinit Switches::Text cpu_check{"TARVEX_CPU_CHECK"};
    const char* check = cpu_check.CString();
    if (check && std::strcmp(check, "0") == 0) {
        // Skipping the test also reports nothing missing, so isa_rewrite_decide then rewrites only
        // what its own switch asks for.
        cpu_missing_sets = 0;
        return 1;
    }
    const cpu_words words = cpu_feature_words();
    char fatal[64];
    if (cpu_missing_fatal(words, fatal, sizeof(fatal)) > 0) {
        std::printf("STOP: this CPU lacks instruction sets the game's code uses: %s (Intel Sandy "
                    "Bridge 2011 or newer, or AMD FX or newer, is needed)\n",
                    fatal);
        return 0;
    }
    cpu_missing_sets = cpu_missing_rewritable(words, text, capacity < 128 ? capacity : 128);
    return 1;
}

// Reads set names in any letter case, separated by spaces, tabs, plus signs or commas;
// "movbe+bmi1" selects two sets. Returns 0 for null text, an unknown name or a list without names,
// and leaves the mask unwritten then.
int cpu_parse_rewrite_sets(const char* text, uint32_t* mask, char* names, std::size_t capacity) {
    if (!text) {
        return 0;
    }
    uint32_t result = 0;
    std::string token;
    auto flush = [&]() {
        // Neighbouring separators, as in "movbe, bmi1", produce empty tokens, which are accepted.
        if (token.empty()) {
            return true;
        }
        for (const auto& set : kSets) {
            if (strcasecmp(token.c_str(), set.name) == 0) {
                result |= set.bit;
                token.clear();
                return true;
            }
        }
        return false;
    };
    for (const char* p = text;; ++p) {
        const char c = *p;
        // The terminator counts as a separator too, so the last name is flushed before the loop
        // ends.
        if (c == '\0' || c == ' ' || c == '\t' || c == '+' || c == ',') {
            if (!flush()) {
                return 0;
            }
            if (c == '\0') {
                break;
            }
        } else {
            token.push_back(c);
        }
    }
    if (result == 0) {
        return 0;
    }
    *mask = result;
    if (names) {
        SetsText(result, names, capacity);
    }
    return 1;
}

// Chooses the sets to rewrite and returns 0 to go on or 20 to stop. When sets are missing, the
// text must already hold their names, as cpu_supported leaves them, because the STOP lines print
// it.
int isa_rewrite_decide(bool table_given, uint32_t* mode, char* text, std::size_t capacity) {
    const uint32_t missing = cpu_missing_sets;
    static constinit Switches::Text rewrite{"TARVEX_ISA_REWRITE"};
    const char* value = rewrite.CString();
    if (!value || !*value) {
        *mode = missing;
    } else if (std::strcmp(value, "0") == 0) {
        *mode = 0;
    } else if (std::strcmp(value, "1") == 0) {
        *mode = ISA_SET_ALL;
    } else {
        uint32_t list = 0;
        char names[64];
        if (!cpu_parse_rewrite_sets(value, &list, names, sizeof(names))) {
            std::printf("STOP: TARVEX_ISA_REWRITE=%s: expected 0, 1 or a list of MOVBE, F16C, "
                        "BMI1, LZCNT\n",
                        value);
            return 20;
        }
        std::printf("ISA: rewrite of %s forced (TARVEX_ISA_REWRITE)\n", names);
        *mode = list | missing;
        // The text is replaced only when nothing is missing; otherwise it still holds the names
        // the STOP lines need.
        if (missing == 0 && capacity) {
            std::snprintf(text, capacity, "%s", names);
        }
    }
    if (*mode == ISA_SET_ALL && missing == 0 && capacity) {
        std::snprintf(text, capacity, "MOVBE, F16C, BMI1, LZCNT (forced)");
    }
    if (missing != 0 && *mode == 0) {
        std::printf("STOP: this CPU lacks %s and the rewrite is disabled (ISA_REWRITE=0)\n", text);
        return 20;
    }
    // A table is required only when the processor lacks something. A forced rewrite without one
    // still returns 0 with a nonzero mode.
    if (missing != 0 && !table_given) {
        std::printf("STOP: this CPU lacks %s and no rewrite table matches the image\n", text);
        return 20;
    }
    return 0;
}

const char* isa_kind_name(uint8_t kind) {
    static const char* const names[] = {"?",      "movbe", "movbe",     "lzcnt",
                                        "tzcnt",  "andn",  "bextr",     "blsi",
                                        "blsmsk", "blsr",  "vcvtph2ps", "vcvtps2ph"};
    return kind <= 11 ? names[kind] : "?";
}

// Maps a kind to the feature set that provides it. tzcnt belongs to BMI1 while lzcnt has a set of
// its own; an unknown kind gives 0 and so matches no mode.
uint32_t isa_site_set(const isa_site* record) {
    switch (record->kind) {
    case 1:
    case 2:
        return ISA_SET_MOVBE;
    case 3:
        return ISA_SET_LZCNT;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
        return ISA_SET_BMI1;
    case 10:
    case 11:
        return ISA_SET_F16C;
    default:
        return 0;
    }
}

// Reads a table of a 64-byte header and 64-byte records. The header holds the magic at 0, image
// size at 8, SHA-256 digest at 16 and site count at 48. On success the caller receives the
// allocated table; each refusal prints its reason, returns null and leaves nothing allocated.
isa_table* isa_table_load(const char* path) {
    auto refuse = [](const char* what, const char* detail) -> isa_table* {
        std::fprintf(stderr, "ISA: %s%s\n", what, detail);
        return nullptr;
    };
    std::FILE* file = std::fopen(path, "rb");
    if (!file) {
        return refuse("cannot open rewrite table ", path);
    }
    // Closes the file on every return below.
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    uint8_t header[64];
    if (std::fread(header, 1, sizeof(header), file) != sizeof(header) ||
        std::memcmp(header, "ZRISA1\0\0", 8) != 0) {
        return refuse("not a ZRISA1 table: ", path);
    }
    uint32_t count;
    std::memcpy(&count, header + 48, 4);
    if (count > kMaxSites) {
        return refuse("table has too many sites", "");
    }
    // The size must match exactly, which rules out both a cut-off file and trailing data. Three
    // sites need 64 + 3 * 64 = 256 bytes.
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != 64 + 64 * static_cast<uint64_t>(count)) {
        return refuse("table size does not match its site count", "");
    }
    auto* table = new (std::nothrow) isa_table{};
    // An empty table is valid and still gets one-element arrays. The parentheses on the hits array
    // start its counters at zero.
    auto* records = new (std::nothrow) isa_site[count ? count : 1];
    auto* hits = new (std::nothrow) uint64_t[count ? count : 1]();
    if (!table || !records || !hits) {
        delete table;
        delete[] records;
        delete[] hits;
        return refuse("out of memory", "");
    }
    table->records = records;
    table->hits = hits;
    table->count = count;
    std::memcpy(&table->image_size, header + 8, 8);
    std::memcpy(table->digest, header + 16, 32);
    auto discard = [&]() {
        delete[] records;
        delete[] hits;
        delete table;
    };
    if (count && std::fread(records, sizeof(isa_site), count, file) != count) {
        discard();
        return refuse("cannot read table ", path);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Offsets must rise strictly, so duplicates are refused as well. isa_rewrite_report relies
        // on this order for ties.
        if (i > 0 && records[i].offset <= records[i - 1].offset) {
            discard();
            return refuse("table records are not sorted", "");
        }
        // Bounds are checked against the size stated in the table, so they hold for a real image
        // only once isa_table_matches has accepted it.
        if (!RecordValid(records[i], table->image_size)) {
            char text[64];
            std::snprintf(text, sizeof(text), "invalid table record %u", i);
            discard();
            return refuse(text, "");
        }
    }
    return table;
}

// Returns 0 for a match and nonzero otherwise, also for a null table. It has to run before
// isa_rewrite_apply, which changes the bytes being hashed. The size is compared first and spares
// hashing an image of another length.
int isa_table_matches(const isa_table* table, const void* image, uint64_t size) {
    if (!table || size != table->image_size) {
        return 1;
    }
    uint8_t digest[32];
    sha256(image, size, digest);
    return std::memcmp(digest, table->digest, 32) != 0;
}

// Each record has a slot, including those that end up without a stub, so 3 sites take 768 bytes.
uint64_t isa_stub_area_size(const isa_table* table) {
    return table ? kStubSlot * table->count : 0;
}

// Patches the sites of the chosen sets in two passes: the first only looks for sites that cannot
// be emulated, the second writes stubs and jumps. Image and stub area must be writable. The stubs
// hold addresses of records and hit counters, so the table must live as long as the patched code
// can run.
void isa_rewrite_apply(isa_rewrite_result* result, isa_table* table, uint8_t* image,
                       uint8_t* stub_base, uint32_t mode) {
    *result = {};
    table->image = image;
    table->stub_base = stub_base;
    isa_emulate_set_image(image);
    for (uint32_t i = 0; i < table->count; ++i) {
        const isa_site& r = table->records[i];
        if ((isa_site_set(&r) & mode) && CannotEmulate(r)) {
            ++result->cannot_emulate;
        }
    }
    // Returning here leaves the image unpatched, rather than with some of the sites of a missing
    // set still in place.
    if (result->cannot_emulate) {
        return;
    }
    for (uint32_t i = 0; i < table->count; ++i) {
        isa_site& r = table->records[i];
        if (r.form == ISA_FORM_NONE || !(isa_site_set(&r) & mode)) {
            continue;
        }
        uint8_t* site = image + r.offset;
        const char* name = isa_kind_name(r.kind);
        if (std::memcmp(site, r.bytes, r.length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s skipped: bytes changed\n",
                         static_cast<unsigned long long>(r.offset), name);
            ++result->skipped;
            continue;
        }
        if (r.form == ISA_FORM_RELOCATED && std::memcmp(site + 4, r.follow, r.follow_length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s: next instruction changed, int3 fallback\n",
                         static_cast<unsigned long long>(r.offset), name);
            // The jump would cover bytes that no longer match the copy in the record. A breakpoint
            // needs only the first byte of the site, and the form is changed in the table itself.
            r.form = ISA_FORM_INT3;
        }
        if (r.form == ISA_FORM_INT3) {
            site[0] = 0xCC;
            ++result->rewritten;
            ++result->int3;
            continue;
        }
        // The slot follows from the record index and not from the number of stubs written, so
        // skipped sites leave gaps.
        uint8_t* slot = stub_base + kStubSlot * i;
        const uint64_t replaced = EffectiveLength(r);
        int32_t to_stub;
        // A jump's displacement counts from its end, 5 bytes after the site.
        if (!Rel32(reinterpret_cast<uint64_t>(site) + 5, reinterpret_cast<uint64_t>(slot),
                   &to_stub)) {
            std::fprintf(stderr, "ISA: site 0x%llx out of rel32 range\n",
                         static_cast<unsigned long long>(r.offset));
            ++result->skipped;
            continue;
        }
        Emitter e;
        std::size_t opcode_at = 0;
        if (MovbeQuickEligible(r, &opcode_at)) {
            MovbeQuickStub(e, r, opcode_at, &table->hits[i]);
        } else if (BextrQuickEligible(r)) {
            BextrQuickStub(e, r, &table->hits[i]);
        } else {
            GeneralStub(e, &r, &table->hits[i]);
        }
        if (r.form == ISA_FORM_RELOCATED) {
            // The follower is copied byte for byte and runs at a new address after the emulated
            // instruction, so it must not depend on its own position.
            e.Raw(r.follow, r.follow_length);
        }
        int32_t back;
        // Counts the 5 bytes of the return jump before they are added: with 40 bytes of code, the
        // jump ends at slot + 45. It lands after the replaced bytes, past the follower too when
        // there is one.
        const uint64_t jump_end = reinterpret_cast<uint64_t>(slot) + e.code.size() + 5;
        if (!Rel32(jump_end, reinterpret_cast<uint64_t>(site) + replaced, &back)) {
            std::fprintf(stderr, "ISA: site 0x%llx out of rel32 range\n",
                         static_cast<unsigned long long>(r.offset));
            ++result->skipped;
            continue;
        }
        e.Bytes({0xE9});
        e.U32(static_cast<uint32_t>(back));
        // Checked before the copy, since a longer stub would run into the next record's slot.
        if (e.code.size() > kStubSlot) {
            std::fprintf(stderr, "ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n",
                         static_cast<unsigned long long>(r.offset));
            ++result->skipped;
            continue;
        }
        // The stub is written before the jump that leads to it, and the image is touched only
        // after each check has passed.
        std::memcpy(slot, e.code.data(), e.code.size());
        site[0] = 0xE9;
        std::memcpy(site + 1, &to_stub, 4);
        // Fills what is left of the replaced instructions with nops. RecordValid guarantees at
        // least 5 replaced bytes, so the count cannot go below zero.
        std::memset(site + 5, 0x90, replaced - 5);
        ++result->rewritten;
        if (r.form == ISA_FORM_JUMP) {
            ++result->jump;
        } else {
            ++result->relocated;
        }
    }
}

// Allocation-free: the fatal fault report prints it from the fault handler.
void isa_rewrite_report(const isa_table* table, std::FILE* stream) {
    if (!table) {
        return;
    }
    std::fprintf(stream, "ISA: most executed sites:\n");
    // The ten sites with the most hits, highest first, equal counts by lower
    // offset (records are sorted by offset, so earlier wins ties).
    constexpr uint32_t kTop = 10;
    uint32_t top[kTop];
    uint32_t kept = 0;
    bool any = false;
    for (uint32_t i = 0; i < table->count; ++i) {
        const uint64_t hits = table->hits[i];
        if (!hits) {
            continue;
        }
        any = true;
        uint32_t at = kept;
        // The strict comparison leaves an earlier record ahead of a later one with equal hits.
        // Counts of 5, 9 and 5 give the order 1, 0, 2.
        while (at > 0 && table->hits[top[at - 1]] < hits) {
            --at;
        }
        if (at >= kTop) {
            continue;
        }
        // While the list has room it grows by one; once full, the shift drops the lowest entry.
        const uint32_t last = kept < kTop ? kept : kTop - 1;
        for (uint32_t j = last; j > at; --j) {
            top[j] = top[j - 1];
        }
        top[at] = i;
        if (kept < kTop) {
            ++kept;
        }
    }
    for (uint32_t n = 0; n < kept; ++n) {
        const uint32_t i = top[n];
        std::fprintf(
            stream, "  0x%llx %s %llu\n", static_cast<unsigned long long>(table->records[i].offset),
            isa_kind_name(table->records[i].kind), static_cast<unsigned long long>(table->hits[i]));
    }
    if (!any) {
        return;
    }
    // movbe counts both of its kinds.
    uint64_t by_kind[12] = {};
    for (uint32_t i = 0; i < table->count; ++i) {
        const uint8_t kind = table->records[i].kind;
        // Kind 2 is added to kind 1, and an unknown kind goes to entry 0, which the loop below
        // does not print.
        by_kind[kind == 2 ? 1 : (kind <= 11 ? kind : 0)] += table->hits[i];
    }
    std::fprintf(stream, "ISA: hits by instruction: ");
    bool first = true;
    for (uint8_t kind : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        if (!by_kind[kind]) {
            continue;
        }
        std::fprintf(stream, "%s%s %llu", first ? "" : ", ", isa_kind_name(kind),
                     static_cast<unsigned long long>(by_kind[kind]));
        first = false;
    }
    std::fprintf(stream, "\n");
}

void isa_report_hook() {
    isa_rewrite_report(isa_active_table, stdout);
}

// Finds the record whose stub slot contains an address, or returns -1 when there is no stub area
// or the address lies outside it. An address 0x234 bytes into the area is 564 / 256, record 2.
long isa_rewrite_site_of_stub(const isa_table* table, uint64_t address) {
    if (!table || !table->stub_base) {
        return -1;
    }
    const uint64_t base = reinterpret_cast<uint64_t>(table->stub_base);
    // The lower bound is tested first so that the subtraction cannot wrap.
    if (address < base || address - base >= isa_stub_area_size(table)) {
        return -1;
    }
    return static_cast<long>((address - base) / kStubSlot);
}
