#pragma once
// A pipeline test's own cache and shader folders, with shader builds done at
// once instead of in the background; the build switch is put back when the
// test leaves.
#include <filesystem>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "port/port_settings.h"
#include "tests/support/temp_dir.h"

namespace TestSupport {

class BlockingCacheEnv {
public:
    void Enter(const char* game) {
        auto* info = Common::Singleton<Common::ElfInfo>::Instance();
        if (!info->IsFilled()) {
            info->Fill("", game, 0, 0);
        }
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root.path());
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, root.path());
        async_before = PortSettings::Get()->async_shaders.load();
        PortSettings::Get()->async_shaders = false;
        entered = true;
    }
    void Leave() {
        if (entered) {
            PortSettings::Get()->async_shaders = async_before;
            entered = false;
        }
    }
    const std::filesystem::path& Root() const { return root.path(); }

private:
    TempDir root;
    bool async_before = true;
    bool entered = false;
};

} // namespace TestSupport
