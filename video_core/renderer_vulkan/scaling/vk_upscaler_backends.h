#pragma once
// What the temporal upscaler hands to its external back ends, FSR 4 and
// DLSS, and how it calls them. The records are laid out as the back ends
// take them; the calls go through these interfaces so that the upscaler
// does not depend on whether a back end is built.

#include <memory>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscalers/vk_dlss.h"
#include "video_core/renderer_vulkan/upscalers/vk_fsr4.h"

namespace Vulkan::Upscale {

// ---- FSR 4 ----

// The records are the FSR 4 front's own.
using Fsr4Image = Vulkan::Fsr4Upscaler::Image;
using Fsr4Frame = Vulkan::Fsr4Upscaler::Frame;

class Fsr4Front {
public:
    virtual ~Fsr4Front() = default;
    // Records the upscale into frame.command_buffer; false when it failed.
    virtual bool Record(const Fsr4Frame& frame) = 0;
    // The latest failure text, null after a success.
    virtual const char* Problem() const = 0;
    // A failure that will not go away on this device.
    virtual bool Fatal() const = 0;
};

// The front of the build, over the instance and the scheduler it records on.
std::unique_ptr<Fsr4Front> MakeFsr4Front(const Instance& instance, Scheduler& scheduler);

// ---- DLSS ----

// The records are the DLSS back end's own.
using DlssResource = Vulkan::Dlss::Resource;
using DlssFeatureDesc = Vulkan::Dlss::FeatureDesc;
using DlssFrame = Vulkan::Dlss::Frame;

class DlssBackend {
public:
    virtual ~DlssBackend() = default;
    virtual bool Available() const = 0;
    virtual std::string Problem() const = 0;
    // The quality index of an output-over-render scale.
    virtual int QualityForScale(float scale) const = 0;
    virtual bool HasFeature(const DlssFeatureDesc& desc) const = 0;
    virtual bool CreateFeature(vk::CommandBuffer cmd, const DlssFeatureDesc& desc) = 0;
    virtual void ReleaseFeature() = 0;
    virtual bool Evaluate(vk::CommandBuffer cmd, const DlssFrame& frame) = 0;
};

// The DLSS back end of the process (the loaded bridge), or null when none
// is loaded. The one place the DLSS loader is connected to the upscaler.
DlssBackend* ProcessDlss();

// ---- Shared rules ----

enum class Backend { Fsr3, Fsr4, Dlss };

// The sign the back end's jitter is multiplied by: bit 26 of the disabled
// optimisations flips FSR 3.1 and DLSS; FSR 4 is flipped when exactly one of
// bit 26 and its own invert setting is set.
float JitterSign(Backend backend, bool invert_bit, bool fsr4_invert);

// A problem text as the menu shows it: each distinct text is copied once
// and kept, unchanged, for the life of the process, so a reader on another
// thread never sees it rewritten. Null stays null.
const char* PublishedNotice(const char* problem);

} // namespace Vulkan::Upscale
