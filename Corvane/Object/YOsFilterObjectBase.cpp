/*
 * Builds an object whose exclude filters are read from ini profiles while it is constructed. The
 * constructor first registers the path macros, then runs AddIniFilter over the system profile and
 * over the filter file in the configuration directory. AddIniFilter turns each value of the
 * object's profile section into a descriptor and adds it to the object. OpenFilterFile waits a
 * limited time for a file that refuses access, so construction can block for about ten seconds and
 * can throw.
 */
#include "Corvane/Object/YOsFilterObjectBase.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/Util/YMacroManager.h"
#include "zovIzizod/File/YSelectionPathDescriptor.h"

using namespace Corvane::Jobs;

namespace
{
const char kSourceFile[] = "Corvane/Object/YOsFilterObjectBase";
const char kFilterFileName[] = "kvfilter.ini";
constexpr unsigned int kErrorIoTimeout = 103;   // ZYNERR_IO_TIMEOUT
constexpr unsigned int kErrorAccessDenied = 79; // ZYNERR_FILE_ACCESS_DENIED
constexpr auto kFilterFileTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// Path ids of the directories the filters may name, and the directory of
// the filter file.
constexpr unsigned int kPathIdTemp = 5;
constexpr unsigned int kPathIdConfig = 6;
constexpr unsigned int kPathIdLog = 7;
constexpr unsigned int kPathIdDatabase = 9;

// An open refused for want of access (or because another opener holds the
// file's lock).
bool IsAccessRefusal(const Zyn::Exception::YError& error)
{
    // The same refusal can arrive as an errno or as the library's own code, and the error type
    // tells which of the two numbers to compare.
    if (error.GetType() == Zyn::Exception::EXCEPTION_TYPE_ERRNO)
        return error.GetOriginalCcode() == EACCES || error.GetOriginalCcode() == EPERM;
    return error.GetType() == Zyn::Exception::EXCEPTION_TYPE_CCODE &&
           error.GetCcode() == kErrorAccessDenied;
}

// The filter file as a private profile. While it cannot be opened for want
// of access it is tried again every 50 ms, for up to ten seconds.
std::unique_ptr<Zyn::Profile::YProfile> OpenFilterFile(const Zyn::File::YPath& path)
{
    const auto deadline = std::chrono::steady_clock::now() + kFilterFileTimeout;
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        // The time left shrinks with each pass and is handed to the profile as its own limit. It
        // stops at 0 because the cast to unsigned below would turn a negative rest into a huge
        // one.
        const auto left = now < deadline ? deadline - now : std::chrono::nanoseconds(0);
        try
        {
            return std::make_unique<Zyn::Profile::YProfile>(
                path, Zyn::Time::YDuration(static_cast<unsigned long long>(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())));
        }
        catch (const Zyn::Exception::YError& error)
        {
            // Waiting helps only against a refusal, so other errors leave at once.
            if (!IsAccessRefusal(error))
                throw;
        }
        // Tested after the attempt, so at least one is made. A refusal at 9.97 s still sleeps 50
        // ms and gets a last try at about 10.02 s with no time left, and only then is the timeout
        // thrown.
        if (std::chrono::steady_clock::now() >= deadline)
            throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogZynExc,
                                             kErrorIoTimeout, __LINE__, kSourceFile,
                                             "YOsFilterObjectBase",
                                             "Timed out opening profile " + path.AsUnixPath());
        std::this_thread::sleep_for(kRetryPause);
    }
}
} // namespace

YOsFilterObjectBase::YOsFilterObjectBase(YObjectBase* parent,
                                         boost::shared_ptr<YObjectInfo> objectInfo)
    : YObject(parent, std::move(objectInfo))
    , m_macros(std::make_unique<Zyn::Util::YMacroManager>())
{
    // The macros must be in place before the first AddIniFilter call, which expands every value
    // through them.
    m_macros->Add("pathDatabase", Zyn::File::GetPathMap(kPathIdDatabase));
    m_macros->Add("pathTemp", Zyn::File::GetPathMap(kPathIdTemp));
    m_macros->Add("pathLog", Zyn::File::GetPathMap(kPathIdLog));

    AddIniFilter(*Zyn::Profile::OpenSystem());

    const Zyn::File::YPath filterFile = Zyn::File::GetPathMap(kPathIdConfig) + kFilterFileName;
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Adding filters from: " << filterFile.AsUnixPath());
    // An error from here leaves the constructor, so no object comes into being without the filters
    // of this file.
    std::unique_ptr<Zyn::Profile::YProfile> profile = OpenFilterFile(filterFile);
    AddIniFilter(*profile);
}

// Defined here, where the included header makes YMacroManager a complete type, so that m_macros
// can delete it.
YOsFilterObjectBase::~YOsFilterObjectBase() = default;

void YOsFilterObjectBase::AddIniFilter(Zyn::Profile::YProfile& profile)
{
    profile.EnumKeys(
        GetProfileSectionName(),
        [this](const Zyn::YString& /*key*/, const Zyn::YString& value) {
            const Zyn::File::YPath expanded(m_macros->Expand(value));
            const Backup::File::YSelectionPathDescriptor descriptor(
                expanded.RemoveFile(),
                Zyn::Match::GlobDescriptor(
                    Zyn::File::YPath::GetFileFromPath(expanded.AsUnixPath(), "/"), true),
                Backup::File::YSelectionDescriptor::RECURSION_DIRECTORY,
                Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE, true);
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Adding ini exclude: " << descriptor.ToString());
            AddDescriptor(descriptor);
            return true;
        },
        Zyn::Match::AnyDescriptor());
}

bool YOsFilterObjectBase::IsVisibleToUser() const
{
    return false;
}

YOsFilterObject::YOsFilterObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : YOsFilterObjectBase(parent, std::move(objectInfo))
{
}

YOsFilterObject::~YOsFilterObject() = default;
