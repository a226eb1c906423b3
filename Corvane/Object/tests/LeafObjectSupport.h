#pragma once

// A class factory with the file-systems and OS filter kinds below the root,
// as the agent registers them, for the tests of those objects and of the
// object documents and options.

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YJobListingBase.h"
#include "Corvane/Core/YJobRestoreBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Core/tests/JobTestSupport.h"
#include "Corvane/Object/YFsContainer.h"
#include "Corvane/Object/YOsFilterObjectBase.h"
#include "Corvane/Object/YRootContainer.h"

namespace LeafTest
{
constexpr unsigned int kFileSystemsClass = 1814;
constexpr unsigned short kFileSystemsSubClass = 7;
constexpr unsigned int kOsFiltersClass = 1815;
constexpr unsigned short kOsFiltersSubClass = 33;

// An object whose open flag a test can set.
class YPlainObject : public YObject
{
public:
    using YObject::YObject;
    void SetOpen(bool open) { m_isOpen = open; }
};

class YLeafClassFactory : public YClassFactory
{
public:
    // withOsFilters: register the OS filter kind too.
    explicit YLeafClassFactory(bool withOsFilters = true)
    {
        m_rootInfo->m_childInfos.push_back(
            MakeInfo("File Systems", kFileSystemsClass, kFileSystemsSubClass, "YFsContainer"));
        if (withOsFilters)
            m_rootInfo->m_childInfos.push_back(
                MakeInfo("Os Filters", kOsFiltersClass, kOsFiltersSubClass, "YOsFilterObject"));
        m_rootInfo->m_childInfos.push_back(MakeInfo("Plain", 1815, 60, "YPlainObject"));
    }

    boost::shared_ptr<YObject>
    InstantiateObject_Internal(YObjectBase* parent,
                               boost::shared_ptr<YObjectInfo> info) const override
    {
        if (info->m_className == "YFsContainer")
            return Own(new YFsContainer(parent, info));
        if (info->m_className == "YOsFilterObject")
            return Own(new YOsFilterObject(parent, info));
        if (info->m_className == "YPlainObject")
            return Own(new YPlainObject(parent, info));
        return YClassFactory::InstantiateObject_Internal(parent, info);
    }

private:
    static boost::shared_ptr<YObjectInfo> MakeInfo(const std::string& name, unsigned int classId,
                                                   unsigned short subClassId,
                                                   const std::string& className)
    {
        boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
        info->m_name = name;
        info->m_classId = classId;
        info->m_subClassId = static_cast<unsigned char>(subClassId);
        info->m_className = className;
        info->m_restoreOrder = 15000;
        return info;
    }
};

// A backup job that reports the snapshot type it was given.
class YModeBackupJob : public YJobBackup
{
public:
    YModeBackupJob(const YClassFactory& factory, YObjectLockManager& locks, SNAP_MODE mode)
        : YJobBackup(factory, locks, "c1", mode)
        , m_mode(mode)
    {
    }
    SNAP_MODE GetSnapshotType() const override { return m_mode; }

private:
    SNAP_MODE m_mode;
};

// The top-level object of the component's kind in the job's tree, made when
// missing.
template <typename T>
boost::shared_ptr<T> ObjectOf(YJobBase& job, const std::string& name, unsigned int classId,
                              unsigned short subClassId)
{
    if (!job.GetRootContainer())
        job.SetupRootContainer();
    const boost::shared_ptr<YObject> object = job.GetRootContainer()->FindOrInstantiateChildObject(
        Backup::YJobPath::Component(name, "", classId, subClassId));
    return boost::dynamic_pointer_cast<T>(object);
}

inline boost::shared_ptr<YFsContainer> FileSystemsOf(YJobBase& job)
{
    return ObjectOf<YFsContainer>(job, "File Systems", kFileSystemsClass, kFileSystemsSubClass);
}

inline boost::shared_ptr<YPlainObject> PlainOf(YJobBase& job)
{
    return ObjectOf<YPlainObject>(job, "Plain", 1815, 60);
}

// A job path below the file-systems object: one directory component per
// name, the last of class leafClass.
inline Backup::YJobPath FsPath(const std::vector<std::string>& names, unsigned int leafClass)
{
    Backup::YJobPath path;
    for (std::size_t i = 0; i < names.size(); ++i)
        path.AppendComponent(Backup::YJobPath::Component(
            names[i], "", i + 1 == names.size() ? leafClass : Backup::YJobPath::CLASS_DIRECTORY,
            0));
    return path;
}

// The descriptors' text forms, one per line.
inline std::string DescriptorLines(const std::vector<Backup::File::YSelectionPathDescriptor>& list)
{
    std::string text;
    for (const Backup::File::YSelectionPathDescriptor& descriptor : list)
        text += std::string(descriptor.ToString()) + "\n";
    return text;
}
} // namespace LeafTest
