/*
 * Turns the status, link text and extended attributes of a Linux file system entry into a JSON
 * object and reads such an object back. One constructor builds the JSON from live values through
 * BuildJSON, the other fills the same fields from stored JSON, so the two must agree on names,
 * number conversions and which members are conditional. The file system identity is written only
 * for entries with hard links, and GetHardLinkIdentity joins it with the inode.
 */
#include "zovIzizod/File/YUnixFileMetadata.h"

#include <limits>
#include <string>
#include <utility>

#include "Zyn/Crypto/Base64.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/File/DirectoryWalk.h"

namespace Backup
{
namespace File
{
namespace
{
const char* const kSource = "zovIzizod/File/YUnixFileMetadata";

unsigned long long Number(const Zyn::JSON::YObject& json, const char* key)
{
    return json.Get<unsigned long long>(key, Detail::kLogZynExc);
}

unsigned int Narrow(const Zyn::JSON::YObject& json, const char* key)
{
    const unsigned long long value = Number(json, key);
    // Refuses rather than truncates: 4294967295 passes, while a uid of 4294967296 would otherwise
    // wrap to 0, which is root.
    if (value > std::numeric_limits<unsigned int>::max())
        Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Detail::kLogZynExc, __LINE__, kSource,
                          "YUnixFileMetadata",
                          Zyn::YString("Metadata member out of range: ") + key);
    return static_cast<unsigned int>(value);
}
} // namespace

// The base is initialised before the members, so BuildJSON reads attributes while they are still
// intact; the move into m_attributes happens later. It works on the parameters because the members
// do not exist yet.
YUnixFileMetadata::YUnixFileMetadata(const Zyn::File::YPath& path, const FileStatus& status,
                                     const Zyn::YString& linkTarget,
                                     ExtendedAttributeMap attributes, const YJobPath& jobPath,
                                     const YWalkDirectory* directory)
    : YMetadataBase(METADATA_TYPE_UNIX,
                    BuildJSON(status, linkTarget, attributes,
                              !HasHardLinks(status) ? Zyn::YString()
                              : directory != nullptr
                                  ? directory->GetFileSystemIdentity(status, path)
                                  : GetFileSystemIdentity(status, path)),
                    {jobPath})
    , m_status(status)
    , m_linkTarget(linkTarget)
    , m_attributes(std::move(attributes))
{
    // Takes the identity back from the JSON just built instead of asking for it a second time.
    if (HasHardLinks(status))
        m_fileSystem = m_json.Get<Zyn::YString>("file_system", Detail::kLogZynExc);
    StoreJobPaths();
}

bool YUnixFileMetadata::HasHardLinks(const FileStatus& status)
{
    // A directory's link count is commonly above 1 from "." and its subdirectories' "..", so it
    // says nothing about hard links.
    return status.kind != FILE_KIND_DIRECTORY && status.linkCount > 1;
}

Zyn::YString YUnixFileMetadata::GetHardLinkIdentity() const
{
    if (m_fileSystem.empty() || m_status.linkCount < 2)
        return Zyn::YString();
    // Inode numbers repeat across file systems, so the inode alone would join unrelated files;
    // identity "fs" and inode 42 give "fs/42".
    return m_fileSystem + "/" + std::to_string(m_status.inode);
}

YUnixFileMetadata::YUnixFileMetadata(const Zyn::JSON::YObject& json, std::vector<YJobPath> jobPaths)
    : YMetadataBase(METADATA_TYPE_UNIX, json, std::move(jobPaths))
{
    m_status.kind = FileKindFromName(json.Get<Zyn::YString>("file_type", Detail::kLogZynExc));
    m_status.mode = Narrow(json, "mode");
    m_status.userId = Narrow(json, "uid");
    m_status.groupId = Narrow(json, "gid");
    m_status.size = Number(json, "size");
    // Undoes the cast in BuildJSON: -1, one nanosecond before 1970, is stored as
    // 18446744073709551615 and comes back as -1.
    m_status.modificationTime = static_cast<long long>(Number(json, "modification_time"));
    m_status.birthTime = static_cast<long long>(Number(json, "birth_time"));
    // Older metadata also carries "device", "inode" and "link_count" for
    // every entry; only a named file system makes a hard-link identity.
    m_fileSystem = json.GetOpt<Zyn::YString>("file_system", Zyn::YString());
    if (!m_fileSystem.empty())
    {
        m_status.inode = Number(json, "inode");
        m_status.linkCount = Number(json, "link_count");
    }
    m_status.specialDevice = Number(json, "device_number");
    if (m_status.kind == FILE_KIND_SYMBOLIC_LINK)
        m_linkTarget = json.Get<Zyn::YString>("symlink_target", Detail::kLogZynExc);
    const Zyn::JSON::YObject& attributes =
        json.Get<Zyn::JSON::YObject>("extended_attributes", Detail::kLogZynExc);
    for (const auto& member : attributes.GetMembers())
        m_attributes[member.first] = Zyn::Crypto::Base64DecodeData(member.second->AsString());
}

Zyn::JSON::YObject YUnixFileMetadata::BuildJSON(const FileStatus& status,
                                                const Zyn::YString& linkTarget,
                                                const ExtendedAttributeMap& attributes,
                                                const Zyn::YString& fileSystem)
{
    Zyn::JSON::YObject json;
    json.Set<Zyn::YString>("metadata_type", "unix");
    json.Set<Zyn::YString>("file_type", FileKindName(status.kind));
    json.Set<unsigned long long>("mode", status.mode);
    json.Set<unsigned long long>("uid", status.userId);
    json.Set<unsigned long long>("gid", status.groupId);
    json.Set<unsigned long long>("size", status.size);
    json.Set<unsigned long long>("modification_time",
                                 static_cast<unsigned long long>(status.modificationTime));
    json.Set<unsigned long long>("birth_time", static_cast<unsigned long long>(status.birthTime));
    // The three members appear together or not at all. A file with one link thus gives the same
    // JSON after its inode number changes.
    if (!fileSystem.empty())
    {
        json.Set<unsigned long long>("inode", status.inode);
        json.Set<unsigned long long>("link_count", status.linkCount);
        json.Set<Zyn::YString>("file_system", fileSystem);
    }
    json.Set<unsigned long long>("device_number", status.specialDevice);
    if (status.kind == FILE_KIND_SYMBOLIC_LINK)
        json.Set<Zyn::YString>("symlink_target", linkTarget);
    Zyn::JSON::YObject values;
    // Attribute values can be arbitrary bytes, which JSON text cannot hold, hence Base64.
    for (const auto& attribute : attributes)
        values.Set<Zyn::YString>(attribute.first, Zyn::Crypto::Base64EncodeData(attribute.second));
    // Set even when there are no attributes, because reading back requires the member.
    json.Set<Zyn::JSON::YObject>("extended_attributes", std::move(values));
    return json;
}

} // namespace File
} // namespace Backup
