/*
 * Keeps facts about the running title, which Fill sets together; each getter asserts that Fill has
 * run, so reading too early ends the process.
 */
#include "common/elf_info.h"

#include "common/assert.h"

namespace Common {

std::string_view ElfInfo::Title() const {
    ASSERT(filled);
    return title;
}

std::string_view ElfInfo::GameSerial() {
    const ElfInfo* info = Singleton<ElfInfo>::Instance();
    ASSERT(info->filled);
    return info->game_serial;
}

std::string_view ElfInfo::AppVer() const {
    ASSERT(filled);
    return app_ver;
}

u32 ElfInfo::GetPSFAttributes() const {
    ASSERT(filled);
    return psf_attributes;
}

u32 ElfInfo::SdkVersion() const {
    ASSERT(filled);
    return sdk_ver;
}

void ElfInfo::Fill(std::string_view serial, std::string_view title_, u32 sdk_version,
                   u32 psf_attributes_) {
    // An empty serial is stored as UNKNOWN, so GameSerial never returns an empty name once filled.
    game_serial = serial.empty() ? std::string{"UNKNOWN"} : std::string{serial};
    title = title_;
    app_ver.clear();
    sdk_ver = sdk_version;
    psf_attributes = psf_attributes_;
    filled = true;
}

} // namespace Common
