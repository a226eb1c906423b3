#pragma once

// Shared pieces of libPellick's tests: an agent installer whose package root
// (path id 3) is a test directory, running rules once, small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Pellick/Unix/Linux/YPellick.h"
#include "Zyn/File/PathMap.h"
#include "ZynTest/ExpectYError.h"

namespace PellickTest
{

inline void SetPackageRoot(const std::string& root)
{
    Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(root)));
}

// Sets path id 3 before the engine's constructor reads it.
struct PackageRoot
{
    explicit PackageRoot(const std::string& root) { SetPackageRoot(root); }
};

// The agent installer with the rules given as "type=text" loaded directly.
class YTestPellick : private PackageRoot, public Pellick::YPellick
{
public:
    explicit YTestPellick(const std::string& packageRoot = "/opt/pellick-test-package")
        : PackageRoot(packageRoot)
    {
    }
    void Add(const std::string& rule)
    {
        const size_t equals = rule.find('=');
        LoadRule(rule.substr(0, equals), rule.substr(equals + 1));
    }
    // Runs the loaded rules once on the install thread and waits for the end.
    ZynTest::CaughtError Run()
    {
        YInstaller::DoInstall(Zyn::Install::MODE_INSTALL, {});
        return ZynTest::CatchYError([&] { GetInstallerThread().Join(); });
    }
    Zyn::Util::YMacroManager& Macros() { return m_macros; }
    bool Installed() const { return m_productInstalled; }
    const Zyn::File::YPath& InstalledPath() const { return m_installedPath; }
    const Zyn::YString& InstalledVersion() const { return m_installedVersion; }
    unsigned int InstalledBuild() const { return m_installedBuildNumber; }
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

inline bool IsDirectory(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

inline std::string LinkTarget(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

} // namespace PellickTest
