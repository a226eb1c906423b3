#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YObject.h"
#include "zovIzizod/Core/YJobPath.h"
#include "zovIzizod/File/ExtendedAttributes.h"
#include "zovIzizod/File/FileStatus.h"

namespace Backup
{
namespace File
{

class YFile;
class YWalkDirectory;
class YUnixFileMetadata;

// The metadata of one backed-up entry: a JSON object that travels in the
// backup data stream and the job paths the entry is restored to (index 0 is
// the restore path). Every form carries the string member "metadata_type";
// its other members belong to the concrete type (YUnixFileMetadata). The
// members hold only what the entry is, never what reading or backing it up
// changes, so an untouched entry gives the same JSON text on every run.
// Shared between threads only for reading.
class YMetadataBase
{
public:
    enum MetadataType : unsigned int
    {
        METADATA_TYPE_UNKNOWN = 0,
        METADATA_TYPE_UNIX = 1
    };

    // The metadata of an opened file (YFile::Open in backup mode): its
    // status, link target and extended attributes, and one job path,
    // jobPath(file path, is a directory). An empty jobPath raises 58.
    static boost::shared_ptr<YMetadataBase> ConstructFromFile(YFile& file,
                                                              const JobPathFunction& jobPath);
    // The same from what was read of a file some other way; directory, when
    // given, is the walk directory that lists it (see YUnixFileMetadata).
    static boost::shared_ptr<YMetadataBase>
    ConstructFromParts(const Zyn::File::YPath& path, const FileStatus& status,
                       const Zyn::YString& linkTarget, ExtendedAttributeMap attributes,
                       const JobPathFunction& jobPath, const YWalkDirectory* directory = nullptr);
    // Metadata read back from its JSON object. A "metadata_type" of "unix"
    // gives a YUnixFileMetadata (its members are checked and a bad one
    // raises); another type gives a metadata of type METADATA_TYPE_UNKNOWN
    // that keeps its JSON. "job_paths" (texts of YJobPath) gives the job
    // paths; older metadata without it but with "path" takes
    // legacyJobPath("path", is a directory) when that function is set.
    // A missing "metadata_type" or job path raises YError 59.
    static boost::shared_ptr<YMetadataBase> ConstructFromJson(const Zyn::JSON::YObject& json);
    static boost::shared_ptr<YMetadataBase> ConstructFromJson(const Zyn::JSON::YObject& json,
                                                              const JobPathFunction& legacyJobPath);

    virtual ~YMetadataBase();

    // The JSON object (the very object whose compact text is hashed).
    virtual const Zyn::JSON::YObject& GetJSON() const;
    // The job path at index; beyond the count raises YError 58.
    virtual const YJobPath& GetJobPath(unsigned long index) const;
    virtual unsigned long GetJobPathCount() const;

    unsigned int GetMetadataType() const { return m_type; }
    // This metadata as Unix file metadata; another type raises YError 86.
    YUnixFileMetadata& AsUnixFileMetadata();
    const YUnixFileMetadata& AsUnixFileMetadata() const;

    // Applies one restore rename: every job path within source gets target
    // in place of source's components (the JSON follows). True when at least
    // one job path changed.
    bool RenamePath(const YJobPath& source, const YJobPath& target);

protected:
    YMetadataBase(unsigned int type, Zyn::JSON::YObject json, std::vector<YJobPath> jobPaths);
    YMetadataBase(const YMetadataBase&) = delete;
    YMetadataBase& operator=(const YMetadataBase&) = delete;

    // Writes the job paths into the JSON object's "job_paths".
    void StoreJobPaths();

    unsigned int m_type;
    Zyn::JSON::YObject m_json;
    std::vector<YJobPath> m_jobPaths;
};

} // namespace File
} // namespace Backup
