/*
 * Moves the agent database file to another volume when its own runs short of room, and back to its
 * original path when there is space again. MoveDatabaseIfNeeded ranks the volumes by free space
 * and tries them in turn; TryMoveToOriginalVolume handles the return trip. Both hand the work to
 * LiveMove, which closes the database, copies the file, records the new path under fileStores in
 * the system profile, deletes the source and reopens. That profile entry is the switch point:
 * until it names the new file, the source must stay intact.
 */
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "Corvane/Database/DatabaseLog.h"
#include "Corvane/Database/Unix/DatabaseFiles.h"
#include "Corvane/Database/YDatabase.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/SystemProfile.h"
#include "zovIzizod/Core/YGlobal.h"
#include "zovIzizod/Volume/YVolume.h"
#include "zovIzizod/Volume/YVolumeManager.h"

namespace Corvane
{
namespace Database
{
namespace
{
// A move away starts below 1 GiB free, but a target needs 4 GiB beyond the database size. The wide
// gap keeps a freshly moved database from qualifying for another move straight away.
const unsigned long long kRoomToStay = 0x40000000ULL;    // 1 GiB
const unsigned long long kRoomToMoveTo = 0x100000000ULL; // 4 GiB above the size
const unsigned long long kRoomSuitable = 0x80000000ULL;  // 2 GiB above the size
// One byte short of 100 MiB (104857599), so it is compared with <= rather than <.
const unsigned long long kLastResortRoom = 0x63fffffULL; // under 100 MiB: out of space

// Not owned here: whoever sets a manager must keep it alive for as long as the database code may
// use it.
std::atomic<Backup::Volume::YVolumeManager*> s_volumeManager{nullptr};

bool IsMoveDisabled()
{
    return Zyn::Profile::OpenSystem()->Get<bool>("configuration", "disableDatabaseMove", false);
}

// Returns the error rather than throwing it, so that each caller throws at its own place and
// passes its own line and function name.
Zyn::Exception::YError MakeOutOfSpace(unsigned int line, const char* function)
{
    return MakeDatabaseError(kErrorOutOfDiskSpace, kLogCritical, line, function,
                             "No free space for agent database");
}

// Puts [fileStores] name = value in the shared system profile only (no
// commit), or removes the key when value is empty; for undoing a failed
// commit, so that memory and file agree again.
void RestoreStoreEntry(const Zyn::YString& name, const Zyn::YString& value, bool wasSet)
{
    // wasSet, not the value, picks the branch: an entry that existed with an empty value is put
    // back empty, while one that never existed is deleted. Errors are swallowed because the
    // callers are already reporting a failure of their own, which must not be replaced.
    try
    {
        const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
        if (wasSet)
            profile->PutKeyValue("fileStores", name, value);
        else
            profile->DeleteKey("fileStores", name);
    }
    catch (const Zyn::Exception::YError&)
    {
    }
}
} // namespace

void YDatabase::SetVolumeManager(Backup::Volume::YVolumeManager* manager)
{
    // Passing null brings back the global manager, since GetVolumeManager falls back to it.
    s_volumeManager.store(manager);
}

Backup::Volume::YVolumeManager& YDatabase::GetVolumeManager()
{
    // Loaded once into a local, so that the null test and the dereference see the same pointer
    // even if another thread calls SetVolumeManager in between.
    Backup::Volume::YVolumeManager* manager = s_volumeManager.load();
    return manager != nullptr ? *manager : Backup::GetGlobal().GetVolumeManager();
}

// Returns an empty path when the database stays put, or the directory it was moved to, and throws
// the out-of-space error when no volume would take it. Force skips the free-space test but not the
// profile option that disables moves.
Zyn::File::YPath YDatabase::MoveDatabaseIfNeeded(bool force)
{
    const Zyn::File::YPath current = GetCurrentPath();
    Backup::Volume::YVolumeManager& manager = GetVolumeManager();
    boost::shared_ptr<Backup::Volume::YVolume> volume;
    try
    {
        volume = manager.VolumeOfFilename(current);
        // Exactly 1 GiB free still counts as enough to stay.
        if (!force && volume->GetFreeBytes() >= kRoomToStay)
            return Zyn::File::YPath(Zyn::YString());
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Not knowing where the database is tells nothing about its room:
        // it stays where it is unless a move is forced.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to find the volume that the agent database is supposed to be on; "
                "leaving it where it is. Error was "
                    << error);
        if (!force)
            return Zyn::File::YPath(Zyn::YString());
        // The lookup may have succeeded and the free-space query failed, so volume can be set
        // here. Clearing it marks the current volume as unknown: the checks below then skip their
        // tests against it.
        volume.reset();
    }

    if (IsMoveDisabled())
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Automatic database move prevented by profile option");
        // With moves disabled, low space is tolerated until almost nothing is left. For example,
        // 500 MiB free returns an empty path, while 50 MiB free throws.
        if (volume && volume->GetFreeBytes() <= kLastResortRoom)
            throw MakeOutOfSpace(__LINE__, "MoveDatabaseIfNeeded");
        return Zyn::File::YPath(Zyn::YString());
    }

    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Database move is necessary. Finding volume to move database to.");
    // A target must hold the whole file and still have 4 GiB to spare, so a 2 GiB database needs a
    // volume with at least 6 GiB free.
    unsigned long long needed = GetSize();
    const Backup::Volume::VolumeMap list = manager.GetVolumeList(3, true);
    if (!list.empty())
        needed += kRoomToMoveTo;

    std::vector<std::pair<unsigned long long, boost::shared_ptr<Backup::Volume::YVolume>>>
        candidates;
    for (const auto& entry : list)
    {
        const boost::shared_ptr<Backup::Volume::YVolume>& v = entry.second;
        try
        {
            // Compares the volumes themselves, not the pointers, since the list may hold a
            // different object for the same volume.
            if (volume && *v == *volume)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Database move ignoring volume "
                            << v->GetDisplayPath().AsUnixPath()
                            << " because it currently contains the database.");
                continue;
            }
            // Read once and stored with the candidate, so that the check and the sort work on the
            // same figure even if the free space changes meanwhile.
            const unsigned long long free = v->GetFreeBytes();
            if (free < needed)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Database move ignoring volume " << v->GetDisplayPath().AsUnixPath()
                                                         << " because it has less than 4 GB free.");
                continue;
            }
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Database move will consider volume " << v->GetDisplayPath().AsUnixPath());
            candidates.emplace_back(free, v);
        }
        catch (const Zyn::Exception::YError& error)
        {
            // One unreadable volume must not end the search, so it is dropped and the loop goes on
            // with the next.
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Caught exception while looping through volumes, ignoring volume. error: "
                        << error);
        }
    }
    // Most free space first; volumes with equal space keep their order from the list. Free sizes
    // of 10, 40 and 20 GiB are tried as 40, 20, 10.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    const Zyn::YString fileName = Zyn::File::YPath::GetFileFromPath(current.AsUnixPath(), "/");
    for (const auto& candidate : candidates)
    {
        const Zyn::File::YPath directory =
            candidate.second->GetPath(false) + Zyn::YString(kMovedDirectoryName);
        const Zyn::File::YPath target = directory + fileName;
        try
        {
            // A YError here moves on to the next candidate. LiveMove removes its partial copy and
            // reopens the source before it rethrows a failed copy, so the next attempt starts from
            // the same file.
            LiveMove(current, target);
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Moved database from \"" << current.AsUnixPath() << "\" to \""
                                             << GetCurrentPath().AsUnixPath() << "\"");
            return directory;
        }
        catch (const Zyn::Exception::YError& error)
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Failed to move database from " << current.AsUnixPath() << "\" to \""
                                                    << target.AsUnixPath()
                                                    << "\" Because: " << error);
        }
    }
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Failed to find a suitable volume for the database");
    // Reached when no volume qualified and also when every candidate failed; the individual causes
    // are in the log only.
    throw MakeOutOfSpace(__LINE__, "MoveDatabaseIfNeeded");
}

void YDatabase::TryMoveToOriginalVolume()
{
    const Zyn::File::YPath current = GetCurrentPath();
    const Zyn::File::YPath original = GetOriginalPath();
    if (current.AsUnixPath() == original.AsUnixPath())
        return;
    if (IsMoveDisabled())
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "TryMoveToOriginalVolume disabled, database move prevented by profile option");
        return;
    }
    try
    {
        const boost::shared_ptr<Backup::Volume::YVolume> volume =
            GetVolumeManager().VolumeOfFilename(original);
        if (!volume->IsAccessible())
        {
            throw MakeDatabaseError(Zyn::ZYNERR_CANNOT_DETERMINE_VOLUME, kLogFstore, __LINE__,
                                    "TryMoveToOriginalVolume",
                                    "Database original volume no longer accessible: " +
                                        original.AsUnixPath());
        }
        // Uses the same margin as the move away: a 3 GiB database goes back once the original
        // volume has 7 GiB free. About 4 GiB then remain, well above the 1 GiB that would send it
        // off again.
        if (volume->GetFreeBytes() < GetSize() + kRoomToMoveTo)
            return;
    }
    catch (const Zyn::Exception::YError&)
    {
        ZYN_LOG(kLogFstore, Zyn::Log::GetLogPrefix(*this),
                "Database original volume no longer exists: " << original.AsUnixPath());
    }
    try
    {
        LiveMove(current, original);
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Moved database from \"" << current.AsUnixPath() << "\" to \""
                                         << original.AsUnixPath() << "\"");
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Logged and not rethrown: going back is optional, so a failure does not reach the caller.
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to move the database back to the original path even though there was "
                "enough space on the disk: "
                    << original.AsUnixPath() << error);
    }
}

void YDatabase::LiveMove(const Zyn::File::YPath& from, const Zyn::File::YPath& to)
{
    // The write lock and the file turn are held until the method returns, covering the time when
    // the database is closed and its path is changing.
    Zyn::Thread::YReadWriteMutex::YLock lock = m_lock.WriteLock();
    const YFileTurn turn(*this);
    // Must come before any deletion: if both paths name one file, clearing the target below would
    // destroy the source.
    if (IsSameFile(from, to))
        return;
    // The directory and path checks run before Close(), so a failure in them leaves an open
    // database open and the profile untouched.
    const Zyn::File::YPath directory = to.GetParent();
    if (directory == GetOriginalPath().GetParent())
        Zyn::File::CreatePath(directory, true);
    else
        CreatePrivateDirectory(directory);
    // A target that GetCurrentPath would not take would be written to the
    // profile and then ignored: the database would reopen empty at the
    // original path while its rows sat unused at the target.
    if (to.AsUnixPath() != GetOriginalPath().AsUnixPath() && !IsOwnStorePath(to))
    {
        throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "LiveMove",
                                "Not a place this database's file can live: " + to.AsUnixPath());
    }

    // Taken before Close(), so that the failure path can restore the state it found: reopened if
    // it was open, left closed if it was not.
    const bool wasOpen = static_cast<bool>(m_backing);
    Close();
    const boost::shared_ptr<Zyn::Profile::YProfile> profile = Zyn::Profile::OpenSystem();
    const bool wasSet = profile->IsSet("fileStores", m_name);
    const Zyn::YString oldValue =
        wasSet ? profile->GetKeyValue("fileStores", m_name) : Zyn::YString();
    bool copied = false;
    try
    {
        // The last connection's close folds the log into the file; a log
        // left behind (another process still has the file open) would be
        // lost by the copy.
        if (Zyn::File::DoesFileExist(Zyn::File::YPath(from.AsUnixPath() + "-wal")))
        {
            throw MakeDatabaseError(
                Zyn::ZYNERR_FILE_ACCESS_DENIED, kLogCritical, __LINE__, "LiveMove",
                "The database's write-ahead log is still in use: " + from.AsUnixPath());
        }
        // Clears an older database at the target along with its companion files, which would
        // otherwise end up lying beside the new copy as if they belonged to it.
        Zyn::File::DeleteFile(to);
        RemoveCompanions(to);
        // Set before the copy starts, so that a copy that fails halfway is deleted too. If
        // clearing the target fails, the flag is still false and the handler leaves the target
        // alone.
        copied = true;
        CopyFileDurably(from, to);
        try
        {
            // Written after the durable copy has finished, so the profile does not point to a file
            // that is still incomplete.
            Zyn::Profile::Put<Zyn::YString>("fileStores", m_name, to.AsUnixPath());
        }
        catch (...)
        {
            RestoreStoreEntry(m_name, oldValue, wasSet);
            throw;
        }
        // The source goes only once the new path is the one that will be
        // opened (the volume may have changed since the check above).
        if (GetCurrentPath().AsUnixPath() != to.AsUnixPath())
        {
            // Here the Put itself succeeded, so the new path may already be saved. Restoring the
            // entry in memory is not enough and the old state has to be committed as well.
            RestoreStoreEntry(m_name, oldValue, wasSet);
            Zyn::Profile::OpenSystem()->Commit();
            throw MakeDatabaseError(Zyn::ZYNERR_INVALID_PARAM, kLogCritical, __LINE__, "LiveMove",
                                    "The moved file would not be taken as the database: " +
                                        to.AsUnixPath());
        }
    }
    catch (const Zyn::Exception::YError&)
    {
        if (copied)
        {
            try
            {
                Zyn::File::DeleteFile(to);
            }
            catch (const Zyn::Exception::YError& error)
            {
                ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                        "Could not remove the incomplete copy " << to.AsUnixPath() << ": "
                                                                << error);
            }
        }
        // The source has not been touched yet, so the database can carry on from it. The caller
        // still gets the original error.
        if (wasOpen)
            OpenInternal();
        throw;
    }

    // Committed: the new file is the database; the old one may go.
    try
    {
        // A failure here is logged only, because the move has already taken effect; the cost is a
        // leftover file at the old path.
        Zyn::File::DeleteFile(from);
        RemoveCompanions(from);
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Could not delete the moved database's old file " << from.AsUnixPath() << ": "
                                                                  << error);
    }
    OpenInternal();
    // Set last, so it keeps its earlier value when the reopen throws or when both paths were the
    // same file.
    m_moved = true;
}

// Picks a volume without moving anything. exclude may be null, in which case no volume is ruled
// out; the result is never null, because finding none throws the out-of-space error.
boost::shared_ptr<Backup::Volume::YVolume>
YDatabase::FindSuitableVolume(unsigned long long size,
                              const boost::shared_ptr<Backup::Volume::YVolume>& exclude)
{
    boost::shared_ptr<Backup::Volume::YVolume> best;
    unsigned long long bestFree = 0;
    for (const auto& entry : GetVolumeManager().GetVolumeList(3, true))
    {
        const boost::shared_ptr<Backup::Volume::YVolume>& v = entry.second;
        if (exclude && *v == *exclude)
            continue;
        const unsigned long long free = v->GetFreeBytes();
        // The margin here is 2 GiB, half of what MoveDatabaseIfNeeded asks: a size of 1 GiB needs
        // 3 GiB free.
        if (free < size + kRoomSuitable)
            continue;
        // The strict comparison keeps the first of several volumes with equal free space.
        if (!best || free > bestFree)
        {
            best = v;
            bestFree = free;
        }
    }
    if (!best)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to find a suitable volume for the database");
        throw MakeOutOfSpace(__LINE__, "FindSuitableVolume");
    }
    return best;
}

} // namespace Database
} // namespace Corvane
