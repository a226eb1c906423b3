#pragma once

#include <dirent.h>

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Match/Descriptor.h"

namespace Zyn
{
namespace File
{

// One open directory listing. Closes its stream when destroyed. Used by one
// thread at a time.
struct FindInfo
{
    FindInfo() = default;
    FindInfo(const FindInfo&) = delete;
    FindInfo& operator=(const FindInfo&) = delete;
    ~FindInfo();

    DIR* dir = nullptr;
    // Device number of the listed directory: an entry on another device is a
    // mount point.
    unsigned long long device = 0;
};

// One listed entry. Names are used exactly as the file system stores them
// (no Unicode normalisation); a name that is not valid UTF-8 is still listed
// by its bytes.
struct DirEntry
{
    DirEntry();

    // The directory's path joined with the entry's name; empty for "no entry".
    YPath path;
    // Framework attribute bits (Attributes.h) of the entry itself; 0 when the
    // entry carries an error.
    unsigned int attributes;
    // Size in bytes (0 for directories and links, and with an error).
    unsigned long long size;
    // Set when the entry could not be examined (it vanished, ...).
    Zyn::Exception::YError error;

    bool IsErrorSet() const { return error.IsErrorSet(); }
};

// The first entry of the directory at path (an empty entry when path is a
// symbolic link: links are never listed through). Opening fails with the
// mapped errno (type 0, code MapErrno(errno, 111)); a missing path raises
// what GetAttributes raises; an empty directory raises ZYNERR_NOT_FOUND (66).
// The descriptor is not used.
DirEntry EnumerateFirst(const YPath& path, const Zyn::Match::Descriptor& descriptor,
                        FindInfo& info);
// The next entry ("." and ".." skipped). The end of the listing raises
// ZYNERR_NOT_FOUND (66); a read failure raises its mapped errno, and a
// directory removed while it is read ends with ZYNERR_FILE_NOT_FOUND instead
// of 66. A failure to examine one entry is carried in its error field.
DirEntry EnumerateNext(const FindInfo& info, const YPath& path);

// Called for each accepted entry; false keeps a directory from being
// descended into (the listing goes on).
typedef boost::function<bool(const DirEntry&)> EntryFunction;
// Called, when not empty, for a directory that cannot be opened or read
// (with the directory's entry; an empty entry for the top directory).
typedef boost::function<void(const Zyn::Exception::YError&, const DirEntry&)> ErrorFunction;

// Lists the directory at path depth-first and pre-order in the file system's
// order. Entries whose names pass the descriptor (type none: every entry)
// reach entryFunction; with recursive set every subdirectory is descended
// into whatever its name (links never are). A YError raised by entryFunction
// ends the listing of that directory. Failures to open or read a directory
// go to errorFunction when it is set and are otherwise skipped silently.
// Each directory is entered relative to its parent's descriptor, so the walk
// reaches any depth and any path length with a bounded number of open
// descriptors (older ancestors are entered again through ".." after a device
// and inode check). A walk cut short (an ancestor moved away meanwhile, no
// descriptor left) is reported to errorFunction or, without one, logged as
// critical. An invalid pattern raises.
void Enumerate(const YPath& path, const Zyn::Match::Descriptor& descriptor, bool recursive,
               const EntryFunction& entryFunction, const ErrorFunction& errorFunction);

// A listing of one directory in progress. Copies share one stream: advancing
// one advances it for all. Loop while !m_end, use m_entry, call increment();
// afterwards m_error tells whether the listing failed.
class YDirectoryIterator
{
public:
    // The end iterator, with no error.
    YDirectoryIterator();
    // An end iterator carrying error.
    explicit YDirectoryIterator(const Zyn::Exception::YError& error);
    YDirectoryIterator(DirEntry entry, const YPath& path, const Zyn::Match::Descriptor& descriptor,
                       const boost::shared_ptr<FindInfo>& info);
    YDirectoryIterator(const YDirectoryIterator& other) = default;
    YDirectoryIterator& operator=(const YDirectoryIterator& other) = default;
    YDirectoryIterator(YDirectoryIterator&& other) = default;
    YDirectoryIterator& operator=(YDirectoryIterator&& other) = default;

    // Advances to the next accepted entry or to the end; nothing at the end.
    // An invalid pattern raises.
    void increment();

    bool IsEnd() const { return m_end; }
    const DirEntry& GetEntry() const { return m_entry; }
    const Zyn::Exception::YError& GetError() const { return m_error; }

    DirEntry m_entry;
    boost::shared_ptr<FindInfo> m_findInfo;
    Zyn::Match::Descriptor m_descriptor;
    YPath m_path;
    bool m_end;
    Zyn::Exception::YError m_error;
};

// Lists one directory: an end iterator (with the error when the directory
// could not be listed; without one when it is empty or nothing matches) or
// one at the first accepted entry. An invalid pattern raises.
YDirectoryIterator Enumerate(const YPath& path, const Zyn::Match::Descriptor& descriptor);

// The accepted entries of the callback form in visiting order, entries that
// carry an error included.
std::vector<DirEntry> QueryFiles(const YPath& path, const Zyn::Match::Descriptor& descriptor,
                                 bool recursive);

} // namespace File
} // namespace Zyn
