#pragma once

// Volume sources for the move tests: one whose volumes and free space the
// test sets, and one that shows only the system's mounts below a directory
// of the test, so that real file systems can be used without the machine's
// own volumes taking part.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "Zyn/Thread/YMutex.h"
#include "zovIzizod/Volume/IVolumeSource.h"
#include "zovIzizod/Volume/Unix/Linux/YMountTableSource.h"

namespace DatabaseTest
{
// Volumes mounted on real directories of the test, with the free space the
// test says. A path belongs to the mount whose point is its longest prefix.
class ControlledVolumeSource : public Backup::Volume::IVolumeSource
{
public:
    void Add(const std::string& mountPoint, unsigned long long device, unsigned long long freeBytes)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        Backup::Volume::MountRecord mount;
        mount.mountPoint = mountPoint;
        mount.root = "/";
        mount.fileSystemType = "ext4";
        mount.source = "/dev/test" + std::to_string(device);
        mount.device = device;
        m_mounts.push_back(mount);
        m_free[mountPoint] = freeBytes;
    }
    void SetFree(const std::string& mountPoint, unsigned long long freeBytes)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        m_free[mountPoint] = freeBytes;
    }

    std::vector<Backup::Volume::MountRecord> ReadMounts() override
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        return m_mounts;
    }
    bool ReadSpace(const Zyn::YString& mountPoint, Backup::Volume::SpaceRecord& space) override
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        const auto found = m_free.find(mountPoint);
        if (found == m_free.end())
            return false;
        space.freeBytes = found->second;
        space.totalBytes = found->second * 2;
        space.readOnly = false;
        return true;
    }
    bool Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                unsigned long long& device) override
    {
        struct stat status;
        if (::lstat(path.AsUnixPath().c_str(), &status) != 0)
            return false;
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        const Zyn::YString& text = path.AsUnixPath();
        const Backup::Volume::MountRecord* best = nullptr;
        for (const Backup::Volume::MountRecord& mount : m_mounts)
        {
            const Zyn::YString& point = mount.mountPoint;
            const bool under =
                text == point || (text.compare(0, point.size(), point) == 0 &&
                                  text.size() > point.size() && text[point.size()] == '/');
            if (under && (best == nullptr || point.size() > best->mountPoint.size()))
                best = &mount;
        }
        if (best == nullptr)
            return false;
        resolved = text;
        device = best->device;
        return true;
    }

private:
    Zyn::Thread::YMutex m_mutex;
    std::vector<Backup::Volume::MountRecord> m_mounts;
    std::map<Zyn::YString, unsigned long long> m_free;
};

// The system's mount table, showing only the mounts at or below prefix.
class MountsBelowSource : public Backup::Volume::IVolumeSource
{
public:
    explicit MountsBelowSource(std::string prefix)
        : m_prefix(std::move(prefix))
    {
    }
    std::vector<Backup::Volume::MountRecord> ReadMounts() override
    {
        std::vector<Backup::Volume::MountRecord> shown;
        for (const Backup::Volume::MountRecord& mount : m_system.ReadMounts())
        {
            if (mount.mountPoint.compare(0, m_prefix.size(), m_prefix) == 0)
                shown.push_back(mount);
        }
        return shown;
    }
    bool ReadSpace(const Zyn::YString& mountPoint, Backup::Volume::SpaceRecord& space) override
    {
        return m_system.ReadSpace(mountPoint, space);
    }
    bool Locate(const Zyn::File::YPath& path, Zyn::YString& resolved,
                unsigned long long& device) override
    {
        return m_system.Locate(path, resolved, device);
    }

private:
    std::string m_prefix;
    Backup::Volume::YMountTableSource m_system;
};
} // namespace DatabaseTest
