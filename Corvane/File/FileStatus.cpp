#include "Corvane/File/FileStatus.h"

#include "Zyn/Exception/YError.h"

namespace Corvane
{
namespace File
{
namespace
{
constexpr unsigned int kLogCritical = 510;
constexpr const char kSourceFile[] = "Corvane/File/FileStatus";

// The texts of the values 1 to 8, in order.
const char* const kTexts[] = {"new",     "changed",     "duplicate",   "unknown",
                              "removed", "dir_to_file", "file_to_dir", "legacy_ods"};
constexpr unsigned int kCount = sizeof kTexts / sizeof kTexts[0];
} // namespace

Zyn::YString FileStatusToString(FILE_STATUS status)
{
    const unsigned int value = static_cast<unsigned int>(status);
    if (value < 1 || value > kCount)
    {
        Zyn::YStream text;
        text << "Invalid fileStatus value: " << static_cast<int>(value);
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                         Zyn::ZYNERR_INVALID_PARAM, __LINE__, kSourceFile,
                                         "FileStatusToString", text);
    }
    return kTexts[value - 1];
}

FILE_STATUS FileStatusFromString(const Zyn::YString& text)
{
    for (unsigned int index = 0; index < kCount; ++index)
    {
        if (text == kTexts[index])
            return static_cast<FILE_STATUS>(index + 1);
    }
    throw Zyn::Exception::MakeYError(
        Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical, Zyn::ZYNERR_INVALID_PARAM, __LINE__,
        kSourceFile, "FileStatusFromString", Zyn::YString("Invalid fileStatus string: ") + text);
}

Zyn::YStream& operator<<(Zyn::YStream& stream, FILE_STATUS status)
{
    return stream << FileStatusToString(status);
}
} // namespace File
} // namespace Corvane
