#pragma once

#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"

namespace Corvane
{
namespace File
{
// How an item being backed up relates to what the agent database knows of it.
// Set by the object on the file actions it completes, carried to the
// appliance as text by the group metadata piece. There is no value 0; 4
// (unknown) is the default of every file action and group metadata piece.
enum FILE_STATUS : unsigned int
{
    FILE_STATUS_NEW = 1,
    FILE_STATUS_CHANGED = 2,
    FILE_STATUS_DUPLICATE = 3,
    FILE_STATUS_UNKNOWN = 4,
    FILE_STATUS_REMOVED = 5,
    FILE_STATUS_DIR_TO_FILE = 6,
    FILE_STATUS_FILE_TO_DIR = 7,
    FILE_STATUS_LEGACY_ODS = 8
};

// "new", "changed", "duplicate", "unknown", "removed", "dir_to_file",
// "file_to_dir", "legacy_ods". A value outside 1-8 raises 58 "Invalid
// fileStatus value: " and the value as a signed number.
Zyn::YString FileStatusToString(FILE_STATUS status);
// The value whose text equals text exactly (with case); any other text raises
// 58 "Invalid fileStatus string: " and the text.
FILE_STATUS FileStatusFromString(const Zyn::YString& text);

// Appends FileStatusToString(status) (and raises as it does).
Zyn::YStream& operator<<(Zyn::YStream& stream, FILE_STATUS status);
} // namespace File
} // namespace Corvane
