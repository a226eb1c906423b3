// The object document, the property set and the object options of
// YObjectBase.

#include <tinyxml.h>

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Object/ObjectDocument.h"
#include "Corvane/Object/YObjectBase.h"
#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/Parser.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Util/Numbers.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;

namespace
{
// Builds, converts and serves the JSON object document, and holds the properties and options that
// requests set. SetOptions can install a received document, turning legacy XML into the JSON
// layout first; otherwise LoadObjectJson makes a default one when the object opens. A full
// document takes two steps in fixed order: InitializeObjectJson lays down the skeleton and
// PopulateObjectJson fills it in. SetReplyObjectDoc then serializes it, proves that the text
// parses and puts it in the reply. Most methods take m_mutex and call one another while holding
// it, so that mutex has to allow repeated locking by one thread.
const char kSourceFile[] = "Corvane/Object/YObjectBase";

// The largest part size accepted: the peer sizes every buffer of a read by
// it.
constexpr unsigned int kMaxPartSize = 64u << 20;

// Shared conversion for the numeric XML attributes. ConvertObjectXmlToJson rules out a null
// attribute before it calls this.
unsigned int AttributeNumber(const char* text)
{
    return Zyn::Util::StringToNumber<unsigned int>(Zyn::YString(text), false, false);
}
} // namespace

void YObjectBase::LoadObjectJson()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "Loading object JSON");
    // A document already installed through SetOptions is kept as it is; the default skeleton is
    // built just for an empty one. Replacing it unconditionally would lose what the request
    // supplied.
    if (m_objectDoc.Empty())
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "No JSON doc found: Initializing new object JSON");
        InitializeObjectJson();
    }
    else
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                "Object document has been loaded previously");
    }
    ZYN_LOG(kLogObjectDetail, Zyn::Log::GetLogPrefix(*this),
            "Object JSON" << Zyn::EndLine << m_objectDoc.AsString(false));
}

// Discards the current document and writes the skeleton: version, encoding and an "object" member
// holding the display name. Restore order, object path and selections are absent until
// PopulateObjectJson runs.
void YObjectBase::InitializeObjectJson()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    m_objectDoc.Clear();
    m_objectDoc.Set<Zyn::YString>("version", Zyn::YString("1.0"));
    m_objectDoc.Set<Zyn::YString>("encoding", Zyn::YString("utf-8"));
    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>("name", GetDisplayName());
    m_objectDoc.Set<Zyn::JSON::YObject>("object", std::move(object));
}

// Adds the selections, restore order and job path to the document in place. It reads the "object"
// member back, so InitializeObjectJson or an installed document must have supplied that member
// first.
void YObjectBase::PopulateObjectJson()
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const Zyn::YString selections = m_selectionManager.ToJSON(Zyn::File::YPath(Zyn::YString()));
    m_objectDoc.Set<Zyn::JSON::YObject>("selectionsUsedForBackup", Zyn::JSON::YObject(selections));
    // This is a local copy of the member, so the additions reach the document when Set writes it
    // back below. Members already there, such as the name, are carried along.
    Zyn::JSON::YObject object = m_objectDoc.Get<Zyn::JSON::YObject>("object", kLogCritical);
    object.Set<unsigned int>("restoreOrder", GetRestoreOrder());
    object.Put("objectPath", Zyn::JSON::YValue::Create<Backup::YJobPath>(GetPath()));
    m_objectDoc.Set<Zyn::JSON::YObject>("object", std::move(object));
    ZYN_LOG(kLogObjectDetail, Zyn::Log::GetLogPrefix(*this),
            "Object JSON" << Zyn::EndLine << m_objectDoc.AsString(false));
}

// Builds the same layout as InitializeObjectJson and PopulateObjectJson together, less the
// selections, which are not taken from the XML. It works on local values and throws on the first
// missing element or attribute, so the object's own document is untouched until the caller assigns
// the result.
Zyn::JSON::YObject YObjectBase::ConvertObjectXmlToJson(TiXmlDocument* doc) const
{
    // The line is a parameter because __LINE__ has to expand at each throw; inside the lambda it
    // would report the same line for every failure.
    const auto fail = [](unsigned int line, const char* text) {
        return MakeJobError(kErrorInvalidObjectDocument, kSourceFile, line,
                            "ConvertObjectXmlToJson", text);
    };
    if (doc == nullptr)
        throw fail(__LINE__, "No object xml found");
    const TiXmlElement* root = doc->FirstChildElement();
    if (root == nullptr)
        throw fail(__LINE__, "No object xml root found");
    const char* name = root->Attribute("name");
    if (name == nullptr)
        throw fail(__LINE__, "No object root attribute 'name' found");
    const char* restoreOrder = root->Attribute("restoreOrder");
    if (restoreOrder == nullptr)
        throw fail(__LINE__, "No object root attribute 'restoreOrder' found");

    Zyn::JSON::YObject result;
    result.Set<Zyn::YString>("version", Zyn::YString("1.0"));
    result.Set<Zyn::YString>("encoding", Zyn::YString("utf-8"));
    const unsigned int order = AttributeNumber(restoreOrder);

    const TiXmlElement* objectPath = root->FirstChildElement("ObjectPath");
    if (objectPath == nullptr)
        throw fail(__LINE__, "No objectPath found in xml doc");
    // An ObjectPath element without children is refused here, so the loop below runs at least once
    // and the path has at least one component.
    const TiXmlElement* component = objectPath->FirstChildElement();
    if (component == nullptr)
        throw fail(__LINE__, "No job path in xml doc");
    Backup::YJobPath path;
    // The job path is built in document order, one component per child element whatever its tag,
    // so the order of the elements decides the hierarchy.
    for (; component != nullptr; component = component->NextSiblingElement())
    {
        const char* classId = component->Attribute("classId");
        if (classId == nullptr)
            throw fail(__LINE__, "No classId found in job path in xml doc");
        const char* subClassId = component->Attribute("subClassId");
        if (subClassId == nullptr)
            throw fail(__LINE__, "No subClassId found in job path in xml doc");
        const char* componentName = component->Attribute("name");
        if (componentName == nullptr)
            throw fail(__LINE__, "No name found in job path in xml doc");
        Backup::YJobPath::Component step;
        step.m_classId = AttributeNumber(classId);
        // Keeps the low 16 bits, since the field is an unsigned short: 65538 (0x10002) becomes 2,
        // while 7 stays 7.
        step.m_subclassId = static_cast<unsigned short>(AttributeNumber(subClassId) & 0xFFFF);
        step.m_name = componentName;
        path.AppendComponent(step);
    }

    Zyn::JSON::YObject object;
    object.Set<Zyn::YString>("name", Zyn::YString(name));
    object.Set<unsigned int>("restoreOrder", order);
    object.Put("objectPath", Zyn::JSON::YValue::Create<Backup::YJobPath>(path));
    result.Set<Zyn::JSON::YObject>("object", std::move(object));
    return result;
}

// Produces a complete, current document without changing the stored one. The builders write to
// m_objectDoc alone, so the stored document is set aside, the new one is built in its place and
// the two are exchanged again. BackupOpen uses this to describe a container while keeping the
// document it has loaded.
Zyn::JSON::YObject YObjectBase::GenerateObjectDoc()
{
    // Held from the first swap to the last move, so GetObjectDoc, which takes the same mutex,
    // cannot see the temporary document.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    Zyn::JSON::YObject kept;
    std::swap(kept, m_objectDoc);
    try
    {
        InitializeObjectJson();
        PopulateObjectJson();
    }
    catch (...)
    {
        // Puts the stored document back before the error travels on; otherwise the object would be
        // left with a half-built one.
        m_objectDoc = std::move(kept);
        throw;
    }
    Zyn::JSON::YObject fresh = std::move(m_objectDoc);
    m_objectDoc = std::move(kept);
    return fresh;
}

void YObjectBase::SetReplyObjectDoc(boost::shared_ptr<Zyn::IO::YCommand>& reply,
                                    const Zyn::JSON::YObject& doc)
{
    // Serialized once, so that the digest, the check and the reply all concern the same text. A
    // second AsString call might differ, a case IntegrityCheckObjectJson looks for.
    const Zyn::YString text = doc.AsString(false);
    ZYN_LOG(kLogObjectDoc, Zyn::Log::GetLogPrefix(*this), "Returning object document: " << text);
    const Zyn::YString digest = Zyn::Crypto::Sha1(text).AsHex();
    reply->SetReplyResult<Zyn::YString>("object_doc_sha1", digest);
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Returning object document with SHA1: " << digest);
    // Throws if the text does not parse, so "object_doc" is added to the reply just for text that
    // has passed.
    IntegrityCheckObjectJson(doc, text);
    reply->SetReplyResult<Zyn::YString>("object_doc", text);
}

// Returns at once when the text parses. Otherwise it gathers evidence for the log and ends by
// throwing, even if a second serialization turns out well, because the caller still holds the
// first text.
void YObjectBase::IntegrityCheckObjectJson(const Zyn::JSON::YObject& doc, const Zyn::YString& text)
{
    try
    {
        // The parsed result is dropped; what counts is whether Parse throws.
        Zyn::JSON::Parse(text.c_str());
        return;
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "object_doc integrity check failed.  Unable to parse the object_doc we just "
                "serialized. JSON::Parse error was: "
                    << error << Zyn::EndLine << "Dumping object_doc: " << Zyn::EndLine << text
                    << Zyn::EndLine);
    }
    const Zyn::YString again = doc.AsString(false);
    const bool matched = again == text;
    bool reparsed = false;
    // The second parse is tried just for a different text, as an identical one would meet the same
    // error. The flags in the message thus read 1 and 0 for a repeatable failure, 0 and 1 for a
    // passing one, and 0 and 0 when both texts are bad.
    if (!matched)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Called objectDoc.AsString() again and got a different result: "
                    << Zyn::EndLine << again << Zyn::EndLine);
        try
        {
            Zyn::JSON::Parse(again.c_str());
            reparsed = true;
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Serializing and deserializing again worked.");
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Serializing and deserializing again failed to deserialize due to error: "
                        << error);
        }
    }
    Zyn::YStream message;
    message << "object_doc integrity check failed.  Unable to parse the object_doc we just "
               "serialized.  serializeAgainMatched: "
            << (matched ? 1 : 0) << " serializingAgainDeserializedOk: " << (reparsed ? 1 : 0)
            << " See kvtrace.txt for details.";
    throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "IntegrityCheckObjectJson",
                       Zyn::YString(message));
}

// Returns by value, so the caller can use its document after the lock is gone.
Zyn::JSON::YObject YObjectBase::GetObjectDoc() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_objectDoc;
}

void YObjectBase::SetProperty(const Zyn::YString& name, const Zyn::JSON::YValue& value)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // Stores a newly constructed value rather than a pointer to the caller's.
    m_properties.Put(name, boost::make_shared<Zyn::JSON::YValue>(value));
}

void YObjectBase::MergeProperties(const Zyn::JSON::YObject& properties)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The lock is held around the whole loop, so GetProperties sees the set before or after the
    // merge and not halfway. SetProperty locks again inside it.
    for (const auto& member : properties.GetMembers())
        SetProperty(member.first, *member.second);
}

Zyn::JSON::YObject YObjectBase::GetProperties() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_properties;
}

YObjectBase::PartSizes YObjectBase::GetPartSizes() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    // The three sizes are read under one lock. SetOptions sets them while holding the same mutex,
    // so they come from one setting.
    return PartSizes{m_largeFileSizeThreshold, m_smallFilePartSize, m_largeFilePartSize};
}

std::list<std::pair<Backup::YJobPath, Backup::YJobPath>> YObjectBase::GetRenamePaths() const
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    return m_renamePaths;
}

// Applies whichever options the request carries, in the order document, part sizes, renames. It is
// not a transaction: if a part size is refused, a document from the same request is already
// installed. Part sizes count for backup jobs and renames for restore jobs; elsewhere they are
// ignored without an error.
void YObjectBase::SetOptions(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                             boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const Zyn::JSON::YObject params = request->Get<Zyn::JSON::YObject>("params", kLogZynExc);

    if (params.FindOpt("object_doc"))
    {
        // Opening uses the document that is present at that moment, so a later replacement is
        // refused.
        if (m_isOpen)
            throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "SetOptions",
                               "object_doc option must be set before opening the object");
        const Zyn::YString text = params.Get<Zyn::YString>("object_doc", kLogZynExc);
        ZYN_LOG(kLogObjectDoc, Zyn::Log::GetLogPrefix(*this),
                "Object document received:" << Zyn::EndLine << text);
        if (IsLegacyXmlDocument(text))
        {
            ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this),
                    "Got old XML format for object document. Converting to JSON...");
            // The parser descends once per element level: refuse deep
            // nesting before it sees the text.
            CheckXmlNesting(text);
            TiXmlDocument xml;
            xml.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
            // The assignment happens after the conversion has returned, so a document that fails
            // to convert leaves the previous one in place.
            m_objectDoc = ConvertObjectXmlToJson(&xml);
        }
        else
        {
            m_objectDoc = Zyn::JSON::YObject(text);
        }
        ZYN_LOG(kLogObjectDoc, Zyn::Log::GetLogPrefix(*this),
                "Parsed object JSON document:" << Zyn::EndLine << m_objectDoc.AsString(true));
    }

    if (m_job != nullptr && m_job->IsBackup() && params.FindOpt("part_size_info"))
    {
        const Zyn::JSON::YObject& sizes =
            params.Get<Zyn::JSON::YObject>("part_size_info", kLogZynExc);
        const unsigned long long threshold =
            sizes.Get<unsigned long long>("large_file_size_threshold", kLogZynExc);
        const unsigned int small = sizes.Get<unsigned int>("small_file_part_size", kLogZynExc);
        const unsigned int large = sizes.Get<unsigned int>("large_file_part_size", kLogZynExc);
        // Both sizes are checked before SetPartSizes is called, so one bad value stores neither.
        // The limit is 64 * 1048576 = 67108864 bytes: that value passes, while 67108865 and 0 are
        // refused.
        for (const unsigned int size : {small, large})
            if (size == 0 || size > kMaxPartSize)
            {
                Zyn::YStream text;
                text << "Invalid part size " << size << ": a part size must be from 1 to "
                     << kMaxPartSize << " bytes";
                throw MakeJobError(kErrorInvalidParam, kSourceFile, __LINE__, "SetOptions",
                                   Zyn::YString(text));
            }
        SetPartSizes(threshold, small, large);
    }

    if (m_job != nullptr && m_job->IsRestore() && params.FindOpt("rename_paths"))
    {
        // File paths in the request are relative to no job, so each is placed under this object's
        // own job path, the form in which ProcessFileRenameOperations hands them to the metadata.
        const Backup::YJobPath base = GetPath();
        for (const boost::shared_ptr<Zyn::JSON::YValue>& element :
             params.Get<Zyn::JSON::YArray>("rename_paths", kLogZynExc))
        {
            const Zyn::JSON::YObject& rename = element->AsObject();
            // Read from each element separately, so one request can mix renames of files and of
            // folders.
            const bool sourceIsFolder = rename.Get<bool>("source_is_folder", kLogZynExc);
            const Zyn::File::YPath source = rename.Get<Zyn::File::YPath>("source", kLogZynExc);
            const Zyn::File::YPath target = rename.Get<Zyn::File::YPath>("target", kLogZynExc);
            RestorePathRename(Backup::YJobPath::FromFilePath(base, source, sourceIsFolder),
                              Backup::YJobPath::FromFilePath(base, target, true));
        }
    }
}
