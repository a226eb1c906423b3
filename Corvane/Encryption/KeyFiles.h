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
    // The file's name in the set's directory ("agent.key").
    const char* name;
    const PemBuffer* contents;
    // Permission bits of the file: 0600 for private keys, 0644 for
    // certificates.
    mode_t mode;
};

// A set of key files that belong together ("agent.crt", "agent.key",
// "qov.crt") is kept in generations, so that it changes all at once:
//
//   <directory>/.<set>.<16 hex digits>/   one generation: the set's files
//   <directory>/.<set>                    link to the current generation
//   <directory>/<name>                    link to ".<set>/<name>"
//
// A reader opening <directory>/<name> sees the current generation's file.
// Files written by earlier versions as plain files in the directory (and no
// ".<set>" link) are read as they are until the first replacement.

// Writes the files as a new generation (created exclusively, never through
// a link, each file with its final permission bits and synced, then the
// generation synced) and makes it current with one rename of the ".<set>"
// link: a crash or a failure leaves either the old set or the new one, never
// a mix. A failure before that rename removes the new generation and raises
// the errno's YError (CRITICAL); once it has happened, the work left (the
// names' links, removing the old generation) is finished here or by the
// next ReadKeyFileSet and raises nothing. The directory must exist. Any
// thread; concurrent callers on the same set must serialise themselves.
void ReplaceKeyFileSet(const Zyn::File::YPath& directory, const char* set,
                       const std::vector<KeyFile>& files);

// The named files of the current generation, in the order of names, or of
// the plain files of an earlier version. Finishes the work a replacement
// left when it stopped after its rename (plain files left in place of the
// links), and removes what a stopped replacement left besides (generations
// that are not current, links not yet renamed, temporary files of earlier
// versions); that clean-up is best effort. A name that is missing (the set
// was removed) or that cannot be read raises the errno's YError (CRITICAL)
// with the name's path. Same threading as ReplaceKeyFileSet.
std::vector<PemBuffer> ReadKeyFileSet(const Zyn::File::YPath& directory, const char* set,
                                      const std::vector<const char*>& names);

namespace Detail
{
// Tests only: called before each step of ReplaceKeyFileSet that changes the
// disk (numbered from 0 in the order they run, with a short description);
// a non-zero return makes that step fail with the return as its errno. Null
// (the default) for none. Not synchronised: set it before any replacement.
typedef int (*ReplaceStepHook)(unsigned int step, const char* description);
void SetReplaceStepHook(ReplaceStepHook hook);
} // namespace Detail
} // namespace Encryption
} // namespace Corvane
