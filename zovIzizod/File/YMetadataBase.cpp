/*
 * Builds metadata either from an opened file or from its JSON form, and keeps the list of job
 * paths and the JSON member "job_paths" in step. ConstructFromFile gathers what the file knows and
 * hands it to ConstructFromParts; ConstructFromJson settles the job paths first and then picks the
 * concrete type. The list is the working copy: RenamePath edits it, and StoreJobPaths must follow
 * a change to it, or GetJSON would still show the old paths.
 */
#include "zovIzizod/File/YMetadataBase.h"

#include <utility>

#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/File/SymbolicLinks.h"
#include "zovIzizod/File/YFile.h"
#include "zovIzizod/File/YUnixFileMetadata.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/YMetadataBase";

// Metadata of a type this library does not describe: its JSON and job paths.
class YForeignMetadata : public YMetadataBase
{
public:
    // The type is METADATA_TYPE_UNKNOWN whatever text "metadata_type" holds, so AsUnixFileMetadata
    // raises for such an object while the text itself stays in the JSON.
    YForeignMetadata(Zyn::JSON::YObject json, std::vector<YJobPath> jobPaths)
        : YMetadataBase(METADATA_TYPE_UNKNOWN, std::move(json), std::move(jobPaths))
    {
    }
};

// The legacy branch needs both a missing "job_paths" and a function. Without the function the
// first branch is taken even when the member is missing, and its Get raises the error.
std::vector<YJobPath> ReadJobPaths(const Zyn::JSON::YObject& json,
                                   const JobPathFunction& legacyJobPath)
{
    std::vector<YJobPath> jobPaths;
    if (json.GetType("job_paths") != Zyn::JSON::Null || !legacyJobPath)
    {
        for (const auto& element : json.Get<Zyn::JSON::YArray>("job_paths", Detail::kLogZynExc))
            jobPaths.emplace_back(element->AsString());
        return jobPaths;
    }
    const Zyn::YString& path = json.Get<Zyn::YString>("path", Detail::kLogZynExc);
    const bool directory = json.GetOpt<Zyn::YString>("file_type", Zyn::YString()) == "directory";
    // The older form yields exactly one job path, which becomes index 0.
    jobPaths.push_back(legacyJobPath(Zyn::File::YPath(path), directory));
    return jobPaths;
}
} // namespace

// Stores both parts as given and does not write the job paths into the JSON; that takes a call of
// StoreJobPaths.
YMetadataBase::YMetadataBase(unsigned int type, Zyn::JSON::YObject json,
                             std::vector<YJobPath> jobPaths)
    : m_type(type)
    , m_json(std::move(json))
    , m_jobPaths(std::move(jobPaths))
{
}

YMetadataBase::~YMetadataBase() = default;

boost::shared_ptr<YMetadataBase> YMetadataBase::ConstructFromFile(YFile& file,
                                                                  const JobPathFunction& jobPath)
{
    if (!jobPath)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "ConstructFromFile", "No job path function given");
    if (!file.IsOpen())
        Detail::RaiseCode(Zyn::ZYNERR_FILE_NOT_OPEN, Detail::kLogZynExc, __LINE__, kSource,
                          "ConstructFromFile", "File is not open: " + file.GetPath().AsUnixPath());
    // The walk directory goes along as a plain pointer owned by the file, null for a file not
    // opened from a walk entry.
    return ConstructFromParts(file.GetPath(), file.GetStatus(), file.ReadLinkTarget(),
                              file.ReadAttributes(), jobPath, file.GetWalkDirectory());
}

boost::shared_ptr<YMetadataBase>
YMetadataBase::ConstructFromParts(const Zyn::File::YPath& path, const FileStatus& status,
                                  const Zyn::YString& linkTarget, ExtendedAttributeMap attributes,
                                  const JobPathFunction& jobPath, const YWalkDirectory* directory)
{
    if (!jobPath)
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogCritical, __LINE__, kSource,
                          "ConstructFromParts", "No job path function given");
    const YJobPath item = jobPath(path, status.kind == FILE_KIND_DIRECTORY);
    return boost::shared_ptr<YMetadataBase>(
        new YUnixFileMetadata(path, status, linkTarget, std::move(attributes), item, directory));
}

boost::shared_ptr<YMetadataBase> YMetadataBase::ConstructFromJson(const Zyn::JSON::YObject& json)
{
    return ConstructFromJson(json, JobPathFunction());
}

boost::shared_ptr<YMetadataBase>
YMetadataBase::ConstructFromJson(const Zyn::JSON::YObject& json,
                                 const JobPathFunction& legacyJobPath)
{
    const Zyn::YString& type = json.Get<Zyn::YString>("metadata_type", Detail::kLogZynExc);
    // Read before the type is looked at, so missing job paths raise for foreign metadata just as
    // for Unix metadata.
    std::vector<YJobPath> jobPaths = ReadJobPaths(json, legacyJobPath);
    boost::shared_ptr<YMetadataBase> metadata;
    if (type == "unix")
        metadata.reset(new YUnixFileMetadata(json, std::move(jobPaths)));
    else
        metadata.reset(new YForeignMetadata(json, std::move(jobPaths)));
    // Gives older metadata the "job_paths" it lacked, so its JSON can later be read without a
    // legacy function.
    metadata->StoreJobPaths();
    return metadata;
}

const Zyn::JSON::YObject& YMetadataBase::GetJSON() const
{
    return m_json;
}

const YJobPath& YMetadataBase::GetJobPath(unsigned long index) const
{
    // An index equal to the count is refused too, so with no job paths even index 0 raises.
    if (index >= m_jobPaths.size())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "GetJobPath",
                          "Job path index " + std::to_string(index) + " beyond " +
                              std::to_string(m_jobPaths.size()));
    return m_jobPaths[index];
}

unsigned long YMetadataBase::GetJobPathCount() const
{
    return m_jobPaths.size();
}

YUnixFileMetadata& YMetadataBase::AsUnixFileMetadata()
{
    // Goes through the const overload so that the type check exists once; the cast only restores
    // the write access the caller already had.
    return const_cast<YUnixFileMetadata&>(
        static_cast<const YMetadataBase*>(this)->AsUnixFileMetadata());
}

const YUnixFileMetadata& YMetadataBase::AsUnixFileMetadata() const
{
    if (m_type != METADATA_TYPE_UNIX)
        Detail::RaiseCode(Zyn::ZYNERR_NOT_SUPPORTED, Detail::kLogCritical, __LINE__, kSource,
                          "AsUnixFileMetadata",
                          "Metadata of type " + std::to_string(m_type) + " is not Unix metadata");
    // The cast is unchecked and relies on m_type alone, so only a YUnixFileMetadata may pass
    // METADATA_TYPE_UNIX to the base constructor.
    return static_cast<const YUnixFileMetadata&>(*this);
}

// Both arguments are read again for each job path while the list is being overwritten, so neither
// may be a reference obtained from GetJobPath of this object.
bool YMetadataBase::RenamePath(const YJobPath& source, const YJobPath& target)
{
    bool applied = false;
    for (YJobPath& path : m_jobPaths)
    {
        if (!path.IsWithin(source))
            continue;
        YJobPath renamed(target);
        // Keeps the components after source's own. With source a/b, target x and path a/b/c/d, the
        // rest starts at component 2 and is c/d, giving x/c/d.
        const YJobPath rest(path, source.GetComponentCount(), YJobPath::TO_END);
        for (unsigned long i = 0; i < rest.GetComponentCount(); ++i)
            renamed.AppendComponent(rest.GetComponent(i));
        path = std::move(renamed);
        applied = true;
    }
    if (applied)
        StoreJobPaths();
    return applied;
}

void YMetadataBase::StoreJobPaths()
{
    // Rebuilds the whole array in list order, so the restore path stays at index 0.
    Zyn::JSON::YArray texts;
    for (const YJobPath& path : m_jobPaths)
        texts.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(path.AsString()));
    m_json.Set<Zyn::JSON::YArray>("job_paths", std::move(texts));
}

} // namespace File
} // namespace Backup
