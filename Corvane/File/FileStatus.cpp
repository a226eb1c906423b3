/*
 * Converts a file status to its text and back through one table, so that both directions agree.
 * The table's position stands in for the enum value, shifted by the first status, and the stream
 * operator goes through the same conversion. Input that has no counterpart raises an error; no
 * default is substituted.
 */
#include "Corvane/File/FileStatus.h"

#include "Zyn/Exception/YError.h"

namespace Corvane
{
namespace File
{
namespace
{
const char kSourceFile[] = "Corvane/File/FileStatus";
const unsigned int kLogCritical = 510;
const unsigned int kErrorInvalidParam = 58; // ZYNERR_INVALID_PARAM

// The order must follow the enum's: index 2 plus FILE_STATUS_NEW (1) gives 3, "duplicate".
// Reordering one side alone would silently change what is written.
const char* const kTexts[] = {"new",     "changed",     "duplicate",   "unknown",
                              "removed", "dir_to_file", "file_to_dir", "legacy_ods"};
const unsigned int kCount = sizeof(kTexts) / sizeof(kTexts[0]);
} // namespace

Zyn::YString FileStatusToString(FILE_STATUS status)
{
    // Checked before indexing because a cast can put any number into the enum: 0 would wrap to a
    // huge index.
    const unsigned int value = static_cast<unsigned int>(status);
    if (value < FILE_STATUS_NEW || value > FILE_STATUS_LEGACY_ODS)
    {
        Zyn::YStream text;
        text << "Invalid fileStatus value: " << static_cast<int>(value);
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                         kErrorInvalidParam, __LINE__, kSourceFile,
                                         "FileStatusToString", Zyn::YString(text));
    }
    return kTexts[value - FILE_STATUS_NEW];
}

FILE_STATUS FileStatusFromString(const Zyn::YString& text)
{
    for (unsigned int index = 0; index < kCount; ++index)
    {
        if (text == kTexts[index])
            return static_cast<FILE_STATUS>(index + FILE_STATUS_NEW);
    }
    Zyn::YStream message;
    message << "Invalid fileStatus string: " << text;
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogCritical,
                                     kErrorInvalidParam, __LINE__, kSourceFile,
                                     "FileStatusFromString", Zyn::YString(message));
}

Zyn::YStream& operator<<(Zyn::YStream& stream, FILE_STATUS status)
{
    return stream << FileStatusToString(status);
}
} // namespace File
} // namespace Corvane
