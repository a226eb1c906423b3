#pragma once

#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace File
{
// How an item being backed up relates to what the agent database knows of
// it. The texts travel in the group metadata piece and appear in log lines.
enum FILE_STATUS : unsigned int
{
    FILE_STATUS_NEW = 1,
    FILE_STATUS_CHANGED = 2,
    FILE_STATUS_DUPLICATE = 3,
    FILE_STATUS_UNKNOWN = 4, // the default of every file action and metadata piece
    FILE_STATUS_REMOVED = 5,
    FILE_STATUS_DIR_TO_FILE = 6,
    FILE_STATUS_FILE_TO_DIR = 7,
    FILE_STATUS_LEGACY_ODS = 8
};

// "new", "changed", "duplicate", "unknown", "removed", "dir_to_file",
// "file_to_dir", "legacy_ods". Another value raises 58 "Invalid fileStatus
// value: " and the value as a signed number.
Zyn::YString FileStatusToString(FILE_STATUS status);
// The value whose text equals text exactly (with case). Any other text raises
// 58 "Invalid fileStatus string: " and the text.
FILE_STATUS FileStatusFromString(const Zyn::YString& text);

// Appends FileStatusToString of status (and raises as it does).
Zyn::YStream& operator<<(Zyn::YStream& stream, FILE_STATUS status);
} // namespace File
} // namespace Corvane
