#pragma once

#include "Zyn/File/YFile.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Log
{
// The names of a log N.E and of its rotated files, all in its directory.
struct LogFileNames
{
    // Splits the log's file name at its last dot (no dot: N is the whole
    // name and E is empty).
    explicit LogFileNames(const File::YPath& log);

    // N1.Etmp: the live file renamed aside by a rotation ("N1.tmp" without E).
    File::YPath Pending() const;
    // Nk.E ("Nk" without E): a rotated copy not compressed (yet).
    File::YPath Rotated(unsigned int k) const;
    // Nk.zip: the k-th newest archive.
    File::YPath Archive(unsigned int k) const;

    File::YPath directory;
    YString stem;      // N
    YString extension; // E
    YString fileName;  // N.E
};

// Opens a log file read-write for the logger: never through a symbolic link,
// and only a regular file of our own with one link (ZYNERR_FILE_ACCESS_DENIED,
// 79, otherwise). A missing file is created exclusively with mode 0600; an
// existing one is given mode 0600. With createOnly an existing file fails
// with ZYNERR_FILE_EXISTS (33). Errors of the file layer propagate.
void OpenLogFile(File::YFile& file, const File::YPath& path, bool createOnly);
} // namespace Log
} // namespace Zyn
