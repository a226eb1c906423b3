#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Corvane/Core/YWarning.h"
#include "Corvane/Object/IContainer.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace Zyn
{
namespace IO
{
class YCommand;
class YSession;
} // namespace IO
} // namespace Zyn

class YObject;
class YObjectInfo;

// The base of every backup object of a job's tree: a container of child
// objects with an identity (object id "o<n>", name, display name, job path),
// a kind (its object info), selection and the job's begin hooks, and its
// pending warnings. Objects are made by the class factory only and owned by
// shared pointers (their parent's child list, the job's root and object map).
class YObjectBase : public IContainer, public Zyn::Foundation::ISharedFromThis<YObject>
{
public:
    // Takes the parent's job (none for a root) and the info's name.
    YObjectBase(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YObjectBase() override;

    // Selects path below this object under the object's mutex: a path with
    // components finds or makes the child its first component names and
    // passes it the rest (58 "Invalid selection of <path> within object
    // <this path>" when no child kind fits); the empty path makes every child
    // kind exist and selects each child with the empty path.
    void SetSelection(const Backup::YJobPath& path) override;

    boost::shared_ptr<YObjectInfo> GetObjectInfo() const { return m_objectInfo; }
    YObjectBase* GetParentObject() const { return m_parentObject; }
    // The components from the top-level object down to this one (the root
    // container's own component is left out).
    virtual Backup::YJobPath GetPath() const;
    virtual void SetObjectId(const Zyn::YString& objectId);
    Zyn::YString GetObjectId() const { return m_objectId; }
    virtual unsigned int GetRestoreOrder() const;
    virtual unsigned int GetClassId() const;
    virtual unsigned char GetSubClassId() const;
    virtual unsigned long long GetDefaultSize() const;
    virtual unsigned int GetObjectInfoFlags() const;
    virtual void SetName(const Zyn::YString& name);
    Zyn::YString GetName() const { return m_name; }
    // The display name, or the name when the display name is empty.
    virtual Zyn::YString GetDisplayName() const;
    virtual void SetDisplayName(const Zyn::YString& displayName);
    // The job id ("<NoOwningJob>" without a job), ": " and the object id.
    virtual Zyn::YString GetLogPrefix() const;
    // Job id ("<NULL>"), ": ", object id, ": ", the label ("ROOT" for a root,
    // else the display name; "ObjectNameUnset" when empty) and " (name)" when
    // the name differs from the label.
    Zyn::YString GetLogDisplayName() const;
    // True unless the class id is 1814 and the object has no child.
    virtual bool IsVisibleToUser() const;
    // The object and stream commands that a job forwards. The base answers
    // none: 182 "Invalid Command: <method>".
    virtual void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // Stops the object's running work; the base has none.
    virtual void Cancel();
    // Makes every child kind of the object's info exist.
    virtual void EnsureAllChildrenAreInstantiated();
    // The child that component names, found or made; an empty pointer when
    // no child kind of the info fits it.
    virtual boost::shared_ptr<YObject>
    FindOrInstantiateChildObject(const Backup::YJobPath::Component& component);
    // Name, display name, class id and subclass id.
    virtual Backup::YJobPath::Component GetJobPathComponent() const;
    // The jobs' begin hooks, run on every object of the tree, parents first.
    // ListingBegin logs the object's selections (SELECTIONS); the others do
    // nothing in the base.
    virtual void ListingBegin();
    virtual void BackupBegin();
    virtual void RestoreBegin();
    // A description of the object for state dumps; ends with a line feed.
    virtual Zyn::YString LogDumpString() const;

    // Records a warning about this object (the warning's count check may
    // raise; nothing is recorded then) and logs it (CRITICAL).
    void AddWarning(YWarning::Code code, std::vector<Zyn::YString> params);
    // The recorded warnings, forgotten here. Both drain one list.
    virtual std::vector<YWarning> GetAndClearBackupWarnings();
    virtual std::vector<YWarning> GetAndClearRestoreWarnings();

protected:
    std::vector<YWarning> GetAndClearWarningsInternal();

    YObjectBase* m_parentObject;
    boost::shared_ptr<YObjectInfo> m_objectInfo;
    Zyn::YString m_name;
    Zyn::YString m_displayName;
    Zyn::YString m_objectId;
    Backup::File::YSelectionManager m_selectionManager;
    Zyn::Thread::YMutex m_mutex;
    std::vector<YWarning> m_warnings;
};

namespace Zyn
{
namespace Log
{
// " " and the object's log prefix (job id, ": ", object id).
template <>
YString GetLogPostfix<YObjectBase>(const YObjectBase& object);
} // namespace Log
} // namespace Zyn
