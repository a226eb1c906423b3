#pragma once

#include <sys/types.h>

#include <vector>

#include "Corvane/Encryption/Encryption.h"
#include "Zyn/File/YPath.h"

namespace Corvane
{
namespace Encryption
{
// One file of a set of certificate and key files to be replaced.
struct KeyFile
{
    Zyn::File::YPath path;
    const PemBuffer* contents;
    // Permission bits of the file: 0600 for private keys, 0644 for
    // certificates.
    mode_t mode;
};

// Replaces the files together: each is first written whole to a new
// temporary file in its own directory (created exclusively, never through a
// link, with its final permission bits) and synced; only when every one is
// written are they renamed over the old files in order and the directories
// synced. A failure before the renames removes the temporary files and
// leaves every old file byte for byte; it raises the errno's YError
// (CRITICAL). The directories must exist. Any thread; concurrent callers on
// the same files must serialise themselves.
void ReplaceKeyFiles(const std::vector<KeyFile>& files);
} // namespace Encryption
} // namespace Corvane
