// The fake bridge library (built as port_dlss.dll).
#include "tests/video_core/renderer_vulkan/upscalers/dlss/fake_dlss_bridge.h"

#include <cstdio>
#include <cstring>

namespace {

// Plays the DLSS bridge without any upscaling: the functions in its table count their calls, keep
// arguments for inspection and return results the test has chosen. All of that lives in this one
// global, which a test reaches through FakeDlssBridgeState and the caller uses indirectly through
// the table from PortDlssGetApi. Results and lists must be set before the call that reads them.
FakeDlssBridge state;
PortDlssApi table;

PortDlssBool Configure(const wchar_t* executable_folder, const wchar_t* data_folder,
                       PortDlssLog log) {
    ++state.configure_calls;
    state.executable_folder = executable_folder;
    state.data_folder = data_folder;
    state.log = log;
    return state.configure_result;
}

// The list is lent, not copied: it points into the state, so the test must not resize it while the
// caller still reads it. Count and list are filled in even when the chosen result is a failure.
PortDlssBool InstanceExtensions(uint32_t* count, const VkExtensionProperties** list) {
    *count = uint32_t(state.instance_list.size());
    *list = state.instance_list.data();
    return state.instance_result;
}

PortDlssBool DeviceExtensions(VkInstance, VkPhysicalDevice, uint32_t* count,
                              const VkExtensionProperties** list) {
    *count = uint32_t(state.device_list.size());
    *list = state.device_list.data();
    return state.device_result;
}

PortDlssBool Initialize(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                        PFN_vkGetInstanceProcAddr get_instance_proc,
                        PFN_vkGetDeviceProcAddr get_device_proc) {
    ++state.initialize_calls;
    state.instance = instance;
    state.physical_device = physical_device;
    state.device = device;
    state.get_instance_proc = get_instance_proc;
    state.get_device_proc = get_device_proc;
    return state.initialize_result;
}

PortDlssBool CreateFeature(VkCommandBuffer cmd, const PortDlssFeatureParameters* params) {
    ++state.create_calls;
    state.cmd = cmd;
    // The length comes from the recording buffer, so params must point to at least that many
    // bytes.
    std::memcpy(state.feature_bytes.data(), params, state.feature_bytes.size());
    return state.create_result;
}

PortDlssBool Evaluate(VkCommandBuffer cmd, const PortDlssEvaluationParameters* params) {
    ++state.evaluate_calls;
    state.cmd = cmd;
    std::memcpy(state.evaluation_bytes.data(), params, state.evaluation_bytes.size());
    return state.evaluate_result;
}

void ReleaseFeature() {
    ++state.release_calls;
}

void Shutdown() {
    ++state.shutdown_calls;
    // Seen by the test that lets the process end.
    std::fprintf(stderr, "fake DLSS bridge: shut down\n");
}

} // namespace

extern "C" __attribute__((visibility("default"))) FakeDlssBridge* FakeDlssBridgeState() {
    return &state;
}

extern "C" __attribute__((visibility("default"))) const PortDlssApi* PortDlssGetApi() {
    if (state.null_table) {
        return nullptr;
    }
    // Refilled on every call, so version and without_evaluate act as they stand at that moment.
    // The table is static because the caller keeps the pointer after the return; a later call
    // rewrites it in place.
    table = {state.version,
             &Configure,
             &InstanceExtensions,
             &DeviceExtensions,
             &Initialize,
             &CreateFeature,
             state.without_evaluate ? nullptr : &Evaluate,
             &ReleaseFeature,
             &Shutdown};
    return &table;
}
