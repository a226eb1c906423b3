#pragma once

#include <list>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Corvane/Core/YWarning.h"
#include "Corvane/Object/IContainer.h"
#include "Zyn/JSON/YObject.h"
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

class TiXmlDocument;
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

    // Documents and options
public:
    // The object document: kept in memory for the object's life, replaced by
    // an "object_doc" option before the object opens, built afresh at a
    // successful backup close. The property set is what
    // "object_properties_get" answers.
    //
    // Makes sure a document is stored (a fresh one when empty). Called by
    // the opens with m_mutex held.
    virtual void LoadObjectJson();
    // Adds "selectionsUsedForBackup" and the object's restore order and job
    // path to the stored document's "object" member (59 when it has none).
    virtual void PopulateObjectJson();
    // Replaces the stored document by {"version", "encoding", "object":
    // {"name": display name}}.
    virtual void InitializeObjectJson();
    // The document a legacy XML document describes (504 with the reason when
    // it lacks a part; the number conversion's 126 for a non-number).
    virtual Zyn::JSON::YObject ConvertObjectXmlToJson(TiXmlDocument* doc) const;
    // "object_options_set": "object_doc" (only while closed), "part_size_info"
    // (backup jobs) and "rename_paths" (restore jobs), under m_mutex.
    virtual void SetOptions(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                            boost::shared_ptr<Zyn::IO::YCommand>& reply);
    // A freshly built document; the stored one stays as it was, also when
    // building fails.
    Zyn::JSON::YObject GenerateObjectDoc();
    // Puts the document's compact text ("object_doc") and its SHA-1
    // ("object_doc_sha1") into the reply's result, once the text is proved
    // to parse back (58 otherwise).
    void SetReplyObjectDoc(boost::shared_ptr<Zyn::IO::YCommand>& reply,
                           const Zyn::JSON::YObject& doc);
    void IntegrityCheckObjectJson(const Zyn::JSON::YObject& doc, const Zyn::YString& text);
    // A copy of the stored document, taken under m_mutex.
    Zyn::JSON::YObject GetObjectDoc() const;

    void SetProperty(const Zyn::YString& name, const Zyn::JSON::YValue& value);
    // Stores every member of properties; other names keep their values.
    void MergeProperties(const Zyn::JSON::YObject& properties);
    Zyn::JSON::YObject GetProperties() const;

    // The three part sizes of backup reads, set together under m_mutex. A
    // part size of 0 or above 64 MiB raises 58 and changes none of them.
    struct PartSizes
    {
        unsigned long long largeFileSizeThreshold;
        unsigned int smallFilePartSize;
        unsigned int largeFilePartSize;
    };
    void SetPartSizes(unsigned long long largeFileSizeThreshold, unsigned int smallFilePartSize,
                      unsigned int largeFilePartSize);
    PartSizes GetPartSizes() const;
    // The part size for a file of size bytes.
    unsigned int GetPartSizeFor(unsigned long long size) const;

    // The restore's (source, target) renames, in the order given.
    typedef std::list<std::pair<Backup::YJobPath, Backup::YJobPath>> RenameList;
    // Appends one rename under m_mutex.
    virtual void RestorePathRename(const Backup::YJobPath& source, const Backup::YJobPath& target);
    // A copy of the renames taken under m_mutex, for a restore that reads
    // them while options may still arrive.
    RenameList GetRenamePaths() const;

    // Logs the descriptor (ZEF_OBJECT_DESCRIPTORS) and adds it to the
    // object's own selections; the selection manager guards itself.
    virtual void AddDescriptor(const Backup::File::YSelectionPathDescriptor& descriptor);
    // Every descriptor of the object's own selections.
    virtual std::vector<Backup::File::YSelectionPathDescriptor> GetHandledDescriptors() const;

protected:
    // The open flag: set by the backup and restore opens, cleared by their
    // closes; read under m_mutex.
    bool m_isOpen = false;
    Zyn::JSON::YObject m_objectDoc;
    Zyn::JSON::YObject m_properties;
    unsigned long long m_largeFileSizeThreshold = 1073741824ull;
    unsigned int m_smallFilePartSize = 1048576u;
    unsigned int m_largeFilePartSize = 26214400u;
    RenameList m_renamePaths;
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
