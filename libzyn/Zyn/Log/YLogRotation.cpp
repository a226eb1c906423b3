/*
 * Rotates the live log in two halves. RotateIfDue runs under the logger's lock on a thread that
 * logs: it renames the live file to the pending name, swaps in a fresh file and starts the rotator
 * thread. LogRotator then moves the older files up, renames the pending one and compresses it,
 * working from the values StartRotator copied for it. Failures of either half go to
 * RotationFailed, whose growing pause decides when RotateIfDue tries again.
 */
#include <cstdio>

#include "Zyn/Compression/YZip.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/File/Attributes.h"
#include "Zyn/File/OpenFlags.h"
#include "Zyn/File/Primitives.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/LogFiles.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Time/YPrecise.h"

namespace Zyn
{
namespace Log
{
namespace
{
constexpr unsigned int kLogCritical = 510;
// The pause after a failed rotation doubles from the first to the last.
constexpr unsigned long long kFirstRetryPause = 1000000000ULL;
constexpr unsigned long long kLastRetryPause = 64 * kFirstRetryPause;

unsigned long long MonotonicNow()
{
    return Time::YPrecise::Now().GetTicks();
}
} // namespace

void YLog::RotateIfDue()
{
    // A run in progress still reads m_rotationNames and its companions, so no new rotation may
    // begin before it ends.
    if (!m_file->IsOpen() || m_rotator.IsActive() || m_file->GetOffset() < m_param.maxSize)
        return;
    if (m_retryAt != 0 && MonotonicNow() < m_retryAt)
        return;
    try
    {
        // Reaps the previous run; its failures were handled by the run itself.
        m_rotator.Join();
    }
    catch (const std::exception&)
    {
    }
    const LogFileNames names(m_param.path);
    try
    {
        // If the rename worked but opening the new file failed, the pending name exists and is
        // still being written. Without this flag the next attempt would take it for an earlier
        // rotation and hand it to the rotator.
        if (!m_displaced)
        {
            // An earlier rotation not yet archived goes first; the live file
            // grows meanwhile.
            if (File::DoesFileExist(names.Pending()))
            {
                StartRotator(names);
                return;
            }
            // From here on the open file is the pending one, whatever fails.
            File::Rename(m_param.path, names.Pending());
            m_displaced = true;
        }
        // Opened before the swap, so that a failure leaves m_file on the old file and lines keep
        // landing there.
        std::unique_ptr<File::YFile> fresh = std::make_unique<File::YFile>();
        OpenLogFile(*fresh, m_param.path, true);
        m_file.swap(fresh);
        m_displaced = false;
        // After the swap this is the renamed file; it is let go before the rotator starts to
        // compress it.
        fresh.reset();
        StartRotator(names);
    }
    catch (const std::exception& e)
    {
        // The current file keeps taking lines; the step runs again later.
        if (!m_rotationReported)
        {
            // Written straight to the file, because a line logged from inside FlushInternal on
            // this thread would be dropped. It must come before RotationFailed, which sets
            // m_rotationReported.
            const YString line = GetLogPrefix(*this) + "Log rotation failed: " + e.what();
            if (GetGlobalRegistrar().IsMessageEnabled(kLogCritical))
                WriteStamped(Stamp() + " " + line + "\n");
        }
        RotationFailed(e.what());
    }
}

void YLog::StartRotator(const LogFileNames& names)
{
    // Copies, so that the run can read them without the lock while m_param changes.
    m_rotationNames = std::make_unique<LogFileNames>(names);
    m_rotationMaxFiles = m_param.maxLogFiles;
    m_rotationPath = m_param.path;
    m_rotator.Start();
}

void YLog::LogRotator()
{
    const YString prefix = GetLogPrefix(*this);
    bool done = false;
    YString failure("a rotated file could not be moved or archived");
    try
    {
        const LogFileNames& names = *m_rotationNames;
        // An archive is only replaced once the older ones have moved along.
        done = RotateLogFiles(m_rotationPath) &&
               RemoveDestinationAndRenameIfExists(names.Pending(), names.Rotated(1)) &&
               CompressLog(names.Rotated(1), names.Archive(1), File::YPath(names.fileName));
    }
    catch (const Exception::YError& error)
    {
        ZYN_LOG_TO(this, kLogCritical, prefix,
                   "LogRotator caught an error while performing rotation: " << error);
        failure = error.GetSummary();
    }
    catch (const std::exception& error)
    {
        failure = YString(error.what());
    }
    // The retry state is shared with RotateIfDue, so the outcome is recorded under the lock that
    // the archiving above did without.
    const Thread::YMutex::YLock lock = GetMutex().Lock();
    if (done)
        RotationSucceeded();
    else if (!m_rotator.IsTerminated())
        RotationFailed(failure);
}

bool YLog::RotateLogFiles(const File::YPath& /*path*/)
{
    const LogFileNames& names = *m_rotationNames;
    bool moved = true;
    // Goes from the highest number down so that each target is vacated first: with 3 files, 2
    // moves to 3, then 1 to 2, which frees 1. With 1 file nothing moves, and CompressLog replaces
    // the only archive. An N1.E left by a failed compression travels along in the same way.
    for (unsigned int k = m_rotationMaxFiles; k >= 2; --k)
    {
        moved = RemoveDestinationAndRenameIfExists(names.Archive(k - 1), names.Archive(k)) && moved;
        moved = RemoveDestinationAndRenameIfExists(names.Rotated(k - 1), names.Rotated(k)) && moved;
    }
    return moved;
}

bool YLog::RemoveDestinationAndRenameIfExists(const File::YPath& source,
                                              const File::YPath& destination)
{
    try
    {
        // A gap in the numbering, as in the first rotations, counts as success.
        if (!File::DoesFileExist(source))
            return true;
        File::DeleteFile(destination);
        File::Rename(source, destination);
        return true;
    }
    catch (const Exception::YError& error)
    {
        ZYN_LOG_TO(this, kLogCritical, GetLogPrefix(*this),
                   "RemoveDestinationAndRenameIfExists"
                       << "(" << source << ", " << destination << ") caught exception: " << error);
        return false;
    }
}

bool YLog::CompressLog(const File::YPath& source, const File::YPath& archive,
                       const File::YPath& entry)
{
    if (!File::DoesFileExist(source))
        return true;
    const YString prefix = GetLogPrefix(*this);
    ZYN_LOG_TO(this, kLogCritical, prefix,
               "Compressing log file: " << source << " to: " << archive);
    bool written = false;
    try
    {
        // The archive is created exclusively, so an old one must go first; with a single archive
        // kept, no earlier step has moved it.
        File::DeleteFile(archive);
        {
            Compression::YZip zip(archive, true, File::OPEN_NO_FOLLOW_EXCLUSIVE);
            zip.Add(source, entry, true);
            zip.Finalize();
        }
        // Set once the archive is complete, so that a failure to delete source does not make the
        // handler throw the finished archive away.
        written = true;
        File::DeleteFile(source);
    }
    catch (const Exception::YError& error)
    {
        ZYN_LOG_TO(this, kLogCritical, prefix,
                   "An error occurred while compressing log file: "
                       << source << " to output path: " << archive << " exception: " << error);
        // The lines stay in source: no half-written archive is left beside it.
        if (!written)
        {
            try
            {
                File::DeleteFile(archive);
            }
            catch (const Exception::YError&)
            {
            }
        }
        return false;
    }
    ZYN_LOG_TO(this, kLogCritical, prefix,
               "Original log file was removed after compression: " << source);
    return true;
}

void YLog::RotationFailed(const YString& what)
{
    if (!m_rotationReported)
    {
        m_rotationReported = true;
        std::fprintf(stderr, "Rotating the log %s failed; retrying later: %s\n",
                     m_param.path.AsUnixPath().c_str(), what.c_str());
    }
    // Failures in a row wait 1, 2, 4 and so on up to 64 seconds, then stay at 64.
    m_retryPause =
        m_retryPause == 0 ? kFirstRetryPause : std::min(2 * m_retryPause, kLastRetryPause);
    m_retryAt = MonotonicNow() + m_retryPause;
}

void YLog::RotationSucceeded()
{
    // Ends the run of failures: the next one is reported again and starts from the first pause. A
    // zero m_retryAt means that no pause is pending.
    m_rotationReported = false;
    m_retryPause = 0;
    m_retryAt = 0;
}
} // namespace Log
} // namespace Zyn
