// The graphics driver's registration: the command processor and its wiring,
// and every entry of the library in the symbol table, among them the entries
// that only log and answer a fixed value.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_eq_events.h"
#include "core/libraries/gnmdriver/pm4_builders.h"
#include "core/libraries/kernel/irq_controller.h"
#include "core/libraries/videoout/presenter_hooks.h"
#include "gpu/shim/kernel_shims.h"
#include "gpu/shim/memory_manager.h"
#include "gpu/shim/symbols.h"
#include "port/port_copy.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_fences.h"
#include "video_core/amdgpu/regs_shader.h"

// Video output's flip entries; weak so that the driver also links without
// the video-out library (its own tests), where flips are refused.
namespace Libraries::VideoOut {
// Builds the one command processor, connects it to the kernel, memory, video output and renderer,
// and fills the symbol table. RegisterLib drives it: CreateProcessor first tears down any earlier
// processor, then wires and publishes a new one, and RegisterSymbols comes last. Entries that only
// log and answer are generated at compile time from a table, one function per row, while the
// working entries are listed by hand. The processor lives in g_processor, and StopProcessor
// withdraws the pointers handed out to it before destroying it. Weak functions are tested for null
// before use or before the code that calls them is installed.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused) __attribute__((weak));
// Success is the value 16, not 0, as the comparison in InVideoOutLabels shows.
s32 GUEST_ABI sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_address)
    __attribute__((weak));
// StopProcessor passes null for both arguments to withdraw the queue, and CreateProcessor passes
// PostCommand with the Liverpool as owner.
void SetCommandQueue(CommandPoster poster, void* owner) __attribute__((weak));
} // namespace Libraries::VideoOut

// The renderer core; weak so that the driver also links without the Vulkan
// renderer (its own tests), where the command processor has no rasterizer.
namespace Vulkan {
bool AttachRendererCore(AmdGpu::Liverpool& liverpool) __attribute__((weak));
// StopProcessor calls this even when nothing was attached, as on the first CreateProcessor, so it
// has to accept that.
void DetachRendererCore() __attribute__((weak));
} // namespace Vulkan

namespace Libraries::GnmDriver {

namespace {

constexpr const char* LogClass = "Lib.GnmDriver";
// Serves both as the library of rows that name none and as the fixed third argument of each symbol
// that Add registers.
constexpr const char* MainLibrary = "libSceGnmDriver";

// The numeric value is the index into Families, S1 being 0 and S11 being 10. A new family
// therefore has to be appended at the same position in both places.
enum class StubFamily : u8 { S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11 };

// What the stubs of one family share: the log line, its level, and whether and what they answer.
struct FamilyInfo {
    const char* text;
    spdlog::level level;
    // Picks the function template at compile time: true gives Answering, false gives Silent.
    bool returns;
    // Ignored when returns is false; the 0 in those rows is only a filler.
    s32 answer;
};

// Listed in StubFamily order. Codes with the top bit set need the cast, because such a hexadecimal
// literal is unsigned and braces refuse the narrowing; 0x800000 fits an s32 as it is. S2 and S3
// both answer 0 but differ in text and level, so S2 calls show up as errors while S3 calls appear
// only in a trace log.
constexpr std::array<FamilyInfo, 11> Families{{
    {"called", spdlog::level::trace, true, static_cast<s32>(0x8EEE00FF)},
    {"(STUBBED) called", spdlog::level::error, true, 0},
    {"called", spdlog::level::trace, true, 0},
    {"called", spdlog::level::trace, true, static_cast<s32>(0x80D13FFF)},
    {"called", spdlog::level::trace, true, static_cast<s32>(0x80000000)},
    {"called", spdlog::level::trace, true, static_cast<s32>(0x80D1500F)},
    {"called", spdlog::level::trace, false, 0},
    {"(STUBBED) called", spdlog::level::trace, false, 0},
    {"called", spdlog::level::trace, true, static_cast<s32>(0x80D15001)},
    {"called", spdlog::level::trace, true, static_cast<s32>(0xFFFFFFFF)},
    {"called", spdlog::level::trace, true, 0x800000},
}};

// One stubbed entry. The two library fields are tested by their first character, so an absent
// library has to be an empty string and never a null pointer.
struct StubRow {
    // Used for logging only; the symbol table is keyed by the nid.
    const char* name;
    const char* nid;
    StubFamily family;
    const char* library; // empty: the main library
    const char* also;    // a second library it is registered under, or empty
};

// Adding a row is enough to create and register a stub, as the templates below are instantiated
// once per index. The position of a row ties it to its entry in stub_addresses, which is built
// from the same indices, so rows may be moved freely but the two are always read with the same i.
constexpr StubRow Stubs[] = {
    {"sceGnmDebuggerGetAddressWatch", "jwCEzr7uEP4", StubFamily::S1, "", ""},
    {"sceGnmDebuggerHaltWavefront", "PNf0G7gvFHQ", StubFamily::S1, "", ""},
    {"sceGnmDebuggerReadGds", "nO-tMnaxJiE", StubFamily::S1, "", ""},
    {"sceGnmDebuggerReadSqIndirectRegister", "t0HIQWnvK9E", StubFamily::S1, "", ""},
    {"sceGnmDebuggerResumeWavefront", "HsLtF4jKe48", StubFamily::S1, "", ""},
    {"sceGnmDebuggerResumeWavefrontCreation", "JRKSSV0YzwA", StubFamily::S1, "", ""},
    {"sceGnmDebuggerSetAddressWatch", "jpTMyYB8UBI", StubFamily::S1, "", ""},
    {"sceGnmDebuggerWriteGds", "MJG69Q7ti+s", StubFamily::S1, "", ""},
    {"sceGnmDebuggerWriteSqIndirectRegister", "PaFw9w6f808", StubFamily::S1, "", ""},
    {"sceGnmFindResourcesPublic", "4Mv9OXypBG8", StubFamily::S1, "", ""},
    {"sceGnmGetOwnerName", "QJjPjlmPAL0", StubFamily::S1, "", ""},
    {"sceGnmGetPhysicalCounterFromVirtualized", "dewXw5roLs0", StubFamily::S1, "", ""},
    {"sceGnmGetResourceBaseAddressAndSizeInBytes", "4PKnYXOhcx4", StubFamily::S1, "", ""},
    {"sceGnmGetResourceName", "O0S96YnD04U", StubFamily::S1, "", ""},
    {"sceGnmGetResourceShaderGuid", "UBv7FkVfzcQ", StubFamily::S1, "", ""},
    {"sceGnmGetResourceType", "bdqdvIkLPIU", StubFamily::S1, "", ""},
    {"sceGnmGetResourceUserData", "UoBuWAhKk7U", StubFamily::S1, "", ""},
    {"sceGnmQueryResourceRegistrationUserMemoryRequirements", "6IMbpR7nTzA", StubFamily::S1, "",
     ""},
    {"sceGnmRegisterGdsResource", "9Mv61HaMhfA", StubFamily::S1, "", ""},
    {"sceGnmRegisterOwner", "ZFqKFl23aMc", StubFamily::S1, "", ""},
    {"sceGnmRegisterResource", "nvEwfYAImTs", StubFamily::S1, "", ""},
    {"sceGnmSdmaClose", "hS0MKPRdNr0", StubFamily::S1, "", ""},
    {"sceGnmSdmaConstFill", "31G6PB2oRYQ", StubFamily::S1, "", ""},
    {"sceGnmSdmaCopyLinear", "Lg2isla2XeQ", StubFamily::S1, "", ""},
    {"sceGnmSdmaCopyTiled", "-Se2FY+UTsI", StubFamily::S1, "", ""},
    {"sceGnmSdmaCopyWindow", "OlFgKnBsALE", StubFamily::S1, "", ""},
    {"sceGnmSdmaFlush", "LQQN0SwQv8c", StubFamily::S1, "", ""},
    {"sceGnmSdmaGetMinCmdSize", "suUlSjWr7CE", StubFamily::S1, "", ""},
    {"sceGnmSdmaOpen", "5AtqyMgO7fM", StubFamily::S1, "", ""},
    {"sceGnmSetResourceRegistrationUserMemory", "q-qhDxP67Hg", StubFamily::S1, "", ""},
    {"sceGnmSetResourceUserData", "K3BKBBYKUSE", StubFamily::S1, "", ""},
    {"sceGnmSetSpiEnableSqCounters", "0O3xxFaiObw", StubFamily::S1, "", ""},
    {"sceGnmSetSpiEnableSqCountersForUnitInstance", "lN7Gk-p9u78", StubFamily::S1, "", ""},
    {"sceGnmSpmEndSpm", "kkn+iy-mhyg", StubFamily::S1, "", ""},
    {"sceGnmSpmInit", "aqhuK2Mj4X4", StubFamily::S1, "", ""},
    {"sceGnmSpmInit2", "KHpZ9hJo1c0", StubFamily::S1, "", ""},
    {"sceGnmSpmSetDelay", "QEsMC+M3yjE", StubFamily::S1, "", ""},
    {"sceGnmSpmSetMuxRam", "hljMAxTLNF0", StubFamily::S1, "", ""},
    {"sceGnmSpmSetMuxRam2", "bioGsp74SLM", StubFamily::S1, "", ""},
    {"sceGnmSpmSetSelectCounter", "cMWWYeqQQlM", StubFamily::S1, "", ""},
    {"sceGnmSpmSetSpmSelects", "-zJi8Vb4Du4", StubFamily::S1, "", ""},
    {"sceGnmSpmSetSpmSelects2", "xTsOqp-1bE4", StubFamily::S1, "", ""},
    {"sceGnmSpmStartSpm", "AmmYLcJGTl0", StubFamily::S1, "", ""},
    {"sceGnmSqttFini", "UHDiSFDxNao", StubFamily::S1, "", ""},
    {"sceGnmSqttFinishTrace", "a3tLC56vwug", StubFamily::S1, "", ""},
    {"sceGnmSqttGetBcInfo", "L-owl1dSKKg", StubFamily::S1, "", ""},
    {"sceGnmSqttGetGpuClocks", "LQtzqghKQm4", StubFamily::S1, "", ""},
    {"sceGnmSqttGetHiWater", "wYN5mmv6Ya8", StubFamily::S1, "", ""},
    {"sceGnmSqttGetStatus", "9X4SkENMS0M", StubFamily::S1, "", ""},
    {"sceGnmSqttGetTraceCounter", "lbMccQM2iqc", StubFamily::S1, "", ""},
    {"sceGnmSqttGetTraceWptr", "DYAC6JUeZvM", StubFamily::S1, "", ""},
    {"sceGnmSqttGetWrapCounts", "pS2tjBxzJr4", StubFamily::S1, "", ""},
    {"sceGnmSqttGetWrapCounts2", "rXV8az6X+fM", StubFamily::S1, "", ""},
    {"sceGnmSqttGetWritebackLabels", "ARS+TNLopyk", StubFamily::S1, "", ""},
    {"sceGnmSqttInit", "X6yCBYPP7HA", StubFamily::S1, "", ""},
    {"sceGnmSqttSelectMode", "2IJhUyK8moE", StubFamily::S1, "", ""},
    {"sceGnmSqttSelectTarget", "QA5h6Gh3r60", StubFamily::S1, "", ""},
    {"sceGnmSqttSelectTokens", "F5XJY1XHa3Y", StubFamily::S1, "", ""},
    {"sceGnmSqttSetCuPerfMask", "wJtaTpNZfH4", StubFamily::S1, "", ""},
    {"sceGnmSqttSetDceEventWrite", "kY4dsQh+SH4", StubFamily::S1, "", ""},
    {"sceGnmSqttSetHiWater", "7XRH1CIfNpI", StubFamily::S1, "", ""},
    {"sceGnmSqttSetTraceBuffer2", "05YzC2r3hHo", StubFamily::S1, "", ""},
    {"sceGnmSqttSetTraceBuffers", "ASUric-2EnI", StubFamily::S1, "", ""},
    {"sceGnmSqttSetUserData", "gPxYzPp2wlo", StubFamily::S1, "", ""},
    {"sceGnmSqttSetUserdataTimer", "d-YcZX7SIQA", StubFamily::S1, "", ""},
    {"sceGnmSqttStartTrace", "ru8cb4he6O8", StubFamily::S1, "", ""},
    {"sceGnmSqttStopTrace", "gVuGo1nBnG8", StubFamily::S1, "", ""},
    {"sceGnmSqttSwitchTraceBuffer", "OpyolX6RwS0", StubFamily::S1, "", ""},
    {"sceGnmSqttSwitchTraceBuffer2", "dl5u5eGBgNk", StubFamily::S1, "", ""},
    {"sceGnmSqttWaitForEvent", "QLzOwOF0t+A", StubFamily::S1, "", ""},
    {"sceGnmUnregisterAllResourcesForOwner", "yhFCnaz5daw", StubFamily::S1, "", ""},
    {"sceGnmUnregisterOwnerAndResources", "fhKwCVVj9nk", StubFamily::S1, "", ""},
    {"sceGnmUnregisterResource", "k8EXkhIP+lM", StubFamily::S1, "", ""},
    {"sceGnmDebugModuleReset", "dqPBvjFVpTA", StubFamily::S1, "libSceGnmDebugModuleReset", ""},
    {"sceGnmDebugReset", "RNPAItiMLIg", StubFamily::S1, "libSceGnmDebugReset", ""},
    {"sceGnmFindResources", "vbcR4Ken6AA", StubFamily::S1, "libSceGnmDriverResourceRegistration",
     ""},
    {"sceGnmGetResourceRegistrationBuffers", "eLQbNsKeTkU", StubFamily::S1,
     "libSceGnmDriverResourceRegistration", ""},
    {"sceGnmRegisterOwnerForSystem", "j6mSQs3UgaY", StubFamily::S1,
     "libSceGnmDriverResourceRegistration", ""},
    {"sceGnmDebugHardwareStatus", "qpGITzPE+Zc", StubFamily::S2, "", ""},
    {"sceGnmDestroyWorkloadStream", "UtObDRQiGbs", StubFamily::S2, "", ""},
    {"sceGnmDisableMipStatsReport", "HHo1BAljZO8", StubFamily::S2, "", ""},
    {"sceGnmDrawOpaqueAuto", "stDSYW2SBVM", StubFamily::S2, "", ""},
    {"sceGnmGetCoredumpAddress", "GviyYfFQIkc", StubFamily::S2, "", ""},
    {"sceGnmGetCoredumpMode", "meiO-5ZCVIE", StubFamily::S2, "", ""},
    {"sceGnmGetCoredumpProtectionFaultTimestamp", "O-7nHKgcNSQ", StubFamily::S2, "", ""},
    {"sceGnmGetDebugTimestamp", "pd4C7da6sEg", StubFamily::S2, "", ""},
    {"sceGnmGetEqTimeStamp", "H7-fgvEutM0", StubFamily::S2, "", ""},
    {"sceGnmGetNumTcaUnits", "KnldROUkWJY", StubFamily::S2, "", ""},
    {"sceGnmInsertSetColorMarker", "aj3L-iaFmyk", StubFamily::S2, "", ""},
    {"sceGnmIsCoredumpValid", "HRyNHoAjb6E", StubFamily::S2, "", ""},
    {"sceGnmLogicalTcaUnitToPhysical", "Kl0Z3LH07QI", StubFamily::S2, "", ""},
    {"sceGnmRequestMipStatsReportAndReset", "f85orjx7qts", StubFamily::S2, "", ""},
    {"sceGnmSetWaveLimitMultiplier", "y+iI2lkX+qI", StubFamily::S2, "", ""},
    {"sceGnmSetWaveLimitMultipliers", "XiyzNZ9J4nQ", StubFamily::S2, "", ""},
    {"Func_063D065A2D6359C3", "Bj0GWi1jWcM", StubFamily::S2, "", ""},
    {"Func_0CABACAFB258429D", "DKusr7JYQp0", StubFamily::S2, "", ""},
    {"Func_150CF336FC2E99A3", "FQzzNvwumaM", StubFamily::S2, "", ""},
    {"Func_17CA687F9EE52D49", "F8pof57lLUk", StubFamily::S2, "", ""},
    {"Func_1870B89F759C6B45", "GHC4n3Wca0U", StubFamily::S2, "", ""},
    {"Func_26F9029EF68A955E", "JvkCnvaKlV4", StubFamily::S2, "", ""},
    {"Func_301E3DBBAB092DB0", "MB49u6sJLbA", StubFamily::S2, "", ""},
    {"Func_30BAFE172AF17FEF", "MLr+Fyrxf+8", StubFamily::S2, "", ""},
    {"Func_3E6A3E8203D95317", "Pmo+ggPZUxc", StubFamily::S2, "", ""},
    {"Func_40FEEF0C6534C434", "QP7vDGU0xDQ", StubFamily::S2, "", ""},
    {"Func_416B9079DE4CBACE", "QWuQed5Mus4", StubFamily::S2, "", ""},
    {"Func_4774D83BB4DDBF9A", "R3TYO7Tdv5o", StubFamily::S2, "", "libSceGnmWaitFreeSubmit"},
    {"Func_50678F1CCEEB9A00", "UGePHM7rmgA", StubFamily::S2, "", ""},
    {"Func_54A2EC5FA4C62413", "VKLsX6TGJBM", StubFamily::S2, "", ""},
    {"Func_5A9C52C83138AE6B", "WpxSyDE4rms", StubFamily::S2, "", ""},
    {"Func_5D22193A31EA1142", "XSIZOjHqEUI", StubFamily::S2, "", ""},
    {"Func_725A36DEBB60948D", "clo23rtglI0", StubFamily::S2, "", ""},
    {"Func_8021A502FA61B9BB", "gCGlAvphubs", StubFamily::S2, "", ""},
    {"Func_9D002FE0FA40F0E6", "nQAv4PpA8OY", StubFamily::S2, "", ""},
    {"Func_9D297F36A7028B71", "nSl-NqcCi3E", StubFamily::S2, "", ""},
    {"Func_A2D7EC7A7BCF79B3", "otfsenvPebM", StubFamily::S2, "", ""},
    {"Func_AA12A3CB8990854A", "qhKjy4mQhUo", StubFamily::S2, "", ""},
    {"Func_ADC8DDC005020BC6", "rcjdwAUCC8Y", StubFamily::S2, "", ""},
    {"Func_B0A8688B679CB42D", "sKhoi2ectC0", StubFamily::S2, "", ""},
    {"Func_B489020B5157A5FF", "tIkCC1FXpf8", StubFamily::S2, "", ""},
    {"Func_BADE7B4C199140DD", "ut57TBmRQN0", StubFamily::S2, "", "libSceGnmWaitFreeSubmit"},
    {"Func_D1511B9DCFFB3DD9", "0VEbnc-7Pdk", StubFamily::S2, "", ""},
    {"Func_D53446649B02E58E", "1TRGZJsC5Y4", StubFamily::S2, "", ""},
    {"Func_D8B6E8E28E1EF0A3", "2Lbo4o4e8KM", StubFamily::S2, "", ""},
    {"Func_D93D733A19DD7454", "2T1zOhnddFQ", StubFamily::S2, "", ""},
    {"Func_DE995443BC2A8317", "3plUQ7wqgxc", StubFamily::S2, "", ""},
    {"Func_DF6E9528150C23FF", "326VKBUMI-8", StubFamily::S2, "", ""},
    {"Func_ECB4C6BA41FE3350", "7LTGukH+M1A", StubFamily::S2, "", ""},
    {"Func_C4C328B7CF3B4171", "xMMot887QXE", StubFamily::S2, "libSceGnmDebugReset", ""},
    {"Func_1C43886B16EE5530", "HEOIaxbuVTA", StubFamily::S2, "libSceGnmDriverResourceRegistration",
     ""},
    {"Func_81037019ECCD0E01", "gQNwGezNDgE", StubFamily::S2, "libSceGnmDriverResourceRegistration",
     ""},
    {"Func_BFB41C057478F0BF", "v7QcBXR48L8", StubFamily::S2, "libSceGnmDriverResourceRegistration",
     ""},
    {"Func_E51D44DB8151238C", "5R1E24FRI4w", StubFamily::S2, "libSceGnmDriverResourceRegistration",
     ""},
    {"Func_F916890425496553", "+RaJBCVJZVM", StubFamily::S2, "libSceGnmDriverResourceRegistration",
     ""},
    {"sceGnmDriverCaptureInProgress", "TLV4mswiZ4A", StubFamily::S3, "", ""},
    {"sceGnmDriverInternalVirtualQuery", "BvvO8Up88Zc", StubFamily::S3, "", ""},
    {"sceGnmDriverTraceInProgress", "R6z1xM3pW-w", StubFamily::S3, "", ""},
    {"sceGnmGetGpuBlockStatus", "oL4hGI1PMpw", StubFamily::S3, "", ""},
    {"sceGnmGetGpuInfoStatus", "tZCSL5ulnB4", StubFamily::S3, "", ""},
    {"sceGnmGetLastWaitedAddress", "iFirFzgYsvw", StubFamily::S3, "", ""},
    {"sceGnmGetProtectionFaultTimeStamp", "fzJdEihTFV4", StubFamily::S3, "", ""},
    {"sceGnmGetShaderProgramBaseAddress", "nEyFbYUloIM", StubFamily::S3, "", ""},
    {"sceGnmGetShaderStatus", "k7iGTvDQPLQ", StubFamily::S3, "", ""},
    {"sceGnmInsertThreadTraceMarker", "URDgJcXhQOs", StubFamily::S3, "", ""},
    {"sceGnmIsUserPaEnabled", "jg33rEKLfVs", StubFamily::S3, "", ""},
    {"sceGnmLogicalCuIndexToPhysicalCuIndex", "26PM5Mzl8zc", StubFamily::S3, "", ""},
    {"sceGnmPaDisableFlipCallbacks", "+N+wrSYBLIw", StubFamily::S3, "", ""},
    {"sceGnmPaEnableFlipCallbacks", "8WDA9RiXLaw", StubFamily::S3, "", ""},
    {"sceGnmPaHeartbeat", "tNuT48mApTc", StubFamily::S3, "", ""},
    {"sceGnmRaiseUserExceptionEvent", "+rJnw2e9O+0", StubFamily::S3, "", ""},
    {"sceGnmValidateGetVersion", "HzMN7ANqYEc", StubFamily::S3, "", ""},
    {"sceGnmValidateOnSubmitEnabled", "rTIV11nMQuM", StubFamily::S3, "", ""},
    {"sceRazorIsLoaded", "f33OrruQYbM", StubFamily::S3, "", ""},
    {"sceGnmValidateCommandBuffers", "iCO804ZgzdA", StubFamily::S4, "", ""},
    {"sceGnmValidateDisableDiagnostics", "SXw4dZEkgpA", StubFamily::S4, "", ""},
    {"sceGnmValidateDisableDiagnostics2", "BgM3t3LvcNk", StubFamily::S4, "", ""},
    {"sceGnmValidateDispatchCommandBuffers", "qGP74T5OWJc", StubFamily::S4, "", ""},
    {"sceGnmValidateDrawCommandBuffers", "hsZPf1lON7E", StubFamily::S4, "", ""},
    {"sceGnmValidateGetDiagnosticInfo", "RX7XCNSaL6I", StubFamily::S4, "", ""},
    {"sceGnmValidateGetDiagnostics", "5SHGNwLXBV4", StubFamily::S4, "", ""},
    {"sceGnmValidateResetState", "MBMa6EFu4Ko", StubFamily::S4, "", ""},
    {"sceGnmValidationRegisterMemoryCheckCallback", "Q7t4VEYLafI", StubFamily::S4, "", ""},
    {"sceGnmDriverInternalRetrieveGnmInterface", "ODEeJ1GfDtE", StubFamily::S5, "", ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger", "4LSXsEKPTsE", StubFamily::S5, "",
     ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForGpuException", "MpncRjHNYRE", StubFamily::S5, "",
     ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes", "EwjWGcIOgeM", StubFamily::S5, "", ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForReplay", "3EXdrVC7WFk", StubFamily::S5, "", ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration", "P9iKqxAGeck",
     StubFamily::S5, "", ""},
    {"sceGnmDriverInternalRetrieveGnmInterfaceForValidation", "t-vIc5cTEzg", StubFamily::S5, "",
     ""},
    {"sceRazorCaptureCommandBuffersOnlyImmediate", "xeTLfxVIQO4", StubFamily::S6, "", ""},
    {"sceRazorCaptureCommandBuffersOnlySinceLastFlip", "9thMn+uB1is", StubFamily::S6, "", ""},
    {"sceRazorCaptureImmediate", "u9YKpRRHe-M", StubFamily::S6, "", ""},
    {"sceRazorCaptureSinceLastFlip", "4UFagYlfuAM", StubFamily::S6, "", ""},
    {"sceGnmGpuPaDebugEnter", "QLdG7G-PBZo", StubFamily::S7, "", ""},
    {"sceGnmGpuPaDebugLeave", "tVEdZe3wlbY", StubFamily::S7, "", ""},
    {"sceGnmRegisterGnmLiveCallbackConfig", "t7-VbMosbR4", StubFamily::S7, "", ""},
    {"sceGnmFlushGarlic", "iBt3Oe00Kvc", StubFamily::S8, "", ""},
    {"sceGnmDriverTriggerCapture", "d88anrgNoKY", StubFamily::S9, "", ""},
    {"sceGnmGetDbgGcHandle", "bSJFzejYrJI", StubFamily::S10, "", ""},
    {"sceGnmGetOffChipTessellationBufferSize", "FFVZcCu3zWU", StubFamily::S11, "", ""},
};

// Being constexpr, it lets the templates choose level, answer and signature while compiling, and a
// family beyond the table would then fail to compile. Row 0, for example, is S1, which selects
// Families[0] and so the answer 0x8EEE00FF.
constexpr const FamilyInfo& FamilyOf(std::size_t i) {
    return Families[static_cast<std::size_t>(Stubs[i].family)];
}

// Logs one call under the stub's own name. The row's name is passed where a function name goes,
// because otherwise all stubs would be logged as the same template.
template <std::size_t I>
void Note() {
    constexpr FamilyInfo family = FamilyOf(I);
    // Asked first so that a disabled level does not cost the building of a std::string on each
    // call; a game may call these entries often.
    if (Common::Log::ShouldLog(family.level)) {
        Common::Log::Write(LogClass, family.level, __FILE__, __LINE__, Stubs[I].name,
                           std::string{family.text});
    }
}

// The body behind rows whose family returns a value. It declares no parameters, so whatever a game
// passes is not looked at, and output pointers among the arguments are left unwritten.
template <std::size_t I>
s32 GUEST_ABI Answering() {
    Note<I>();
    return FamilyOf(I).answer;
}

// The counterpart of Answering for families without a result. It is a separate template because
// the return type is part of the function's signature.
template <std::size_t I>
void GUEST_ABI Silent() {
    Note<I>();
}

// Gives the address of the function made for row I. The condition is resolved at compile time, so
// only the matching template is instantiated for that row. The casts from pointer to integer are
// not constant expressions, which is why the address table is filled at run time in spite of the
// constexpr.
template <std::size_t I>
constexpr u64 StubAddress() {
    if constexpr (FamilyOf(I).returns) {
        return reinterpret_cast<u64>(&Answering<I>);
    } else {
        return reinterpret_cast<u64>(&Silent<I>);
    }
}

// Expands the index pack in order, so element i is the address for Stubs[i]. With the indices 0,
// 1, 2 the result is an array of three addresses, for rows 0, 1 and 2.
template <std::size_t... I>
std::array<u64, sizeof...(I)> StubAddresses(std::index_sequence<I...>) {
    return {StubAddress<I>()...};
}

using Core::Loader::FunctionAddress;
using Core::Loader::FunctionEntry;

// The entries that do work: submission, flips, compute queues, fixed
// answers and the command builders. The end-of-pipe event entries are added
// by their own file.
std::vector<FunctionEntry> WorkingEntries() {
    // The third field is the library, empty for the main one, in the same convention as StubRow.
    // Only the two entries for libSceGnmDriverCompat name another. The clock frequency entry is
    // listed once here, and RegisterSymbols adds its second library separately.
    return {
        {"b08AgtPlHPg", FunctionAddress(sceGnmAreSubmitsAllowed), ""},
        {"ihxrbsoSKWc", FunctionAddress(sceGnmBeginWorkload), ""},
        {"5udAm+6boVg", FunctionAddress(sceGnmCreateWorkloadStream), ""},
        {"Fa3x75OOLRA", FunctionAddress(sceGnmEndWorkload), ""},
        {"xbxNatawohc", FunctionAddress(sceGnmSubmitAndFlipCommandBuffers), ""},
        {"Ga6r7H6Y0RI", FunctionAddress(sceGnmSubmitAndFlipCommandBuffersForWorkload), ""},
        {"zwY0YV91TTI", FunctionAddress(sceGnmSubmitCommandBuffers), ""},
        {"jRcI8VcgTz4", FunctionAddress(sceGnmSubmitCommandBuffersForWorkload), ""},
        {"yvZ73uQUqrk", FunctionAddress(sceGnmSubmitDone), ""},
        {"gObODli-OH8", FunctionAddress(sceGnmRequestFlipAndSubmitDone), ""},
        {"6YRHhh5mHCs", FunctionAddress(sceGnmRequestFlipAndSubmitDoneForWorkload), ""},
        {"bX5IbRvECXk", FunctionAddress(sceGnmDingDong), ""},
        {"byXlqupd8cE", FunctionAddress(sceGnmDingDongForWorkload), ""},
        {"29oKvKXzEZo", FunctionAddress(sceGnmMapComputeQueue), ""},
        {"A+uGq+3KFtQ", FunctionAddress(sceGnmMapComputeQueueWithPriority), ""},
        {"ArSg-TGinhk", FunctionAddress(sceGnmUnmapComputeQueue), ""},
        {"ffrNQOshows", FunctionAddress(sceGnmComputeWaitOnAddress), ""},
        {"EJapNl2+pgU", FunctionAddress(sceGnmComputeWaitSemaphore), ""},
        {"0BzLGljcwBo", FunctionAddress(sceGnmDispatchDirect), ""},
        {"Z43vKp5k7r0", FunctionAddress(sceGnmDispatchIndirect), ""},
        {"wED4ZXCFJT0", FunctionAddress(sceGnmDispatchIndirectOnMec), ""},
        {"nF6bFRUBRAU", FunctionAddress(sceGnmDispatchInitDefaultHardwareState), ""},
        {"HlTPoZ-oY7Y", FunctionAddress(sceGnmDrawIndex), ""},
        {"GGsn7jMTxw4", FunctionAddress(sceGnmDrawIndexAuto), ""},
        {"ED9-Fjr8Ta4", FunctionAddress(sceGnmDrawIndexIndirect), ""},
        {"thbPcG7E7qk", FunctionAddress(sceGnmDrawIndexIndirectCountMulti), ""},
        {"5q95ravnueg", FunctionAddress(sceGnmDrawIndexIndirectMulti), ""},
        {"jHdPvIzlpKc", FunctionAddress(sceGnmDrawIndexMultiInstanced), ""},
        {"oYM+YzfCm2Y", FunctionAddress(sceGnmDrawIndexOffset), ""},
        {"4v+otIIdjqg", FunctionAddress(sceGnmDrawIndirect), ""},
        {"cUCo8OvArrw", FunctionAddress(sceGnmDrawIndirectCountMulti), ""},
        {"f5QQLp9rzGk", FunctionAddress(sceGnmDrawIndirectMulti), ""},
        {"Idffwf3yh8s", FunctionAddress(sceGnmDrawInitDefaultHardwareState), ""},
        {"QhnyReteJ1M", FunctionAddress(sceGnmDrawInitDefaultHardwareState175), ""},
        {"0H2vBYbTLHI", FunctionAddress(sceGnmDrawInitDefaultHardwareState200), ""},
        {"yb2cRhagD1I", FunctionAddress(sceGnmDrawInitDefaultHardwareState350), ""},
        {"8lH54sfjfmU", FunctionAddress(sceGnmDrawInitToDefaultContextState), ""},
        {"im2ZuItabu4", FunctionAddress(sceGnmDrawInitToDefaultContextState400), ""},
        {"NfvOrNzy6sk", FunctionAddress(sceGnmInsertDingDongMarker), ""},
        {"7qZVNgEu+SY", FunctionAddress(sceGnmInsertPopMarker), ""},
        {"aPIZJTXC+cU", FunctionAddress(sceGnmInsertPushColorMarker), ""},
        {"W1Etj-jlW7Y", FunctionAddress(sceGnmInsertPushMarker), ""},
        {"jiItzS6+22g", FunctionAddress(sceGnmInsertSetMarker), ""},
        {"1qXLHIpROPE", FunctionAddress(sceGnmInsertWaitFlipDone), ""},
        {"MYRtYhojKdA", FunctionAddress(sceGnmResetVgtControl), ""},
        {"KXltnCwEJHQ", FunctionAddress(sceGnmSetCsShader), ""},
        {"Kx-h-nWQJ8A", FunctionAddress(sceGnmSetCsShaderWithModifier), ""},
        {"X9Omw9dwv5M", FunctionAddress(sceGnmSetEmbeddedPsShader), ""},
        {"+AFvOEXrKJk", FunctionAddress(sceGnmSetEmbeddedVsShader), ""},
        {"FUHG8sQ3R58", FunctionAddress(sceGnmSetEsShader), ""},
        {"jtkqXpAOY6w", FunctionAddress(sceGnmSetGsRingSizes), ""},
        {"UJwNuMBcUAk", FunctionAddress(sceGnmSetGsShader), ""},
        {"VJNjFtqiF5w", FunctionAddress(sceGnmSetHsShader), ""},
        {"vckdzbQ46SI", FunctionAddress(sceGnmSetLsShader), ""},
        {"bQVd5YzCal0", FunctionAddress(sceGnmSetPsShader), ""},
        {"5uFKckiJYRM", FunctionAddress(sceGnmSetPsShader350), ""},
        {"cFCp0NX8wf0", FunctionAddress(sceGnmSetVgtControl), ""},
        {"gAhCn6UiU4Y", FunctionAddress(sceGnmSetVsShader), ""},
        {"nLM2i2+65hA", FunctionAddress(sceGnmUpdateGsShader), ""},
        {"GNlx+y7xPdE", FunctionAddress(sceGnmUpdateHsShader), ""},
        {"4MgRw-bVNQU", FunctionAddress(sceGnmUpdatePsShader), ""},
        {"mLVL7N7BVBg", FunctionAddress(sceGnmUpdatePsShader350), ""},
        {"V31V01UiScY", FunctionAddress(sceGnmUpdateVsShader), ""},
        {"pF1HQjbmQJ0", FunctionAddress(sceGnmDrawInitToDefaultContextStateInternalCommand),
         "libSceGnmDriverCompat"},
        {"jajhf-Gi3AI", FunctionAddress(sceGnmDrawInitToDefaultContextStateInternalSize),
         "libSceGnmDriverCompat"},
        {"Fwvh++m9IQI", FunctionAddress(sceGnmGetGpuCoreClockFrequency), ""},
        {"ln33zjBrfjk", FunctionAddress(sceGnmGetTheTessellationFactorRingBufferBaseAddress), ""},
        {"RU74kek-N0c", FunctionAddress(sceGnmLogicalCuMaskToPhysicalCuMask), ""},
        {"+xuDhxlWRPg", FunctionAddress(sceGnmSetupMipStatsReport), ""},
    };
}

// The library varies from symbol to symbol, but the argument after it is MainLibrary each time,
// also for entries filed under another library.
void Add(Core::Loader::SymbolsResolver& sym, const char* nid, const char* library, u64 address) {
    sym.AddSymbol(nid, library, MainLibrary, Core::Loader::SymbolType::Function, address);
}

// The program's command processor, and how the driver reads it.
class LiverpoolProcessor final : public CommandProcessor {
public:
    // Passes the two spans on as views without copying the dwords, so how long the buffers must
    // stay valid is decided by Liverpool.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) override {
        liverpool.SubmitGfx(dcb, ccb);
    }
    // The vqid goes on unchanged, counted from 1 as MapAscQueue returned it. Only direct access to
    // the slot table, as in UnmapComputeQueue, subtracts one.
    void SubmitAsc(u32 vqid, std::span<const u32> span) override {
        liverpool.SubmitAsc(vqid, span);
    }
    // Both tables hand out the lowest free slot and reuse a freed one first,
    // so the processor's slot is the driver's vqid - 1.
    void MapComputeQueue(u32 vqid, u64 ring_base, u64 read_pointer, u32 ring_size_dw,
                         u32 pipe) override {
        // Both sides number queues on their own, so the result is compared with the driver's
        // number. If the driver expects 3, the processor has to answer 3, which is slot 2; with a
        // mismatch, later submissions would go to a different queue than the game meant.
        const u32 mapped = liverpool.MapAscQueue(ring_base, read_pointer, ring_size_dw, pipe);
        ASSERT_MSG(mapped == vqid, "compute queue {} mapped as {} by the command processor", vqid,
                   mapped);
    }
    // Frees slot vqid - 1, so vqid must be at least 1. Unmapping a queue that is not mapped
    // changes nothing.
    void UnmapComputeQueue(u32 vqid) override {
        // Held across the test, the erase and the count, so that others who take asc_mutex never
        // see a freed slot with the old count.
        std::scoped_lock lock{liverpool.asc_mutex};
        if (liverpool.asc_queues.IsOccupied(vqid - 1)) {
            liverpool.asc_queues.Erase(vqid - 1);
            // Lowered only together with an erase; a repeated unmap would otherwise make the count
            // drift away from the occupied slots.
            --liverpool.asc_queue_count;
        }
    }
    void SubmitDone() override { liverpool.SubmitDone(); }
    // Idle normally takes two things: no pending submission, and the processor's own idle flag. An
    // empty queue alone does not show that the last work taken from it has finished.
    bool IsGpuIdle() override {
        // TARVEX_WORK_RETIRED=0: no queued work alone counts as idle.
        static const bool use_retired = [] {
            // Looked up once, on the first call, so later changes to the environment have no
            // effect. Only the first character counts: unset or "1" keeps the idle flag in the
            // test, "0" drops it.
            const char* value = std::getenv("TARVEX_WORK_RETIRED");
            return value == nullptr || value[0] != '0';
        }();
        // With use_retired false the second half is true at once and gpu_idle is not read.
        return liverpool.pending_submissions.load() == 0 &&
               (!use_retired || liverpool.gpu_idle.load());
    }
    // The number of the newest submission, to be compared with RetiredGeneration.
    u64 SubmittedGeneration() override {
        // The counter is atomic, yet the lock is taken as well: the read then waits for any thread
        // that holds submit_mutex, and so does not fall in the middle of its work.
        std::scoped_lock lock{liverpool.submit_mutex};
        return liverpool.submission_counter.load();
    }
    // Read on the worker, in its idle signal, right after it stored the value.
    u64 RetiredGeneration() override { return liverpool.idle_submission_counter; }

    // Held by value, so it lives exactly as long as the LiverpoolProcessor. Video output and the
    // ring-size code receive its address, which makes the withdrawals in StopProcessor necessary.
    AmdGpu::Liverpool liverpool;
};

// Owns the processor. It is empty until CreateProcessor has run and again after StopProcessor.
std::unique_ptr<LiverpoolProcessor> g_processor;

// Tears down in the reverse sense of CreateProcessor: first the ways in, then the processor, then
// the renderer. It also runs when there is no processor yet, since CreateProcessor begins with it;
// resetting an empty unique_ptr does nothing.
void StopProcessor() {
    // Comes first, so that video output drops the owner pointer while the Liverpool behind it
    // still exists. A weak function that was not linked has a null address, hence the test.
    if (VideoOut::SetCommandQueue != nullptr) {
        VideoOut::SetCommandQueue(nullptr, nullptr);
    }
    // The driver's pointers and the interrupt sink are cleared before the object goes; after the
    // reset below they would refer to a destroyed processor.
    SetCommandProcessor(nullptr);
    SetGsRingTarget(nullptr);
    AmdGpu::Liverpool::SetInterruptSink({});
    g_processor.reset();
    // The rasterizer goes once the command processor has stopped.
    if (Vulkan::DetachRendererCore != nullptr) {
        Vulkan::DetachRendererCore();
    }
}

// Adapts video output's entry to the type SetBufferLabelSource takes. The local u64 is needed
// because u64 and uintptr_t can be different types of the same size, whose pointers do not
// convert. It calls the weak entry without a test, so RegisterLib installs it only when that entry
// is linked.
s32 LabelArray(s32 handle, uintptr_t* label_array) {
    // Starts at 0, so the caller gets a null address rather than an undefined one if the call
    // fails without writing.
    u64 address = 0;
    const s32 result = VideoOut::sceVideoOutGetBufferLabelAddress(handle, &address);
    *label_array = static_cast<uintptr_t>(address);
    // Passed on as it came, so the caller has to compare with 16 and not with 0.
    return result;
}

// The display buffers' labels live in video output's memory, not the
// guest's, yet flips and waits write and read them through the GPU.
bool InVideoOutLabels(u64 address, u64 size) {
    // Labels are looked up for port 1 alone, and the range covers 16 labels of 8 bytes, 128 bytes
    // in all.
    constexpr s32 OnlyPort = 1;
    constexpr u64 LabelBytes = 16 * 8;
    u64 labels = 0;
    // Without video output, or while port 1 yields no label address, no address counts as a label.
    // The null test must stay on the left, because the right side makes the call.
    if (VideoOut::sceVideoOutGetBufferLabelAddress == nullptr ||
        VideoOut::sceVideoOutGetBufferLabelAddress(OnlyPort, &labels) != 16) {
        return false;
    }
    // Written with subtractions so that no sum can wrap around. With labels at 0x1000, address
    // 0x1078 and size 8 give 120 <= 120 and pass; size 16 gives 120 <= 112 and fails. The two
    // tests on the left keep both subtractions from going below zero.
    return address >= labels && size <= LabelBytes && address - labels <= LabelBytes - size;
}

// The submit entry fits the table directly, but the label entry is declared with GUEST_ABI, so a
// lambda with the ordinary calling convention wraps it. The object is static because SetFlipTarget
// keeps only its address.
const FlipTarget VideoOutFlips{VideoOut::sceVideoOutSubmitEopFlip, [](s32 handle, u64* labels) {
                                   return VideoOut::sceVideoOutGetBufferLabelAddress(handle,
                                                                                     labels);
                               }};

// Accepts a range that is mapped for the GPU or lies within the display labels. Without the second
// half, the busy-label write that PatchFlipRequest puts into the game's buffer would be turned
// down, as its target is outside the guest's mappings. The mapping is asked first, so the label
// lookup runs only when that fails.
bool InGpuWritableMemory(u64 address, u64 size) {
    return Core::MemoryManager::Instance()->IsValidGpuMapping(address, size) ||
           InVideoOutLabels(address, size);
}

// Returns the outcome of TryWriteBacking, which lets the fence code tell an address written
// through the backing view from one that was not.
bool WriteBacking(u64 address, const void* data, u64 size) {
    return Core::MemoryManager::Instance()->TryWriteBacking(reinterpret_cast<void*>(address), data,
                                                            size);
}

// The CommandPoster given to video output. The owner must be the Liverpool itself, not the
// LiverpoolProcessor around it, because the cast from void* brings back whatever type is named
// without checking. The command is moved along, so ownership of it passes to SendCommand.
void PostCommand(void* owner, Common::UniqueFunction<void> command) {
    static_cast<AmdGpu::Liverpool*>(owner)->SendCommand<false>(std::move(command));
}

// The command processor's seams to the runtime: fences through the backing
// view (labels, which have none, stored directly), the program lookup's
// readable check from the mapping tables, the kernel's counter for
// GPU clock stamps, the disabled-optimisations mask, and the copy pool's
// guest reads through the backing view.
void InstallRuntimeSeams() {
    // All of these are plain functions that belong to no particular processor. StopProcessor
    // therefore leaves them installed, and a second CreateProcessor simply sets the same ones
    // again.
    AmdGpu::SetBackingWriter(WriteBacking);
    // Fences get the same range check that CreateProcessor gives the processor as
    // guest_memory_check, so the two agree on which addresses may be written.
    AmdGpu::SetFenceRangeCheck(InGpuWritableMemory);
    AmdGpu::SetGuestReadableCheck(Core::IsReadableGuestRange);
    AmdGpu::SetTscSource(Kernel::sceKernelReadTsc, Kernel::sceKernelGetTscFrequency);
    // The mask is handed on in two steps: PortCopy reads it from Core, and AmdGpu is given
    // PortCopy's function rather than Core's.
    PortCopy::SetDisabledOptimizationsReader(Core::DisabledOptimizations);
    AmdGpu::SetDisabledOptimizationsReader(PortCopy::DisabledOptimizations);
    PortCopy::SetGuestReader(Core::ReadBacking);
}

// Replaces the processor. Checks, interrupt sink and renderer are set up first and the pointers
// are published at the end, so that no submission arrives at a half-wired processor.
void CreateProcessor() {
    // Stops the old one before the new one is built, so two never exist side by side and nothing
    // keeps a pointer to the old one.
    StopProcessor();
    g_processor = std::make_unique<LiverpoolProcessor>();
    AmdGpu::Liverpool& liverpool = g_processor->liverpool;
    // Set per processor, unlike the functions of InstallRuntimeSeams, so each new Liverpool needs
    // it again.
    liverpool.guest_memory_check = InGpuWritableMemory;
    InstallRuntimeSeams();
    // Read once per process and off by default; registering again keeps the first answer.
    static const bool copy_buffers = EmulatorSettingsImpl::Flag("TARVEX_COPY_GPU_BUFFERS", false);
    if (copy_buffers) {
        // Done here, before the processor is published, so the space is reserved before the first
        // submission can need it.
        liverpool.ReserveCopyBufferSpace();
    }
    // The lambda captures the controller and not the processor, so the sink itself holds no
    // pointer that a teardown could leave dangling.
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    AmdGpu::Liverpool::SetInterruptSink([irq](AmdGpu::InterruptId id) {
        // The two InterruptId enums are separate types that are converted by number through u32,
        // so their values have to stay equal. A value changed on one side only would signal a
        // different interrupt.
        irq->Signal(static_cast<Platform::InterruptId>(static_cast<u32>(id)));
    });
    // Attached before the processor is published, so that the first draws already find a
    // rasterizer. When the renderer is not linked, the processor is used without one.
    if (Vulkan::AttachRendererCore != nullptr) {
        Vulkan::AttachRendererCore(liverpool);
    }
    // From here on the driver's entries can reach the processor.
    SetCommandProcessor(g_processor.get());
    SetGsRingTarget(&liverpool);
    // Flips from the game's threads are prepared on the command processor.
    if (VideoOut::SetCommandQueue != nullptr) {
        // The owner given here is what PostCommand receives and casts back, so the pointer must be
        // a Liverpool.
        VideoOut::SetCommandQueue(PostCommand, &liverpool);
    }
}

} // namespace

// The answer is in hertz: 911 MHz in neo mode and 800 MHz otherwise. The mode is looked up on each
// call rather than stored.
u32 GUEST_ABI sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(LogClass, "called");
    return CurrentConsoleMode().neo ? 911000000u : 800000000u;
}

// A fixed address, 31.75 GiB into the address space. Nothing is allocated or mapped for it in this
// function.
u64 GUEST_ABI sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(LogClass, "called");
    return 0x7F0000000ull;
}

// Logical and physical compute units are treated as the same, so the mask comes back unchanged;
// the first argument is ignored.
s32 GUEST_ABI sceGnmLogicalCuMaskToPhysicalCuMask(u64, s32 logical_cu_mask) {
    LOG_INFO(LogClass, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

// Checks the buffer as a caller would expect, then leaves an empty report in it. The intervals,
// the number of reports and the reset flag are logged and otherwise unused.
s32 GUEST_ABI sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes, u8 intervals,
                                        u8 num_reports, u32 force_reset) {
    LOG_DEBUG(LogClass,
              "(STUBBED) output_buffer = {}, size_in_bytes = {:#x}, intervals = {}, num_reports = "
              "{}, force_reset = {}",
              output_buffer, size_in_bytes, intervals, num_reports, force_reset);
    const auto address = reinterpret_cast<uintptr_t>(output_buffer);
    // The address must be a multiple of 64 and below 2^40. Null needs a test of its own, since 0
    // is also a multiple of 64.
    if (address == 0 || address % 64 != 0 || address >= (1ull << 40)) {
        return static_cast<s32>(0x80000001);
    }
    // Accepts 0x40 bytes plus a whole number of 0x800-byte blocks, at least two. So 0x1040 and
    // 0x1840 pass, while 0x840 is too small and 0x1800 leaves the remainder 0. This error differs
    // from the address error, so a caller can tell which argument was refused.
    if (size_in_bytes < 0x1040 || size_in_bytes % 0x800 != 0x40) {
        return static_cast<s32>(0x80000002);
    }
    // Comes after both checks, because it writes the full size the game gave. It must also precede
    // the copy below, which would otherwise be wiped.
    std::memset(output_buffer, 0, size_in_bytes);
    const u32 header = 0x40;
    // The first four bytes become 0x40 and the rest of the buffer stays zero. The memcpy writes
    // the value without accessing the untyped buffer through a u32 pointer.
    std::memcpy(output_buffer, &header, sizeof(header));
    return 0;
}

// Adds the entries in two passes over the same tables, followed by the additional registrations.
// The order affects only the sequence of the AddSymbol calls, not which functions are registered.
void RegisterSymbols(Core::Loader::SymbolsResolver* sym) {
    // Filled on the first call and kept, as the functions' addresses do not change while the
    // program runs.
    static const auto stub_addresses = StubAddresses(std::make_index_sequence<std::size(Stubs)>{});
    // Turns the empty library of a row into the main library's name.
    const auto library = [](const char* name) { return *name != '\0' ? name : MainLibrary; };
    const std::vector<FunctionEntry> working = WorkingEntries();
    // The main library first, then the others, then the second registrations.
    for (const bool main : {true, false}) {
        for (const FunctionEntry& e : working) {
            // True for a row without a library in the first pass and for a row with one in the
            // second, so each row is added exactly once by this loop. The Compat entries, for
            // example, wait for the second pass.
            if ((*e.library == '\0') == main) {
                Add(*sym, e.nid, library(e.library), e.address);
            }
        }
        // Keeps the event entries to a single registration, between the working entries and the
        // stubs of the main library. They do not go through sym but through the table that
        // AddFunctions fills.
        if (main) {
            RegisterEqEventFunctions();
        }
        for (std::size_t i = 0; i < std::size(Stubs); ++i) {
            // The same selection as for the working entries. A row such as sceGnmDebugReset, which
            // names its own library, is skipped in the first pass and added in the second.
            if ((*Stubs[i].library == '\0') == main) {
                Add(*sym, Stubs[i].nid, library(Stubs[i].library), stub_addresses[i]);
            }
        }
    }
    // The same function and nid as in WorkingEntries, filed under a library of its own as well, so
    // a game importing from either one finds it.
    Add(*sym, "Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency",
        FunctionAddress(sceGnmGetGpuCoreClockFrequency));
    for (std::size_t i = 0; i < std::size(Stubs); ++i) {
        // An additional name, not a replacement: the row was already added by the passes above,
        // and both registrations lead to the same function. Two rows use this, both with
        // libSceGnmWaitFreeSubmit.
        if (*Stubs[i].also != '\0') {
            Add(*sym, Stubs[i].nid, Stubs[i].also, stub_addresses[i]);
        }
    }
}

// Null before registration and after the stop at exit. The pointer is borrowed: registering again
// destroys the object behind it, so callers should ask anew rather than keep it.
AmdGpu::Liverpool* RegisteredLiverpool() {
    return g_processor ? &g_processor->liverpool : nullptr;
}

// Starts the driver and then makes it visible. It may run more than once in a process: the
// processor is replaced, while the exit handler is installed a single time.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // There is no presenter to create yet; say what does start.
    LOG_INFO(LogClass, "Initializing the command processor; no presenter is available yet");
    CreateProcessor();
    // The driver's statics outlive the worker: it stops at exit first.
    static const bool stop_at_exit = [] {
        // Exit handlers and the destructors of statics run in reverse order of registration.
        // Because this comes after CreateProcessor, statics that were complete by then still exist
        // when the processor is stopped. g_processor is then already empty when its own destructor
        // runs.
        std::atexit(StopProcessor);
        return true;
    }();
    (void)stop_at_exit;
    s32 sdk_version = 0;
    // If the kernel cannot tell the version, 0 is stored rather than whatever the failed call may
    // have left in the variable.
    SetSdkVersion(Kernel::sceKernelGetCompiledSdkVersion(&sdk_version) == 0
                      ? static_cast<u32>(sdk_version)
                      : 0);
    if (VideoOut::sceVideoOutSubmitEopFlip != nullptr &&
        VideoOut::sceVideoOutGetBufferLabelAddress != nullptr) {
        // Both entries are required, since a flip needs the submission and the label address.
        // Otherwise this step is skipped and the flip target is left as it was, at first the one
        // that refuses flips.
        SetFlipTarget(&VideoOutFlips);
        SetBufferLabelSource(LabelArray);
    }
    // Tried, so that registering again in one process keeps the first.
    Common::Singleton<Platform::IrqController>::Instance()->TryRegister(
        Platform::InterruptId::GpuIdle, ResetSubmissionLock, nullptr);
    // Last, so that by the time the game can look up an entry, the processor, the SDK version and
    // the flip target are in place.
    RegisterSymbols(sym);
}

} // namespace Libraries::GnmDriver
