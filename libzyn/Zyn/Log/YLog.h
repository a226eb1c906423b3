#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Zyn/File/YFile.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/YLogBase.h"
#include "Zyn/Memory/YHeap.h"
#include "Zyn/Signal/YSignal.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YThread.h"

namespace Zyn
{
namespace Log
{
struct LogFileNames;

// The file logger: writes every line of a message, stamped with date and time,
// to the live log file N.E, optionally echoes it on standard output, and keeps
// the file small. Once the file holds maxSize bytes, a rotation renames it to
// N1.Etmp and starts a fresh N.E; the "Log Rotator" thread then moves the
// older files along (Nk.zip to N(k+1).zip, the oldest one dropped), renames
// N1.Etmp to N1.E and compresses it into N1.zip, an archive with the one
// deflated entry N.E.
//
// Files are opened without following symbolic links and must be regular
// files of our own with one link; new files are created exclusively with mode
// 0600. A rotation that fails (a read-only, full or removed directory) is
// reported once on standard error and in the log, and retried with a growing
// pause; the live file keeps taking lines meanwhile and no line is lost.
//
// One recursive lock (the base's) guards the file and the settings; the
// rotator thread works on the rotated files without it.
class YLog : public YLogBase
{
public:
    // The logger's settings: a plain value.
    struct Param
    {
        // Defaults, with maxSize ("logMaxSize", 100 MiB) and maxLogFiles
        // ("logMaxLogFiles", 3) read from section "configuration" of the system
        // profile; both defaults when the profile or either value cannot be
        // read. maxSize is at least 1 MiB and maxLogFiles at least 1.
        explicit Param(File::YPath logPath = File::YPath(YString()));

        // Replaces path (normalised); returns this Param.
        Param& SetPath(File::YPath logPath);

        // Stamps in local time; false stamps in UTC.
        bool localTime;
        // Every stamped line also goes to standard output (not flushed).
        bool consoleEcho;
        // Opening writes the header lines (command line, OS, host, user).
        bool writeHeader;
        // Opening empties the file; cleared after every open.
        bool truncateOnOpen;
        // Every line carries the process id after its stamp ("[pid 123]"),
        // for a log that several processes write.
        bool stampProcessId;
        // The rotation threshold in bytes.
        unsigned long long maxSize;
        // The number of archives kept.
        unsigned int maxLogFiles;
        // The live log file.
        File::YPath path;
    };

    typedef Signal::YSignal<void(const YString&)> LineSignal;

    // A closed logger with the settings of Param(): reads the system profile
    // and never fails.
    YLog();
    // Closes the file, stops the rotator and waits for it.
    ~YLog() override;

    YLog(const YLog&) = delete;
    YLog& operator=(const YLog&) = delete;

    // Opens the log file of param (appending, or emptied with truncateOnOpen)
    // and takes its settings; nothing, not even the settings, when the file is
    // open already. An empty path opens no file. Raises when the file cannot
    // be opened or a header step fails (the user name's failure only drops its
    // line); the settings stay taken.
    void Open(Param param);
    // Closes the file and asks the rotator to stop. Lines logged afterwards
    // still reach the line hook, LineWritten and the console echo.
    void Close();
    bool IsOpen() const;
    // A copy of the live log file's path (taken under the logger's lock);
    // empty before the first Open.
    File::YPath GetPath() const;
    // Closes the file and waits for the rotator; lines written afterwards
    // reach what Close leaves.
    void Retire() override;
    // Retires the logger, then gives it a new logger's state: closed, the
    // settings of Param(), no line hook, no rotation failure on record. Its
    // thread contexts and LineWritten's connections stay. Lets the global
    // file logger serve again after it was detached or replaced.
    void Renew();
    // Whether the rotator thread is archiving a rotated file now.
    bool IsRotating() const;

    // Bytes of the live file from offset: length bytes, or up to its end when
    // length is 0 or reaches beyond it; empty when offset lies beyond the end.
    // A closed logger raises ZYNERR_INVALID_PARAM (58).
    Memory::YHeap<unsigned char> CurrentLogContents(unsigned long long offset,
                                                    unsigned long long length);

    // Writes the context's lines, each trimmed and stamped (tabs become four
    // blanks, carriage returns end lines, empty lines are dropped), resets the
    // context and starts a rotation when the file has reached maxSize; then,
    // with the logger's lock released, hands each line to the line hook and
    // LineWritten. Never raises: what an observer throws is dropped (the
    // unwinding of a cancelled thread aside). A message logged by this
    // logger's own work on the same thread (line hook, LineWritten, errors of
    // the file layer) is dropped.
    void FlushInternal(YLogCtx& ctx) override;

    // Emitted with every line written, without its stamp, outside the
    // logger's lock.
    LineSignal LineWritten;

private:
    // Calls the observers with each line; lock not held.
    void NotifyObservers(const std::vector<std::string>& lines, const LineHook& hook,
                         bool signalled);
    void OpenInternal();
    void LogHeaderOpen();
    // Closes the file; never raises. Lock held.
    void CloseFile();
    // The rotation step of FlushInternal (lock held, busy count 1): renames
    // the live file to N1.Etmp, opens a new one and starts the rotator.
    void RotateIfDue();
    void StartRotator(const LogFileNames& names);
    void LogRotator();
    // Moves the numbered files one place along; false when a move failed.
    bool RotateLogFiles(const File::YPath& path);
    // Deletes destination and renames source to it, when source exists;
    // false (after logging why) when that failed.
    bool RemoveDestinationAndRenameIfExists(const File::YPath& source,
                                            const File::YPath& destination);
    // Compresses source into archive as the entry, then deletes source; false
    // (after logging why) when that failed, and source stays.
    bool CompressLog(const File::YPath& source, const File::YPath& archive,
                     const File::YPath& entry);

    // Writes text (stamped lines) at the file's position; false after a
    // failure, which leaves no part of text in the file. Lock held.
    bool WriteStamped(const std::string& text);
    // The date-and-time stamp of now (kept for the current second). Lock held.
    const std::string& Stamp();
    // Records a failed rotation: reported on standard error once per run of
    // failures, retried after a pause that doubles up to a limit. Lock held.
    void RotationFailed(const YString& what);
    void RotationSucceeded();

    // FlushInternal and CurrentLogContents calls in progress; above 1 only
    // when the logger's own work on the calling thread logs.
    std::atomic<unsigned int> m_busy;
    Thread::YThread m_rotator;

    // Guarded by the lock.
    std::unique_ptr<File::YFile> m_file;
    Param m_param;
    // The open file is N1.Etmp: renamed aside, no new live file made yet.
    bool m_displaced;
    long long m_stampSecond;
    std::string m_stamp;
    bool m_stampLocal;
    // The pause before the next rotation attempt (ns), when it ends
    // (monotonic ns), and whether the run of failures was reported.
    unsigned long long m_retryPause;
    unsigned long long m_retryAt;
    bool m_rotationReported;
    bool m_writeReported;

    // What the rotator run works on; set before each start, read by the run.
    std::unique_ptr<LogFileNames> m_rotationNames;
    unsigned int m_rotationMaxFiles;
    File::YPath m_rotationPath;
};

// Opens the global file logger on path with param's settings, "consoleOutput"
// (echo) of section "configuration" of the system profile and the header;
// then enables the log types named (comma-separated) by "debugOutput" of that
// section, so the header is written under CRITICAL only. Raises
// ZYNERR_NOT_INITIALIZED (22) when the global logger is no file logger, and
// the errors of the profile and of YLog::Open; when the profile cannot be
// opened, the log is opened with param's settings first, so that the caller
// can log the failure.
void Open(const File::YPath& path, YLog::Param param);

// The global logger when it is a file logger, else null.
YLog* GetGlobalFileLogger();
} // namespace Log
} // namespace Zyn
