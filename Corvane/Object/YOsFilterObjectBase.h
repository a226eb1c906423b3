#pragma once

#include <memory>

#include "Corvane/Object/YObject.h"
#include "Zyn/File/YPath.h"

namespace Zyn
{
namespace Profile
{
class YProfile;
}
namespace Util
{
class YMacroManager;
}
} // namespace Zyn

// The object of the machine-wide exclusions ("Os Filters"): each entry of
// the section [Mac Corvane.Os Filters] in the system profile and then in
// "kvfilter.ini" of the configuration directory becomes one exclusion in the
// object's own selections, which the file-systems object takes over. Entry
// values may name the agent's directories as $pathDatabase$, $pathTemp$ and
// $pathLog$. The filters are read once, by the constructor; the object is
// never shown to the user.
class YOsFilterObjectBase : public YObject
{
public:
    // Reads the filters of both files. An unreadable "kvfilter.ini" is tried
    // again every 50 ms; after 10 seconds the constructor fails with
    // 103 "Timed out opening profile <path>".
    YOsFilterObjectBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YOsFilterObjectBase() override;

    // Adds one exclusion per key of the object's section in profile, in file
    // order: the value, macros expanded, split into its directory and its
    // last name, a case-sensitive glob on that name over the directory's
    // entries.
    void AddIniFilter(Zyn::Profile::YProfile& profile);

    bool IsVisibleToUser() const override;

private:
    std::unique_ptr<Zyn::Util::YMacroManager> m_macros;
};

class YOsFilterObject : public YOsFilterObjectBase
{
public:
    YOsFilterObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YOsFilterObject() override;
};
