#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
#include <filesystem>
#include <string>

namespace TestSupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of name inside the folder.
    std::string File(const std::string& name) const { return path_.string() + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

private:
    std::filesystem::path path_;
};

} // namespace TestSupport
