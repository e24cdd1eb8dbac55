// Native libraries beside the executable: the folder comes from the running
// executable, and only absolute paths are opened.
#include <dlfcn.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "host/library.h"

namespace {

TEST(HostLibrary, ExecutableFolderIsTheTestBinarysFolder) {
    EXPECT_EQ(Host::ExecutableFolder(), std::filesystem::canonical(TARVEX_TEST_BINARY_FOLDER));
}

TEST(HostLibrary, OnlyAbsolutePathsAreOpened) {
    // The C maths library, found through the library search path by dlopen.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&std::cos)), &info),
              0);
    const std::filesystem::path absolute = info.dli_fname;
    ASSERT_TRUE(absolute.is_absolute()) << absolute;
    const std::string bare = absolute.filename().string();
    ASSERT_NE(dlopen(bare.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << bare;

    EXPECT_EQ(Host::OpenLibrary(bare), nullptr);
    EXPECT_EQ(Host::OpenLibrary(std::filesystem::path{"."} / bare), nullptr);
    void* library = Host::OpenLibrary(absolute);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(Host::LibrarySymbol(library, "cos"), nullptr);
    EXPECT_EQ(Host::LibrarySymbol(library, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(Host::LibrarySymbol(nullptr, "cos"), nullptr);
    EXPECT_EQ(Host::OpenLibrary("/nonexistent/port_dlss.dll"), nullptr);
}

} // namespace
