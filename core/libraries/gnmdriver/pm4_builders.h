#pragma once
// The graphics driver's command-buffer builders: each checks the game's
// buffer and the dword count it reserved, writes its packets, closes the
// rest of the space with a NOP and returns 0, or returns its failure value
// without writing. They keep no state and may run on any guest thread.
//
// The sce* functions are the guest entries (guest calling convention). Their
// registration in the symbol table belongs to the driver's registration.
#include <cstdint>

#include "common/types.h"
#include "common/guest_abi.h"

namespace AmdGpu {
class Liverpool;
}

namespace Libraries::GnmDriver {

// What the console reports that changes the packets: the enhanced mode and
// the SDK version the game was built with.
struct ConsoleMode {
    bool neo = false;
    u32 sdk_version = 0;
};
// sceKernelIsNeoMode and the game's SDK version.
ConsoleMode CurrentConsoleMode();

inline constexpr s32 Pm4Fail = -1;

// Draws and dispatches -------------------------------------------------------

// Built with an explicit mode: the entries pass CurrentConsoleMode().
namespace Draw {
s32 DrawIndex(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 index_count, u64 index_addr,
              u32 flags);
s32 DrawIndexAuto(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 DrawIndexOffset(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 start_index,
                    u32 index_count, u32 flags);
s32 DrawIndexIndirect(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                      u32 vertex_slot, u32 instance_slot, u32 flags);
s32 DrawIndirect(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                 u32 vertex_slot, u32 instance_slot, u32 flags);
s32 DrawIndexIndirectMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                           u32 count, u32 stage, u32 vertex_slot, u32 instance_slot, u32 flags);
s32 DrawIndirectMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset, u32 count,
                      u32 stage, u32 vertex_slot, u32 instance_slot, u32 flags);
s32 DrawIndexIndirectCountMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                                u32 max_count, u64 count_addr, u32 stage, u32 vertex_slot,
                                u32 instance_slot, u32 flags);
s32 DrawIndirectCountMulti(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 data_offset,
                           u32 max_count, u64 count_addr, u32 stage, u32 vertex_slot,
                           u32 instance_slot, u32 flags);
} // namespace Draw

s32 GUEST_ABI sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags,
                              u32 type);
s32 GUEST_ABI sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 GUEST_ABI sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 start_index, u32 index_count,
                                    u32 flags);
s32 GUEST_ABI sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage,
                                      u32 vertex_slot, u32 instance_slot, u32 flags);
s32 GUEST_ABI sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_slot,
                                 u32 instance_slot, u32 flags);
s32 GUEST_ABI sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count,
                                           u32 stage, u32 vertex_slot, u32 instance_slot,
                                           u32 flags);
s32 GUEST_ABI sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                                      u32 vertex_slot, u32 instance_slot, u32 flags);
s32 GUEST_ABI sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                                u32 max_count, u64 count_addr, u32 stage,
                                                u32 vertex_slot, u32 instance_slot, u32 flags);
s32 GUEST_ABI sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                           u64 count_addr, u32 stage, u32 vertex_slot,
                                           u32 instance_slot, u32 flags);
s32 GUEST_ABI sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 groups_x, u32 groups_y, u32 groups_z,
                                   u32 flags);
s32 GUEST_ABI sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 GUEST_ABI sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args_addr, u32 flags);
// Not supported: logs and ends the process (exit 23).
[[noreturn]] s32 GUEST_ABI sceGnmDrawIndexMultiInstanced();

// Shader stages ---------------------------------------------------------------

s32 GUEST_ABI sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 GUEST_ABI sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs,
                                            u32 modifier);
s32 GUEST_ABI sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 GUEST_ABI sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier);
s32 GUEST_ABI sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 GUEST_ABI sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 GUEST_ABI sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 GUEST_ABI sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 GUEST_ABI sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier);
s32 GUEST_ABI sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 GUEST_ABI sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 GUEST_ABI sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 GUEST_ABI sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 GUEST_ABI sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier);
s32 GUEST_ABI sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 GUEST_ABI sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier);
s32 GUEST_ABI sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size);

inline constexpr s32 ErrorUnknownEmbeddedShader = static_cast<s32>(0x8EEE00FF);
inline constexpr s32 ErrorBadGsRingSize = 0x08000000;

// The command processor whose register file sceGnmSetGsRingSizes writes;
// set by whoever creates it (null: none exists, the sizes are not stored).
void SetGsRingTarget(AmdGpu::Liverpool* liverpool);
// The same work against an explicit command processor (may be null).
s32 SetGsRingSizes(AmdGpu::Liverpool* liverpool, u32 esgs_ring_size, u32 gsvs_ring_size);

// Markers, waits, vertex grouping and default state -------------------------

s32 GUEST_ABI sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* name);
s32 GUEST_ABI sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* name);
s32 GUEST_ABI sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* name, u32 color);
s32 GUEST_ABI sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask,
                                         u32 compare_func, u32 reference);
s32 GUEST_ABI sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 semaphore_addr, u32 behaviour);
s32 GUEST_ABI sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 video_out_handle,
                                       u32 display_buffer_index);
s32 GUEST_ABI sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_size_minus_one,
                                  u32 partial_vs_wave, u32 wd_switch_only_on_eop);
s32 GUEST_ABI sceGnmResetVgtControl(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
s32 GUEST_ABI sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 GUEST_ABI sceGnmDrawInitToDefaultContextStateInternalSize();

// The same builders with an explicit mode, for the entries above and tests.
namespace State {
s32 SetVgtControl(const ConsoleMode& mode, u32* cmdbuf, u32 size, u32 group, u32 partial,
                  u32 switch_on_eop);
s32 ResetVgtControl(const ConsoleMode& mode, u32* cmdbuf, u32 size);
s32 DispatchInitDefaultHardwareState(const ConsoleMode& mode, u32* cmdbuf, u32 size);
// Which: 0 plain, 175, 200 or 350.
s32 DrawInitDefaultHardwareState(const ConsoleMode& mode, u32 which, u32* cmdbuf, u32 size);
s32 DrawInitToDefaultContextState(const ConsoleMode& mode, u32* cmdbuf, u32 size);
s32 DrawInitToDefaultContextState400(const ConsoleMode& mode, u32* cmdbuf, u32 size);
s32 InternalCommand(const ConsoleMode& mode, u32* cmdbuf, u32 size);
u32 InternalSize(const ConsoleMode& mode);
// sceGnmInsertWaitFlipDone once video output gave the label array.
s32 WaitFlipDone(u32* cmdbuf, u32 size, u64 label_array, u32 display_buffer_index);
} // namespace State

// Where sceGnmInsertWaitFlipDone asks video output for the display buffers'
// label array; the video-out library installs sceVideoOutGetBufferLabelAddress
// here. The answer 16 means success.
using BufferLabelSource = s32 (*)(s32 handle, uintptr_t* label_array);
void SetBufferLabelSource(BufferLabelSource source);

} // namespace Libraries::GnmDriver
