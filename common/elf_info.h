#pragma once
// What the GPU side knows of the running game. One process-wide record,
// filled once at GPU start-up.
#include <string>
#include <string_view>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

class ElfInfo {
public:
    // Each accessor is a fatal assertion before the record is filled.
    std::string_view Title() const;
    // The serial of the process-wide record.
    static std::string_view GameSerial();
    std::string_view AppVer() const;
    u32 GetPSFAttributes() const;
    u32 SdkVersion() const;

    // Called once by the start-up of the GPU side.
    void Fill(std::string_view serial, std::string_view title, u32 sdk_version, u32 psf_attributes);

    bool IsFilled() const { return filled; }

private:
    bool filled = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 sdk_ver = 0;
    u32 psf_attributes = 0;
};

} // namespace Common
