/*
 * Answers the agent tool's commands, from log flags and file downloads to the agent's own upgrade.
 * ServiceCommand picks the handler by method name and turns a raised YError into an error reply.
 * An upgrade comes in one request or in steps: start hands out a lock id, data appends chunks to
 * one open file and one running hash, end compares the hash and starts the installer. The steps
 * share lock id, file, hasher and time stamp under the upgrade mutex, which must let the same
 * thread lock it again, since handlers call each other while holding it.
 */
#include "Corvane/Core/YAgentToolBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "Corvane/Core/YJobManager.h"
#include "Zyn/Environment/Environment.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Enumerate.h"
#include "Zyn/File/FileHandle.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Stats/Stats.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Thread/Thread.h"
#include "Zyn/Time/YPrecise.h"
#include "Zyn/Util/Display.h"
#include "Zyn/Util/Numbers.h"
#include "Zyn/Util/Uuid.h"

namespace
{
const char kSourceFile[] = "Corvane/Core/YAgentToolBase";
constexpr unsigned int kLogZynExc = 15;
constexpr unsigned int kLogCritical = 510;

constexpr unsigned int kErrorInvalidCommand = 182;   // BKPERR_INVALID_COMMAND
constexpr unsigned int kErrorBadParam = 212;         // BKPERR_INVALID_PARAM
constexpr unsigned int kErrorAlreadyUpgrading = 525; // BKPERR_ALREADY_BEING_UPGRADED

const char kDefaultUpgradeBase[] = "/var/lib/qov";
const char kDownloadRefusal[] = "Cannot download a file that's not in config, database, or log, "
                                "or that is not a Windows event log or BMR log. file: ";

// A download's range is read in pieces of this size.
constexpr unsigned long long kDownloadPiece = 8ull << 20;

// Room in a frame for the reply's JSON beside the attachment.
constexpr unsigned long long kFrameJsonRoom = 64ull << 10;

std::mutex s_upgradeBaseMutex;
Zyn::File::YPath s_upgradeBase{Zyn::YString(kDefaultUpgradeBase)};

Zyn::Exception::YError MakeToolError(unsigned int code, unsigned int line, const char* function,
                                     const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, code,
                                      line, kSourceFile, function, text);
}

Zyn::Exception::YError MakeErrnoError(int error, unsigned int line, const char* function,
                                      const Zyn::YString& text)
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_ERRNO, kLogCritical,
                                      static_cast<unsigned int>(error), line, kSourceFile, function,
                                      text);
}

// The path id of a request's "path_type"; 58 for a text not in the table.
unsigned int PathTypeStringToEnum(const Zyn::YString& text)
{
    static const std::pair<const char*, unsigned int> kTypes[] = {
        {"absolute", 0},   {"module", 1},     {"root", 3},   {"resources", 4},
        {"temp", 5},       {"config", 6},     {"log", 7},    {"database", 9},
        {"user_home", 10}, {"core_dump", 11}, {"parts", 12}, {"user_base", 32},
    };
    // The text must match exactly, case included; "Config" raises 58.
    for (const auto& type : kTypes)
        if (text == type.first)
            return type.second;
    throw MakeToolError(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "PathTypeStringToEnum",
                        "Invalid path location: " + text);
}

// "file_path" under the directory of "path_type" (unchanged for "absolute").
Zyn::File::YPath ResolveRequestPath(const Zyn::IO::YCommand& request)
{
    const Zyn::YString filePath = request.GetRequestParam<Zyn::YString>("file_path");
    const unsigned int id =
        PathTypeStringToEnum(request.GetRequestParam<Zyn::YString>("path_type"));
    if (id == 0)
        return Zyn::File::YPath(filePath);
    return Zyn::File::GetPathMap(id).Append(filePath);
}

Zyn::JSON::YArray ToJsonArray(const std::vector<Zyn::YString>& texts)
{
    Zyn::JSON::YArray array;
    array.reserve(texts.size());
    for (const Zyn::YString& text : texts)
        array.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(text));
    return array;
}

// Only ASCII letters change, whatever the locale; a hex hash needs no more.
Zyn::YString FoldCase(Zyn::YString text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The bytes of a "data" attachment of one array element.
const Zyn::Memory::YHeap<unsigned char>& DataOf(const boost::shared_ptr<Zyn::JSON::YValue>& element)
{
    if (!element)
        throw MakeToolError(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "DataOf",
                            "Array element is not an object");
    // The reference points into the element, so the caller must keep the array alive while it uses
    // the bytes.
    return element->AsObject().Get<Zyn::Memory::YHeap<unsigned char>>("data", kLogZynExc);
}

// The directory ids a download may read from, in the order they are tested.
const unsigned int kDownloadDirectories[] = {6, 9, 7, 5, 11};
constexpr unsigned int kLogDirectoryId = 7;
constexpr unsigned int kCoreDumpDirectoryId = 11;

bool AllDigits(const std::string& text)
{
    // Without this an empty text would pass, and "core." would count as a core file with a process
    // id.
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The log and core directories are shared with the system ("/var/log"):
// only the agent's own files there are served, its live log, the rotated
// copies and archives of it, and its core files ("core", "core.<pid>").
bool IsAgentOwnFile(const Zyn::YString& name)
{
    // Splits "kvtrace.txt" at its last dot into the stem "kvtrace" and the extension ".txt"; the
    // live name must hold a dot, or the substr for the extension throws.
    const Zyn::YString live = YAgentToolBase::kLiveLogName;
    const std::string::size_type dot = live.rfind('.');
    const std::string stem = live.substr(0, dot);
    const std::string extension = live.substr(dot);
    const std::string& text = name;
    if (text == live || text == "core")
        return true;
    if (text.compare(0, 5, "core.") == 0 && AllDigits(text.substr(5)))
        return true;
    if (text.size() <= stem.size() || text.compare(0, stem.size(), stem) != 0)
        return false;
    // What lies between stem and suffix must be digits: "kvtrace12.txt" has 13 bytes, so 13 - 7 -
    // 4 = 2 of them, "12", are tested and it passes, as does "kvtrace12.zip"; "kvtrace-1.txt"
    // fails.
    for (const std::string& suffix : {extension, std::string(".zip")})
        if (text.size() > stem.size() + suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            AllDigits(text.substr(stem.size(), text.size() - stem.size() - suffix.size())))
            return true;
    return false;
}
} // namespace

// The attachment and the reply's JSON share one frame, so 64 KiB of the payload limit stay free
// for the JSON.
const unsigned long long YAgentToolBase::kMaxDownloadLength =
    Zyn::IO::YSession::MAX_PAYLOAD_SIZE - kFrameJsonRoom;
// Together with the byte limit this bounds the blocks one test reply can hold: at 65536 blocks
// each may have 268435456 / 65536 = 4096 bytes.
const unsigned long long YAgentToolBase::kMaxNetworkTestBlocks = 65536;
const unsigned long long YAgentToolBase::kMaxNetworkTestBytes = 256ull << 20;
const char YAgentToolBase::kLiveLogName[] = "kvtrace.txt";

// The stamp starts at construction, so the time since the last command is defined before any
// upgrade was asked for.
YAgentToolBase::YAgentToolBase(const YJobManager& jobManager)
    : m_jobManager(jobManager)
    , m_lastUpgradeCommandTime(Zyn::Time::YPrecise::Now().GetTicks())
{
}

YAgentToolBase::~YAgentToolBase() {}

// Handlers report failure by raising; an unknown method raises 182 inside the same try block, so
// it is logged and answered like a failing handler.
void YAgentToolBase::ServiceCommand(const CommandPtr& request, CommandPtr& reply)
{
    try
    {
        const Zyn::YString method = request->GetMethod();
        if (method == "agent_tool_flag_set")
            FlagSetCommand(request, reply);
        else if (method == "agent_tool_flag_get")
            reply->SetReplyResult<Zyn::JSON::YArray>(
                "response", ToJsonArray(Zyn::Log::GetGlobalRegistrar().GetEnabledMessages()));
        else if (method == "agent_tool_flag_clear")
            FlagClearCommand(request, reply);
        else if (method == "agent_tool_get_architecture")
            reply->SetReplyResult<Zyn::YString>("response", Zyn::YString("x64"));
        else if (method == "agent_tool_download")
            DownloadCommand(request, reply);
        else if (method == "agent_tool_state_dump")
        {
            // Answered with no result; nothing is dumped.
        }
        else if (method == "agent_tool_raw_enumerate")
            RawEnumerate(request, reply);
        else if (method == "agent_tool_profile_put" || method == "agent_tool_profile_get" ||
                 method == "agent_tool_profile_delete_key" ||
                 method == "agent_tool_profile_delete_section")
            ProfileCommand(method, request, reply);
        else if (method == "agent_tool_upgrade")
            UpgradeCommand(request, reply);
        else if (method == "agent_tool_upgrade_start")
            UpgradeStartCommand(request, reply);
        else if (method == "agent_tool_upgrade_data")
            UpgradeDataCommand(request, reply);
        else if (method == "agent_tool_upgrade_end")
            UpgradeEndCommand(request, reply);
        else if (method == "agent_tool_resource_stats")
            ResourceStatsCommand(request, reply);
        else if (method == "agent_tool_network_test")
            NetworkTest(request, reply);
        else
            throw MakeToolError(kErrorInvalidCommand, __LINE__, "ServiceCommand",
                                "unknown agent tool command: " + method);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to process request: " << error.GetDescription());
        reply->SetError(error);
    }
}

void YAgentToolBase::FlagSetCommand(const CommandPtr& request, CommandPtr& reply)
{
    const Zyn::YString mask = request->GetRequestParam<Zyn::YString>("mask");
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    registrar.SetEnabledMessages(mask.SectionVector(',', true, true));
    // Read back from the registrar, so the reply names the messages now enabled rather than the
    // ones asked for.
    const std::vector<Zyn::YString> enabled = registrar.GetEnabledMessages();
    reply->SetReplyResult<Zyn::JSON::YArray>("actually_set", ToJsonArray(enabled));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "*** Log flags set to: " << Zyn::YString::VectorSection(',', enabled));
}

void YAgentToolBase::FlagClearCommand(const CommandPtr& /*request*/, CommandPtr& reply)
{
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    // CRITICAL stays on, so errors are still logged after a clear.
    registrar.SetEnabledMessages(std::vector<Zyn::YString>(1, Zyn::YString("CRITICAL")));
    const std::vector<Zyn::YString> enabled = registrar.GetEnabledMessages();
    reply->SetReplyResult<Zyn::JSON::YArray>("actually_set", ToJsonArray(enabled));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "*** Log flags set to: " << Zyn::YString::VectorSection(',', enabled));
}

void YAgentToolBase::StateDump(const CommandPtr& /*request*/, CommandPtr& /*reply*/) {}

void YAgentToolBase::ProfileCommand(const Zyn::YString& method, const CommandPtr& request,
                                    CommandPtr& reply)
{
    // Every parameter is read before the profile is touched.
    const Zyn::YString section = request->GetRequestParam<Zyn::YString>("section");
    // Handled first because a section is deleted without a "key", which is read only below.
    if (method == "agent_tool_profile_delete_section")
    {
        const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
        profile->DeleteSection(section);
        profile->Commit();
        return;
    }
    const Zyn::YString key = request->GetRequestParam<Zyn::YString>("key");
    if (method == "agent_tool_profile_put")
    {
        const Zyn::YString value = request->GetRequestParam<Zyn::YString>("value");
        Zyn::Profile::Put<Zyn::YString>(section, key, value);
    }
    else if (method == "agent_tool_profile_get")
    {
        reply->SetReplyResult<Zyn::YString>("value", Zyn::Profile::Get<Zyn::YString>(section, key));
    }
    else
    {
        // ServiceCommand passes only the four profile methods, so what is left here is the
        // deletion of one key.
        const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
        profile->DeleteKey(section, key);
        profile->Commit();
    }
}

// The file must lie directly in one of the listed directories: with only the log directory set, to
// /var/log, the path /var/log/kvtrace3.txt passes, while /var/log/syslog fails by its name and
// /var/log/old/kvtrace3.txt by its parent. Paths are compared as text and nothing is opened here,
// so links are left to DownloadCommand.
void YAgentToolBase::VerifyValidDownloadPath(const Zyn::File::YPath& path)
{
    const Zyn::YString& text = path.AsUnixPath();
    const Zyn::YString parent = path.GetParent().AsUnixPath();
    const Zyn::YString name = Zyn::File::YPath::GetFileFromPath(text, "/");
    bool accepted = !name.empty() && name != "." && name != "..";
    if (accepted)
    {
        accepted = false;
        // Only the ids the host set: an unset one would stand for the root.
        for (unsigned int id : kDownloadDirectories)
        {
            if (!Zyn::File::IsPathMapSet(id) || parent != Zyn::File::GetPathMap(id).AsUnixPath())
                continue;
            if ((id == kLogDirectoryId || id == kCoreDumpDirectoryId) && !IsAgentOwnFile(name))
                continue;
            accepted = true;
            break;
        }
    }
    // Keys leave the configuration directory only through their own command,
    // and names beginning with "." are the certificate layer's copies of them.
    if (accepted && Zyn::File::IsPathMapSet(6) && parent == Zyn::File::GetPathMap(6).AsUnixPath() &&
        (name == "agent.key" || name == "noauth_ecdsa.key" || name[0] == '.'))
        accepted = false;
    if (!accepted)
        throw MakeToolError(Zyn::ZYNERR_INVALID_PATH, __LINE__, "VerifyValidDownloadPath",
                            Zyn::YString(kDownloadRefusal) + text);
}

// Resolves and tests the path, then takes one of two ways: the live log is read through the
// logger, any other file through a handle whose status is tested first. Without "offset" the range
// starts at 0; for a file, length 0 means up to its end.
void YAgentToolBase::DownloadCommand(const CommandPtr& request, CommandPtr& reply)
{
    const Zyn::File::YPath path = ResolveRequestPath(*request);
    VerifyValidDownloadPath(path);
    const unsigned long long offset = request->HasRequestParam("offset")
                                          ? request->GetRequestParam<unsigned long long>("offset")
                                          : 0;
    const unsigned int length =
        request->HasRequestParam("length") ? request->GetRequestParam<unsigned int>("length") : 0;
    const auto tooLarge = [](unsigned long long size) {
        return MakeToolError(Zyn::ZYNERR_SESSION_INVALID_PACKET, __LINE__, "DownloadCommand",
                             "Packet size too large " +
                                 Zyn::Util::NumberToString<unsigned long long>(size));
    };
    // An oversized request fails before any file is opened; a length of 0 passes here and is
    // judged by the real size later.
    if (length > kMaxDownloadLength)
        throw tooLarge(length);

    const Zyn::File::YPath liveLog = Zyn::File::GetPathMap(7) + Zyn::YString(kLiveLogName);
    if (path.AsUnixPath() == liveLog.AsUnixPath())
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Reading contents of live log file offset: " << offset << " length: " << length);
        // The cast gives null both without a logger and for a logger of another class.
        Zyn::Log::YLog* logger = dynamic_cast<Zyn::Log::YLog*>(Zyn::Log::GetGlobalLogger());
        if (logger == nullptr)
            throw MakeToolError(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "DownloadCommand",
                                "No live log is being written");
        Zyn::Memory::YHeap<unsigned char> data = logger->CurrentLogContents(offset, length);
        if (data.Size() > kMaxDownloadLength)
            throw tooLarge(data.Size());
        reply->SetReplyResult<Zyn::Memory::YHeap<unsigned char>>("file_data", std::move(data));
        return;
    }

    // The directory is root's, so only the name can have been planted: never
    // follow it, never wait on a FIFO, and take only a plain file that no
    // other name shares.
    Zyn::Util::YUnxHandle handle;
    try
    {
        handle = Zyn::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // With O_NOFOLLOW a symbolic link fails with ELOOP; it gets the same refusal as a
        // forbidden path, while other errors pass unchanged.
        if (error.GetType() == Zyn::Exception::EXCEPTION_TYPE_ERRNO &&
            error.GetOriginalCcode() == ELOOP)
            throw MakeToolError(Zyn::ZYNERR_INVALID_PATH, __LINE__, "DownloadCommand",
                                Zyn::YString(kDownloadRefusal) + path.AsUnixPath());
        throw;
    }
    // Taken from the open handle rather than from the path: the file tested is then the file read,
    // even if the name is replaced meanwhile.
    const struct stat status = Zyn::File::Stat(handle);
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
        throw MakeToolError(Zyn::ZYNERR_INVALID_PATH, __LINE__, "DownloadCommand",
                            Zyn::YString(kDownloadRefusal) + path.AsUnixPath());
    const unsigned long long size = static_cast<unsigned long long>(status.st_size);
    // An offset equal to the size is allowed and gives an empty reply; a larger one must stop
    // here, or the unsigned subtraction below would wrap.
    if (offset > size)
    {
        Zyn::YStream text;
        text << "Requestor is trying to read off the end of the file.  " << path.AsUnixPath()
             << " is " << size << " bytes, client requested offset " << offset << " and length "
             << length;
        throw MakeToolError(kErrorBadParam, __LINE__, "DownloadCommand", Zyn::YString(text));
    }
    const unsigned long long remaining = size - offset;
    // For 1000 bytes, offset 900 and length 200, 100 bytes remain and 100 are read; length 50
    // reads 50, and length 0 reads all 100.
    const unsigned long long count = (length == 0 || length > remaining) ? remaining : length;
    // Reached with length 0 on a large file: the client must then ask for it in ranges.
    if (count > kMaxDownloadLength)
        throw tooLarge(count);

    // Read in pieces, so that a stop asked for meanwhile is heeded soon. The
    // buffer is not zeroed first: for a large file that alone takes seconds
    // of page faults before the first check, and the read writes every byte
    // kept (a short read cuts the rest).
    Zyn::Memory::YHeap<unsigned char> data;
    data.ResizeForOverwrite(count);
    unsigned long long done = 0;
    // A count of 20 MiB is read as 8, 8 and 4 MiB. A piece that comes back short means that the
    // file ended early, for example because it shrank after its status was taken.
    while (done < count)
    {
        Zyn::Thread::TerminateCheck();
        const unsigned long piece =
            static_cast<unsigned long>(std::min<unsigned long long>(count - done, kDownloadPiece));
        const unsigned long long read = Zyn::File::Read(handle, offset + done, piece,
                                                        data.RawOffset<unsigned char>(done, piece));
        done += read;
        if (read < piece)
            break;
    }
    data.Resize(done);
    reply->SetReplyResult<Zyn::Memory::YHeap<unsigned char>>("file_data", std::move(data));
}

// The listing is gathered whole before the reply is set; a directory that cannot be listed
// therefore answers with an empty array, not with an error.
void YAgentToolBase::RawEnumerate(const CommandPtr& request, CommandPtr& reply)
{
    const Zyn::File::YPath path = ResolveRequestPath(*request);
    const Zyn::Match::GlobDescriptor descriptor(
        request->GetRequestParam<Zyn::YString>("glob_descriptor"), true);
    Zyn::JSON::YArray children;
    // A directory that cannot be listed gives an end iterator; an error met
    // while advancing ends the walk with what was gathered.
    for (Zyn::File::YDirectoryIterator it = Zyn::File::Enumerate(path, descriptor); !it.IsEnd();
         it.increment())
    {
        const Zyn::File::DirEntry& entry = it.GetEntry();
        Zyn::JSON::YObject child;
        child.Set<Zyn::File::YPath>("path", entry.path);
        child.Set<bool>("is_directory", (entry.attributes & 0x10) != 0);
        child.Set<unsigned long long>("size", entry.size);
        children.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(child)));
    }
    reply->SetReplyResult<Zyn::JSON::YArray>("path_children", std::move(children));
}

// --- Self-upgrade

Zyn::File::YPath YAgentToolBase::GetUpgradeBase()
{
    std::lock_guard<std::mutex> lock(s_upgradeBaseMutex);
    return s_upgradeBase;
}

void YAgentToolBase::SetUpgradeBaseForTesting(const Zyn::File::YPath& base)
{
    std::lock_guard<std::mutex> lock(s_upgradeBaseMutex);
    s_upgradeBase = base.IsEmpty() ? Zyn::File::YPath(Zyn::YString(kDefaultUpgradeBase)) : base;
}

// Gives each caller a fresh directory with a random name under the base, after making sure that
// the base is a real directory of the running user. mkdir makes only the last path component, so
// the parent of the base must exist.
Zyn::File::YPath YAgentToolBase::MakePrivateUpgradeDirectory()
{
    const Zyn::File::YPath base = GetUpgradeBase();
    const Zyn::YString& text = base.AsUnixPath();
    struct stat status;
    // lstat looks at the name itself, so a symbolic link fails the directory test below instead of
    // being followed.
    if (::lstat(text.c_str(), &status) != 0)
    {
        if (errno != ENOENT)
            throw MakeErrnoError(errno, __LINE__, "MakePrivateUpgradeDirectory",
                                 "Cannot examine " + text);
        // EEXIST is no failure: another process may have made the directory since the first lstat.
        // The second lstat then puts it through the same tests as one found at once.
        if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST)
            throw MakeErrnoError(errno, __LINE__, "MakePrivateUpgradeDirectory",
                                 "Cannot make " + text);
        if (::lstat(text.c_str(), &status) != 0)
            throw MakeErrnoError(errno, __LINE__, "MakePrivateUpgradeDirectory",
                                 "Cannot examine " + text);
    }
    // Mode 0755 passes and 0775 fails for its group write bit. Whoever may write to the base could
    // rename or replace what is in it.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw MakeToolError(Zyn::ZYNERR_INVALID_PATH, __LINE__, "MakePrivateUpgradeDirectory",
                            "The upgrade directory " + text +
                                " must be a directory of root that no one else may write to");
    std::string pattern = text + "/upgrade.XXXXXX";
    // Writes the random letters over the six X in place, so pattern is the real name afterwards,
    // and makes the directory with mode 0700.
    if (::mkdtemp(&pattern[0]) == nullptr)
        throw MakeErrnoError(errno, __LINE__, "MakePrivateUpgradeDirectory",
                             "Cannot make a directory in " + text);
    return Zyn::File::YPath(Zyn::YString(pattern));
}

// Unlinking first gives the installer a new file instead of writing over the old one, whose
// contents a program still running from it keeps, and leaves the name free for the exclusive open.
// A name that does not exist is no error.
void YAgentToolBase::CreateInstallerFile(const Zyn::File::YPath& path, Zyn::File::YFile& file)
{
    file.Close();
    if (::unlink(path.AsUnixPath().c_str()) != 0 && errno != ENOENT)
        throw MakeErrnoError(errno, __LINE__, "CreateInstallerFile",
                             "Cannot remove " + path.AsUnixPath());
    file.Open(path,
              Zyn::File::OPEN_WRITE | Zyn::File::OPEN_CREATE | Zyn::File::OPEN_NO_FOLLOW_EXCLUSIVE);
}

void YAgentToolBase::CompareHash(const Zyn::YString& local, const Zyn::YString& remote,
                                 const char* function)
{
    // Only the remote text is folded, so local must already be lowercase hex: a remote "AB12"
    // matches a local "ab12".
    if (FoldCase(remote) != local)
        throw MakeToolError(Zyn::ZYNERR_MISMATCH, __LINE__, function,
                            "Hash mismatch: local=" + local + ", remote=" + remote);
}

Zyn::Time::YDuration YAgentToolBase::TimeSinceLastCommand() const
{
    const unsigned long long now = Zyn::Time::YPrecise::Now().GetTicks();
    // The subtraction is unsigned, so ticks that are not newer give zero instead of a huge time.
    // The caller must hold the upgrade mutex, which guards the stamp.
    return now > m_lastUpgradeCommandTime ? Zyn::Time::YDuration(now - m_lastUpgradeCommandTime)
                                          : Zyn::Time::YDuration::Zero();
}

void YAgentToolBase::StampUpgradeCommand()
{
    m_lastUpgradeCommandTime = Zyn::Time::YPrecise::Now().GetTicks();
}

// Ends whatever upload was in progress: with the lock id empty, data and end commands of its
// former holder raise 525.
void YAgentToolBase::ClearUpgradeData()
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    m_upgradeLockId.clear();
    m_upgradeFile.Close();
    m_upgradeHasher.Reset();
    StampUpgradeCommand();
}

// Grants the lock when it is free, when the request's session id equals the lock id in force, or
// when "force_upgrade" is true; that parameter is read only if the first two fail. A refusal is an
// ordinary reply, not an error: two seconds after the last command it gives 2000000000
// nanoseconds.
void YAgentToolBase::UpgradeStartCommand(const CommandPtr& request, CommandPtr& reply)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    const Zyn::YString sessionId = request->GetSessionId();
    const bool granted = m_upgradeLockId.empty() || sessionId == m_upgradeLockId ||
                         request->GetRequestParam<bool>("force_upgrade");
    if (!granted)
    {
        reply->SetReplyResult<unsigned long long>("time_since_last_command",
                                                  TimeSinceLastCommand().AsNanoseconds());
        reply->SetReplyResult<Zyn::YString>("lock_held_by", m_upgradeLockId);
        return;
    }
    ClearUpgradeData();
    // The file is made before the lock is handed out: a start that cannot
    // write the installer leaves no lock behind.
    CreateInstallerFile(GetInstallerPath(), m_upgradeFile);
    // A new id on every start, so the id of a displaced holder no longer matches.
    m_upgradeLockId = Zyn::Util::GenerateSecureUuid().GetString();
    StampUpgradeCommand();
    reply->SetReplyResult<Zyn::YString>("lock_id", m_upgradeLockId);
}

// Raises 525 unless the request names the lock id in force. A match also renews the time stamp; a
// wrong id leaves it, so it cannot make an abandoned upload look active.
void YAgentToolBase::CheckUpgradeSessionId(const CommandPtr& request, CommandPtr& /*reply*/)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    const Zyn::YString lockId = request->GetRequestParam<Zyn::YString>("lock_id");
    // The empty lock id of an idle tool grants nothing.
    if (!lockId.empty() && lockId == m_upgradeLockId)
    {
        StampUpgradeCommand();
        return;
    }
    Zyn::YStream text;
    text << "agent_tool_upgrade already being ran with guid: " << m_upgradeLockId
         << " and time since last command: " << TimeSinceLastCommand();
    throw MakeToolError(kErrorAlreadyUpgrading, __LINE__, "CheckUpgradeSessionId",
                        Zyn::YString(text));
}

// Appends one chunk. No position is read from the request, so the client must send the chunks in
// order; hash and file take them in that same order under one lock.
void YAgentToolBase::UpgradeDataCommand(const CommandPtr& request, CommandPtr& reply)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    CheckUpgradeSessionId(request, reply);
    const Zyn::Memory::YHeap<unsigned char> chunk =
        request->GetRequestParam<Zyn::Memory::YHeap<unsigned char>>("binary");
    // An empty chunk changes nothing but has already renewed the time stamp.
    if (chunk.Size() == 0)
        return;
    try
    {
        m_upgradeHasher.Update(static_cast<const unsigned char*>(chunk),
                               static_cast<unsigned long>(chunk.Size()));
        m_upgradeFile.Write(chunk);
    }
    catch (const Zyn::Exception::YError&)
    {
        // A chunk hashed but not (wholly) written would let a later end
        // install bytes its hash never covered: the upload starts over.
        RestartUpload();
        // The lock id stays valid, so the client can send the file again from its first chunk.
        throw;
    }
}

// Brings hash and file back to zero bytes together, since they must cover the same data.
void YAgentToolBase::RestartUpload()
{
    m_upgradeHasher.Reset();
    if (m_upgradeFile.IsOpen())
    {
        m_upgradeFile.SetLength(0);
        // Without this the next write would land at the old offset, say 4096, behind a gap of
        // zeros the hash does not cover.
        m_upgradeFile.SetOffset(0);
    }
}

// Checks the hash of all chunks, then starts the installer. The lock is held throughout, so no
// chunk can slip in between the comparison and the start.
void YAgentToolBase::UpgradeEndCommand(const CommandPtr& request, CommandPtr& reply)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    CheckUpgradeSessionId(request, reply);
    // Read before Finalize ends the running hash, so a request that fails on this parameter leaves
    // the upload able to go on.
    const Zyn::YString remote = request->GetRequestParam<Zyn::YString>("hash");
    const Zyn::YString local = m_upgradeHasher.Finalize().AsHex();
    if (FoldCase(remote) != local)
    {
        // The hasher starts afresh, and so must the file: an end that matches
        // later covers every byte that will be installed.
        RestartUpload();
        CompareHash(local, remote, "UpgradeEndCommand");
    }
    const Zyn::File::YPath path = m_upgradeFile.GetPath();
    // Closed before the start, since Linux does not execute a file that is still open for writing.
    m_upgradeFile.Close();
    InstallUpgrade(path);
    ClearUpgradeData();
}

// The whole installer comes in one request, so no lock id is asked for; any stepwise upload is
// ended first, because both write to the same installer path.
void YAgentToolBase::UpgradeCommand(const CommandPtr& request, CommandPtr& /*reply*/)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    ClearUpgradeData();
    const Zyn::File::YPath path = DownloadInstaller(request);
    InstallUpgrade(path);
}

// Writes and hashes the chunks in array order and returns the path only when the hash matches; on
// a YError the file is removed and the error passed on.
Zyn::File::YPath YAgentToolBase::DownloadInstaller(const CommandPtr& request)
{
    Zyn::Thread::YMutex::YLock lock = m_upgradeMutex.Lock();
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this), "Downloading Upgrade Installer");
    const Zyn::File::YPath path = GetInstallerPath();
    // Read before the file is made, so a request that fails on this parameter leaves an earlier
    // installer file alone.
    const Zyn::JSON::YArray chunks = request->GetRequestParam<Zyn::JSON::YArray>("binary");
    Zyn::File::YFile file;
    CreateInstallerFile(path, file);
    try
    {
        Zyn::Crypto::YSha1Hasher hasher;
        for (const boost::shared_ptr<Zyn::JSON::YValue>& element : chunks)
        {
            const Zyn::Memory::YHeap<unsigned char>& chunk = DataOf(element);
            if (chunk.Size() == 0)
                continue;
            hasher.Update(static_cast<const unsigned char*>(chunk),
                          static_cast<unsigned long>(chunk.Size()));
            file.Write(chunk);
        }
        const Zyn::YString remote = request->GetRequestParam<Zyn::YString>("hash");
        CompareHash(hasher.Finalize().AsHex(), remote, "DownloadInstaller");
        file.Close();
    }
    catch (const Zyn::Exception::YError&)
    {
        // Nothing unverified stays behind.
        file.Close();
        ::unlink(path.AsUnixPath().c_str());
        throw;
    }
    return path;
}

// --- Network test and statistics

void YAgentToolBase::NetworkTest(const CommandPtr& request, CommandPtr& reply)
{
    // The array is held in a local because DataOf returns references into its elements.
    const Zyn::JSON::YArray upstream =
        request->GetRequestParam<Zyn::JSON::YArray>("upstream_data_array");
    unsigned long total = 0;
    for (const boost::shared_ptr<Zyn::JSON::YValue>& element : upstream)
        total += DataOf(element).Size();
    reply->SetReplyResult<unsigned long>("size_upstream_data_array", total);

    const unsigned long count = request->GetRequestParam<unsigned long>("packet_count");
    const unsigned long size = request->GetRequestParam<unsigned long>("packet_size");
    // Dividing avoids the overflow that count * size could have: for 1024 blocks the limit is
    // 268435456 / 1024 = 262144 bytes, so 262145 is refused. A count of 0 skips the division and
    // gives an empty array whatever the size.
    if (count > kMaxNetworkTestBlocks || (count != 0 && size > kMaxNetworkTestBytes / count))
    {
        Zyn::YStream text;
        text << "A network test of " << count << " blocks of " << size
             << " bytes exceeds the limits of " << kMaxNetworkTestBlocks << " blocks and "
             << kMaxNetworkTestBytes << " bytes";
        throw MakeToolError(Zyn::ZYNERR_INVALID_PARAM, __LINE__, "NetworkTest", Zyn::YString(text));
    }
    Zyn::JSON::YArray downstream;
    downstream.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
    {
        Zyn::JSON::YObject block;
        block.Set<Zyn::Memory::YHeap<unsigned char>>("data",
                                                     Zyn::Memory::YHeap<unsigned char>(size));
        downstream.push_back(Zyn::JSON::YValue::Create<Zyn::JSON::YObject>(std::move(block)));
    }
    reply->SetReplyResult<Zyn::JSON::YArray>("downstream_data_array", std::move(downstream));
}

void YAgentToolBase::ResourceStatsCommand(const CommandPtr& /*request*/, CommandPtr& reply)
{
    std::vector<Zyn::YString> lines;
    // The counters are visited through a callback that appends to lines; one entry reads as name,
    // space, description, "|" and the count.
    Zyn::Stats::Iterate([&lines](const Zyn::YString& name, const Zyn::YString& description,
                                 const Zyn::Stats::YStatCounter& counter) {
        lines.push_back(name + " " + description + "|" +
                        Zyn::Util::ConvertToDisplayCount(counter.Get()));
    });
    reply->SetReplyResult<Zyn::JSON::YArray>("stats", ToJsonArray(lines));
}

Zyn::YString YAgentToolBase::GetCommandOutput(const Zyn::YString& program,
                                              const std::vector<Zyn::YString>& arguments,
                                              const Zyn::Time::YDuration& timeout)
{
    const std::vector<Zyn::YString> lines =
        Zyn::Environment::Exec(Zyn::File::YPath(program), arguments, timeout).second;
    // Newlines are put back between lines only: two lines give one newline and none at the end, so
    // a caller adds its own.
    Zyn::YString output;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (i != 0)
            output += '\n';
        output += lines[i];
    }
    return output;
}
