#pragma once

#include <mutex>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Install
{

// The journal of one installer run: what its rules set aside and made, so
// that a run that did not finish (a crash, SIGKILL, a lost machine) is
// finished or undone by the next one. A root-owned file in a directory root
// alone can change, opened O_APPEND; every entry is one write, synced before
// the act it announces. The run removes the file when it ends whole (its
// finalize pass or a complete roll-back done).
//
// Entries: "set aside" (a name renamed to its backup), "made" (a file, link
// or directory the run created), "moved" (an existing item renamed to a
// place of the run's choosing), "copy kept" (a file the run changes in place,
// its bytes kept in a backup beside it first) and "finalizing" (the run
// succeeded and deletes its backups). Recover reads them: before
// "finalizing" it undoes the run (last entry first: what was made is
// removed, what was set aside is put back, what was moved goes back, a kept
// copy's bytes are written back); after it, it finishes the run (the backups
// and copies left are deleted). Each step is idempotent: a recovery that is
// itself interrupted is taken up again by the next run.
class YJournal
{
public:
    // Creates the journal at path (a file left there raises 33: it must be
    // recovered first). Raises 254 when the directory is not root's alone,
    // an errno error when the file cannot be made.
    explicit YJournal(const Zyn::File::YPath& path);
    // Closes the file; it stays unless Complete removed it.
    ~YJournal();
    YJournal(const YJournal&) = delete;
    YJournal& operator=(const YJournal&) = delete;

    // Each records its act before it is done. Thread-safe; raise an errno
    // error when the entry cannot be written and synced.
    void RecordSetAside(const Zyn::File::YPath& original, const Zyn::File::YPath& backup);
    void RecordMade(const Zyn::File::YPath& path);
    // The item at source is about to be renamed to destination.
    void RecordMoved(const Zyn::File::YPath& source, const Zyn::File::YPath& destination);
    // Before the regular file at original is changed in place: copies it to
    // copy (a new name beside it, made exclusively, never through a link,
    // with the file's mode and owner), syncs the copy and records it. The
    // copy is journaled as made once created and before it is written, so
    // that a copy cut short is removed, and as kept once it is whole. Raises an errno error
    // (the copy removed again) when it cannot be made; 58 for a file larger
    // than 64 MiB or no regular file. The caller deletes the copy when its
    // rule is finalized or rolled back (DropCopy).
    void KeepCopy(const Zyn::File::YPath& original, const Zyn::File::YPath& copy);
    // Deletes a copy KeepCopy made; a failure is logged, never raised.
    static void DropCopy(const Zyn::File::YPath& copy);
    void RecordFinalizing();
    // The run ended whole: the journal goes.
    void Complete();

    // Finishes or undoes the run the journal at path names, logs every step
    // and removes the journal. Returns false when there was none. A step
    // that fails is logged as CRITICAL; the journal then stays (for the next
    // run to try again) and 254 is raised naming the step.
    static bool Recover(const Zyn::File::YPath& path);

    // Called with the count of entries this journal holds after each entry
    // is synced; none outside tests, which end a run there (SIGKILL) to
    // check what the next run finds.
    static void SetEntryHookForTest(void (*hook)(size_t entries));

private:
    void Write(const Zyn::YString& entry);

    Zyn::File::YPath m_path;
    int m_fd;
    size_t m_entries = 0;
    std::mutex m_lock;
};

} // namespace Install
} // namespace Zyn
