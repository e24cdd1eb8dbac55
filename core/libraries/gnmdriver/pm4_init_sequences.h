#pragma once
// The fixed packet sequences that put the GPU into its default state: the
// default-state builders copy them, and submission prepends one of the
// hardware sequences to a frame's first command buffer.
#include <array>
#include <span>

#include "core/libraries/gnmdriver/pm4_packets.h"

namespace Libraries::GnmDriver {

namespace InitDetail {

// What tells the hardware sequences apart.
struct HardwareVariant {
    u32 vgt_reuse_off;  // CTX 0x293
    bool sh_wave_limit; // SDK 2.00 resource limits, plus SH 0x047
    bool neo;           // enhanced console: extra SH, CTX 0x0EB and UC writes
    bool ctx_102;       // CTX 0x102 after CTX 0x2AE
    bool vgt_control;   // CTX 0x2AA = 0xFF at the end
};

// The fifteen context writes that every full sequence carries first.
constexpr void BaseContext(Pm4Writer& w) {
    w.Ctx(0x2F9, {0x2D});
    w.Ctx(0x282, {0x8});
    w.Ctx(0x280, {0x00080008});
    w.Ctx(0x281, {0xFFFF0000});
    w.Ctx(0x204, {0});
    w.Ctx(0x206, {0x43F});
    w.Ctx(0x083, {0xFFFF});
    w.Ctx(0x317, {0x10});
    w.Ctx(0x2FA, {0x3F800000});
    w.Ctx(0x2FC, {0x3F800000});
    w.Ctx(0x2FB, {0x3F800000});
    w.Ctx(0x2FD, {0x3F800000});
    w.Ctx(0x202, {0x00CC0010});
    w.Ctx(0x30E, {0xFFFFFFFF});
    w.Ctx(0x30F, {0xFFFFFFFF});
}

// The context writes after the shader resource limits.
constexpr void LateContext(Pm4Writer& w, u32 vgt_reuse_off, bool ctx_102) {
    w.Ctx(0x1B1, {2});
    w.Ctx(0x101, {0});
    w.Ctx(0x100, {0xFFFFFFFF});
    w.Ctx(0x103, {0});
    w.Ctx(0x284, {0});
    w.Ctx(0x290, {0});
    w.Ctx(0x2AE, {0});
    if (ctx_102) {
        w.Ctx(0x102, {0});
    }
    w.Ctx(0x292, {0});
    w.Ctx(0x293, {vgt_reuse_off});
    w.Ctx(0x2F8, {0});
    w.Ctx(0x2DE, {0x1E9});
}

constexpr void NeoContext(Pm4Writer& w) {
    w.Ctx(0x0EB, {0xFF00FF00, 0x0000FF00});
}
constexpr void NeoVgtControl(Pm4Writer& w) {
    w.Uc(0x40000258, {0x006D007F});
}
constexpr void ContextControl(Pm4Writer& w) {
    w.Raw({0xC0012800, 0x80000000, 0x80000000});
}
constexpr void ClearState(Pm4Writer& w) {
    w.Raw({0xC0001200, 0});
}
constexpr void NumInstancesOne(Pm4Writer& w) {
    w.Raw({0xC0002F00, 1});
}

constexpr void Hardware(Pm4Writer& w, HardwareVariant v) {
    ClearState(w);
    w.Sh(0x216, {0xFFFFFFFF});
    w.Sh(0x217, {0xFFFFFFFF});
    if (v.neo) {
        w.Sh(0x219, {0xFFFFFFFF});
        w.Sh(0x21A, {0xFFFFFFFF});
    }
    w.Sh(0x215, {0});
    BaseContext(w);
    NumInstancesOne(w);
    const bool limits = v.sh_wave_limit;
    w.Sh(0x007, {limits ? 0x001701FFu : 0x1FFu});
    w.Sh(0x046, {limits ? 0x001701FDu : 0x1FFu});
    w.Sh(0x087, {limits ? 0x001701FFu : 0x1FFu});
    w.Sh(0x0C7, {limits ? 0x001701FDu : 0x1FFu});
    w.Sh(0x107, {limits ? 0x17u : 0u});
    w.Sh(0x147, {limits ? 0x001701FDu : 0x1FFu});
    if (limits) {
        w.Sh(0x047, {0x1C});
    }
    LateContext(w, v.vgt_reuse_off, v.ctx_102);
    if (v.neo) {
        NeoContext(w);
    }
    w.Ctx(0x295, {0x100, 0x100, 0x4});
    w.Uc(0x200, {0xE0000000});
    if (v.neo) {
        NeoVgtControl(w);
    }
    if (v.vgt_control) {
        w.Ctx(0x2AA, {0xFF});
    }
}

template <std::size_t N>
constexpr std::array<u32, N> MakeHardware(HardwareVariant v) {
    return AssembleSequence<N>([v](Pm4Writer& w) { Hardware(w, v); });
}

// The context-only sequence of SDK 4.00 and later; its NOP ends at 256.
constexpr void Context400(Pm4Writer& w, bool neo) {
    ContextControl(w);
    ClearState(w);
    BaseContext(w);
    NumInstancesOne(w);
    LateContext(w, 0x06020000, true);
    if (neo) {
        NeoContext(w);
    }
    w.Ctx(0x295, {0x100, 0x100, 0x4});
    if (neo) {
        NeoVgtControl(w);
    } else {
        w.Ctx(0x2AA, {0xFF});
    }
    w.FillTo(256);
}

constexpr void Context(Pm4Writer& w, bool neo) {
    ContextControl(w);
    ClearState(w);
    NumInstancesOne(w);
    w.Ctx(0x102, {0});
    w.Ctx(0x202, {0x00CC0010});
    if (neo) {
        NeoContext(w);
    }
    w.FillTo(32);
}

} // namespace InitDetail

inline constexpr std::array<u32, 12> ClearStateSequence = {
    0xC0012800, 0x80000000, 0x80000000,                      // ContextControl
    0xC0001200, 0x00000000,                                  // ClearState
    0xC0055800, 0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0x0000000A, // AcquireMem
};

// Sequences are data: assembled here once, never at run time.
inline constexpr auto InitSequence =
    InitDetail::MakeHardware<117>({0x06000000, false, false, false, false});
inline constexpr auto InitSequence175 =
    InitDetail::MakeHardware<117>({0x06020000, false, false, false, false});
inline constexpr auto InitSequence200 =
    InitDetail::MakeHardware<120>({0x06020000, true, false, false, false});
inline constexpr auto InitSequence200Neo =
    InitDetail::MakeHardware<133>({0x06020000, true, true, false, false});
inline constexpr auto InitSequence350 =
    InitDetail::MakeHardware<126>({0x06020000, true, false, true, true});
inline constexpr auto InitSequence350Neo =
    InitDetail::MakeHardware<136>({0x06020000, true, true, true, false});

inline constexpr auto CtxInitSequence =
    AssembleSequence<15>([](Pm4Writer& w) { InitDetail::Context(w, false); });
inline constexpr auto CtxInitSequenceNeo =
    AssembleSequence<19>([](Pm4Writer& w) { InitDetail::Context(w, true); });
inline constexpr auto CtxInitSequence400 =
    AssembleSequence<98>([](Pm4Writer& w) { InitDetail::Context400(w, false); });
inline constexpr auto CtxInitSequence400Neo =
    AssembleSequence<102>([](Pm4Writer& w) { InitDetail::Context400(w, true); });

// SDK versions at which the sequences change.
inline constexpr u32 SdkVersion200 = 0x2000000;
inline constexpr u32 SdkVersion400 = 0x4000000;

// The hardware sequence submission prepends for a game of this SDK version.
constexpr std::span<const u32> SubmitInitSequence(u32 sdk_version, bool neo) {
    if (sdk_version < SdkVersion200) {
        return InitSequence;
    }
    if (sdk_version < SdkVersion400) {
        return neo ? std::span<const u32>{InitSequence200Neo} : InitSequence200;
    }
    return neo ? std::span<const u32>{InitSequence350Neo} : InitSequence350;
}

} // namespace Libraries::GnmDriver
