// Software execution of the instructions removed by the rewrite, on a saved
// register frame, with exactly the flags each instruction defines.
#include <cstring>

#include "host/fault.h"
#include "runtime/loader/isa.h"

namespace {

// Image base that instruction-pointer-relative operands are resolved against. It stays null until
// isa_emulate_set_image runs, so that call must come before the first emulation of a site with
// flags bit 0 set.
const uint8_t* isa_image = nullptr;

// These masks sit at the flags register's own bit positions, so they apply directly to frame[0].
constexpr uint64_t kCF = 0x1;
constexpr uint64_t kZF = 0x40;
constexpr uint64_t kSF = 0x80;
constexpr uint64_t kOF = 0x800;

// A shift by 64 is undefined in C++, so full width is answered separately; 16 gives 0xFFFF.
uint64_t WidthMask(unsigned w) {
    return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
}

// Frame slot 0 holds the flags, so register n is at frame[1 + n]; base 3 reads frame[4], which is
// rbx. The sum wraps modulo 2^64, which makes negative displacements work.
uint64_t Address(const isa_site* site, const uint64_t* frame) {
    if (site->flags & 1) {
        // Here disp counts from the image base, not from the next instruction, and base and index
        // are ignored.
        return reinterpret_cast<uint64_t>(isa_image) + static_cast<uint64_t>(site->disp);
    }
    uint64_t address = static_cast<uint64_t>(site->disp);
    if (site->base != ISA_REG_NONE) {
        address += frame[1 + (site->base & 15)];
    }
    if (site->index != ISA_REG_NONE) {
        address += frame[1 + (site->index & 15)] * site->scale;
    }
    return address;
}

// Copies only w / 8 bytes, so nothing beyond the operand is touched, unaligned addresses work and
// the upper bits stay zero.
uint64_t Load(uint64_t address, unsigned w) {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), w / 8);
    return value;
}

void Store(uint64_t address, uint64_t value, unsigned w) {
    std::memcpy(reinterpret_cast<void*>(address), &value, w / 8);
}

// ISA_REG_NONE selects the site's memory operand. Either way the value comes back zero-extended
// from w bits, which the counting kinds rely on.
uint64_t Operand(const isa_site* site, const uint64_t* frame, uint8_t reg, unsigned w) {
    if (reg == ISA_REG_NONE) {
        return Load(Address(site, frame), w);
    }
    return frame[1 + (reg & 15)] & WidthMask(w);
}

// Register writes follow the processor's rules: a 32-bit result clears the upper half, while a
// 16-bit result keeps the upper 48 bits.
void WriteResult(const isa_site* site, uint64_t* frame, uint64_t value, unsigned w) {
    if (site->dst == ISA_REG_NONE) {
        Store(Address(site, frame), value, w);
        return;
    }
    uint64_t& reg = frame[1 + (site->dst & 15)];
    if (w == 64) {
        reg = value;
    } else if (w == 32) {
        reg = value & 0xFFFFFFFFu;
    } else {
        reg = (reg & ~uint64_t{0xFFFF}) | (value & 0xFFFF);
    }
}

uint64_t ByteSwap(uint64_t value, unsigned w) {
    switch (w) {
    case 16:
        return __builtin_bswap16(static_cast<uint16_t>(value));
    case 32:
        return __builtin_bswap32(static_cast<uint32_t>(value));
    default:
        return __builtin_bswap64(value);
    }
}

// Lower-bound search, so the records must be in ascending offset order. Only an exact offset
// matches; an address in the middle of a site finds nothing.
const isa_site* FindSite(const isa_table* table, uint64_t address) {
    if (!table || !table->image || address < reinterpret_cast<uint64_t>(table->image)) {
        return nullptr;
    }
    const uint64_t offset = address - reinterpret_cast<uint64_t>(table->image);
    uint32_t lo = 0, hi = table->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (table->records[mid].offset < offset) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < table->count && table->records[lo].offset == offset) {
        return &table->records[lo];
    }
    return nullptr;
}

// The null test must come first, because only a found site shows that address lies at a listed
// place and may be read. The byte test confirms that the breakpoint is really in place there.
bool IsBreakpointSite(const isa_site* site, uint64_t address) {
    return site && site->form == ISA_FORM_INT3 &&
           *reinterpret_cast<const uint8_t*>(address) == 0xCC;
}

} // namespace

void isa_emulate_set_image(const uint8_t* image) {
    isa_image = image;
}

// Flags that isa_emulate overwrites for a kind. Byte swaps and the vector kinds get 0, as they
// change no flags.
uint64_t isa_defined_flags(uint8_t kind) {
    switch (kind) {
    case 3:
    case 4:
        return kCF | kZF;
    case 6:
        return kCF | kZF | kOF;
    case 5:
    case 7:
    case 8:
    case 9:
        return kCF | kZF | kSF | kOF;
    default:
        return 0;
    }
}

// Kinds 1 and 2 swap bytes and return before any flag work; 3 to 9 compute a result and flags;
// other kinds leave the frame untouched. A width other than 16 or 32 counts as 64.
GUEST_ABI void isa_emulate(const isa_site* site, uint64_t* frame) {
    const unsigned w = site->width == 16 || site->width == 32 ? site->width : 64;
    const uint64_t mask = WidthMask(w);
    const uint64_t sign = uint64_t{1} << (w - 1);
    const uint8_t kind = site->kind;
    if (kind < 1 || kind > 9) {
        return;
    }
    const uint64_t s = Operand(site, frame, site->src1, w);
    if (kind <= 2) {
        WriteResult(site, frame, ByteSwap(s, w), w);
        return;
    }
    uint64_t result = 0;
    uint64_t flags = 0;
    switch (kind) {
    case 3: // lzcnt
        // The builtin is undefined for zero, hence the separate case. It counts in 64 bits, so the
        // 64 - w extra zeros come off: for w = 32 and s = 0x10000 it gives 47, and 47 - 32 = 15.
        result = s == 0 ? w : static_cast<uint64_t>(__builtin_clzll(s) - (64 - w));
        flags = (s == 0 ? kCF : 0) | (result == 0 ? kZF : 0);
        break;
    case 4: // tzcnt
        result = s == 0 ? w : static_cast<uint64_t>(__builtin_ctzll(s));
        flags = (s == 0 ? kCF : 0) | (result == 0 ? kZF : 0);
        break;
    case 5: { // andn
        const uint64_t t = Operand(site, frame, site->src2, w);
        result = ~s & t & mask;
        flags = (result == 0 ? kZF : 0) | (result & sign ? kSF : 0);
        break;
    }
    case 6: { // bextr
        const uint64_t t = Operand(site, frame, site->src2, w);
        const unsigned start = t & 0xFF;
        const unsigned length = (t >> 8) & 0xFF;
        if (start < w && length != 0) {
            // Clips the field at the top of the operand: with w = 32, start 28 and length 8, only
            // 4 bits remain.
            const unsigned keep = length < w - start ? length : w - start;
            result = s >> start;
            // A 64-bit field needs no mask, and building one would shift by 64.
            if (keep < 64) {
                result &= (uint64_t{1} << keep) - 1;
            }
        }
        flags = result == 0 ? kZF : 0;
        break;
    }
    case 7: // blsi
        // Isolates the lowest set bit: 12 gives 4.
        result = s & (0 - s) & mask;
        flags = (result == 0 ? kZF : 0) | (result & sign ? kSF : 0) | (s != 0 ? kCF : 0);
        break;
    case 8: // blsmsk
        // Mask up to and including the lowest set bit: 12 ^ 11 = 7. Zero gives all ones, so the
        // result is never zero and the zero flag always ends up clear.
        result = (s ^ (s - 1)) & mask;
        flags = (result & sign ? kSF : 0) | (s == 0 ? kCF : 0);
        break;
    case 9: // blsr
        // Clears the lowest set bit: 12 & 11 = 8.
        result = s & (s - 1) & mask;
        flags = (result == 0 ? kZF : 0) | (result & sign ? kSF : 0) | (s == 0 ? kCF : 0);
        break;
    }
    WriteResult(site, frame, result, w);
    const uint64_t defined = isa_defined_flags(kind);
    // Defined flags missing from the computed value are cleared, such as overflow after andn;
    // flags outside the set keep the guest's value.
    frame[0] = (frame[0] & ~defined) | (flags & defined);
}

uint32_t isa_half_to_float(uint16_t value) {
    const uint32_t sign = uint32_t(value & 0x8000) << 16;
    const uint32_t exponent = (value >> 10) & 0x1F;
    uint32_t fraction = value & 0x3FF;
    if (exponent == 31) {
        if (fraction == 0) {
            return sign | 0x7F800000u;
        }
        // A NaN keeps its payload, moved up 13 bits, and gets the quiet bit, as the hardware
        // conversion does.
        return sign | 0x7F800000u | 0x400000u | (fraction << 13);
    }
    if (exponent != 0) {
        // Rebias from 15 to 127, a difference of 112: 0x3C00 has exponent 15, becomes 127 and
        // yields 0x3F800000, which is 1.0.
        return sign | ((exponent + 112) << 23) | (fraction << 13);
    }
    if (fraction == 0) {
        return sign;
    }
    // Subnormal half: normalise into a single-precision normal number.
    int e = 113;
    // Ends because fraction is nonzero here. Fraction 0x200 takes one shift, leaving e = 112,
    // which is 2^-15.
    while (!(fraction & 0x400)) {
        fraction <<= 1;
        --e;
    }
    return sign | (uint32_t(e) << 23) | ((fraction & 0x3FF) << 13);
}

void isa_vcvtph2ps(uint64_t value, uint32_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = isa_half_to_float(static_cast<uint16_t>(value >> (16 * i)));
    }
}

// Kinds 10 and 11 are refused because the frame carries no vector registers.
int isa_rewrite_trap(isa_table* table, uint64_t address, uint64_t* frame, uint64_t* next) {
    const isa_site* site = FindSite(table, address);
    if (!IsBreakpointSite(site, address) || site->kind == 10 || site->kind == 11) {
        return 0;
    }
    isa_emulate(site, frame);
    ++table->hits[site - table->records];
    *next = address + site->length;
    return 1;
}

int isa_rewrite_trap_context(isa_table* table, const Host::FaultRecord& fault, uint64_t address) {
    const isa_site* site = FindSite(table, address);
    if (!IsBreakpointSite(site, address) || site->kind != 10) {
        return 0;
    }
    uint8_t* src = fault.Xmm(site->src1);
    uint8_t* dst = fault.Xmm(site->dst);
    if (!src || !dst) {
        return 0;
    }
    // Counted only once both registers are found, so a refused breakpoint leaves the hits
    // unchanged.
    ++table->hits[site - table->records];
    // The source is copied out first, so source and destination may be the same register.
    uint64_t low = 0;
    std::memcpy(&low, src, 8);
    uint32_t lanes[4];
    isa_vcvtph2ps(low, lanes);
    std::memcpy(dst, lanes, 16);
    // With the extended state present, the VEX form also clears the upper
    // half of the 256-bit register.
    if (uint8_t* upper = fault.YmmUpper(site->dst)) {
        std::memset(upper, 0, 16);
    }
    fault.Set(Host::Reg::Rip, address + site->length);
    return 1;
}

// Only identifies and counts the site; the registers and the instruction pointer are left for the
// caller to update.
const isa_site* isa_rewrite_vector_trap(isa_table* table, uint64_t address) {
    const isa_site* site = FindSite(table, address);
    if (!IsBreakpointSite(site, address) || (site->kind != 10 && site->kind != 11)) {
        return nullptr;
    }
    ++table->hits[site - table->records];
    return site;
}

int isa_breakpoint(const Host::FaultRecord& fault) {
    isa_table* table = isa_active_table;
    if (!table || !fault.context) {
        return 0;
    }
    // The processor saves the address after the one-byte breakpoint, so the site starts one byte
    // earlier.
    const uint64_t address = fault.Get(Host::Reg::Rip) - 1;
    if (isa_rewrite_trap_context(table, fault, address)) {
        return 1;
    }
    // The frame: flags, then the general registers in number sequence.
    uint64_t frame[1 + Host::kGeneralRegs];
    frame[0] = fault.Get(Host::Reg::Flags);
    for (int i = 0; i < Host::kGeneralRegs; ++i) {
        // Relies on Host::Reg numbering the general registers as the site records do.
        frame[1 + i] = fault.Get(static_cast<Host::Reg>(i));
    }
    uint64_t next = 0;
    if (!isa_rewrite_trap(table, address, frame, &next)) {
        return 0;
    }
    // Written back only after a site was handled, so a foreign breakpoint leaves the thread's
    // context as it was.
    fault.Set(Host::Reg::Flags, frame[0]);
    for (int i = 0; i < Host::kGeneralRegs; ++i) {
        fault.Set(static_cast<Host::Reg>(i), frame[1 + i]);
    }
    fault.Set(Host::Reg::Rip, next);
    return 1;
}
