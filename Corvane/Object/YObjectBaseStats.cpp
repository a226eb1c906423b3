// The statistics of an object, its periodic task and its state dumps.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YStream.h"
#include "Zyn/Time/YPrecise.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;
using Corvane::Database::YDatabase;

namespace
{
// Cuts the text behind its last character that is not NUL. "ab" followed by two NULs has that
// character at index 1, so the erase starts at 2. NULs between other characters stay, and a text
// that is empty or all NULs finds no such character and is erased from 0.
void DropTrailingNuls(std::string& text)
{
    const std::string::size_type last = text.find_last_not_of('\0');
    text.erase(last == std::string::npos ? 0 : last + 1);
}

// A stream's dump as part of the object's: every line behind a tab. The
// dump ends with a line feed, after which no tab is left dangling.
std::string IndentStreamDump(const Zyn::YString& dump)
{
    // The loop below adds a tab only behind a line feed, so the first line gets its tab here.
    std::string text = "\t" + std::string(dump);
    // Must come before the loop: a NUL left behind the final line feed would end up behind its
    // tab, and the check for a dangling tab would miss it.
    DropTrailingNuls(text);
    std::string indented;
    indented.reserve(text.size() + 16);
    for (char c : text)
    {
        indented += c;
        if (c == '\n')
            indented += '\t';
    }
    // "a\nb\n" has grown to "\ta\n\tb\n\t" by now and loses the last tab. An empty dump is just
    // the leading tab here and comes out empty.
    if (!indented.empty() && indented.back() == '\t')
        indented.pop_back();
    return indented;
}

// The dump of the stream of id, empty when it closed meanwhile.
template <typename Manager>
Zyn::YString StreamDump(const Manager& manager, const Zyn::YString& id)
{
    typename Manager::StreamPtr stream;
    try
    {
        // The id comes from a list taken earlier, so the stream may be gone by now and the YError
        // counts as an empty dump. The dump itself is made outside the try, so an error from
        // LogDumpString still reaches the caller.
        stream = manager.Get(id);
    }
    catch (const Zyn::Exception::YError&)
    {
        return Zyn::YString();
    }
    return stream->LogDumpString();
}
} // namespace

// Statistics.

Zyn::JSON::YObject YObjectBase::GetStats(bool withPerformance) const
{
    // An object without a job reports its backup streams; the restore streams are used only for a
    // job that is neither backup nor listing.
    const bool backup = m_job == nullptr || m_job->IsBackupOrListing();
    const std::vector<Corvane::File::StreamStats> streams =
        backup ? m_backupStreams.GetEachStreamStats() : m_restoreStreams.GetEachStreamStats();
    unsigned long long size = 0;
    unsigned long long sent = 0;
    unsigned long long skipped = 0;
    Zyn::JSON::YArray array;
    for (const Corvane::File::StreamStats& stream : streams)
    {
        size += stream.sizeData;
        sent += stream.sizeSent;
        skipped += stream.sizeSkipped;
        array.push_back(Zyn::JSON::YValue::Create<Corvane::File::StreamStats>(stream));
    }
    // The counters are read without any lock: each is exact, the set is a
    // snapshot of independent values.
    unsigned long long total = 0;
    // The total has its own pass over the counters. While work goes on, a counter may grow before
    // the second pass copies it, so total_actions need not equal the sum of the values stored per
    // action.
    for (unsigned int type = 0; type < kActionTypeCount; ++type)
        total += m_counters[type].load();
    unsigned long long actions[kActionTypeCount];
    for (unsigned int type = 0; type < kActionTypeCount; ++type)
        actions[type] = m_counters[type].load();
    const unsigned long long changed = m_counters[kChangedCounter].load();
    const unsigned long long unchanged = m_counters[kUnchangedCounter].load();
    const unsigned long long now = Zyn::Time::YPrecise::Now().GetTicks();
    std::string performance;
    if (withPerformance)
    {
        // Gathered only on request, but the key is set below in either case, so a reader such as
        // Every30SecondsTasks finds it, if only with an empty text.
        performance = GetSystemPerformanceInfo();
        DropTrailingNuls(performance);
    }

    Zyn::JSON::YObject stats;
    // Both values are unsigned, so a clock behind the start would wrap to a huge number. A start
    // of 500 and a now of 480 give 0.
    stats.Set<unsigned long long>("interval",
                                  now > m_statsIntervalStart ? now - m_statsIntervalStart : 0);
    stats.Set<unsigned long long>("total_size", size);
    stats.Set<unsigned long long>("total_size_sent", sent);
    stats.Set<unsigned long long>("total_size_skipped", skipped);
    stats.Set<unsigned long long>("total_actions", total);
    stats.Set<unsigned long long>("changed_files", changed);
    stats.Set<unsigned long long>("unchanged_files", unchanged);
    stats.Set<Zyn::JSON::YArray>("stream_stats_array", std::move(array));
    // The counter index doubles as the ActionType value, which gives each counter its key. The
    // order of the enum and that of m_counters must therefore stay the same.
    for (unsigned int type = 0; type < kActionTypeCount; ++type)
        stats.Set<unsigned long long>(
            YFileAction::ActionToString(static_cast<YFileAction::ActionType>(type)), actions[type]);
    stats.Set<Zyn::YString>("system_performance_info", Zyn::YString(performance));
    return stats;
}

// This implementation has no figures to give, so GetStats stores an empty text even when asked for
// performance.
Zyn::YString YObjectBase::GetSystemPerformanceInfo() const
{
    return Zyn::YString();
}

// The periodic task.

void YObjectBase::Every30SecondsTasks()
{
    // The local pointer keeps the database alive through the move, even if the object lets go of
    // its own reference meanwhile. Without a database the move is skipped and the performance part
    // still runs.
    const boost::shared_ptr<YDatabase> database = GetDatabase();
    if (database)
    {
        bool force = false;
        // The flag is tested first, so the option is no longer read once a forced move has been
        // made.
        if (!m_forcedMoveDone &&
            Zyn::Profile::OpenSystem()->Get<bool>("debug", "forceDatabaseMove", false))
        {
            ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                    "Forcing database move because of config option.");
            force = true;
        }
        const Zyn::File::YPath moved = database->MoveDatabaseIfNeeded(force);
        // An empty path means nothing was moved. A forced try that ends so leaves m_forcedMoveDone
        // unset, and the next run forces again.
        if (!moved.IsEmpty())
        {
            AddWarning(YWarning::DATABASE_MOVED, {moved.AsUnixPath()});
            if (force)
                m_forcedMoveDone = true;
        }
    }

    // GetStats would treat a missing job as a backup; here it ends the task, as does any job that
    // is not a backup.
    if (m_job == nullptr || !m_job->IsBackup())
        return;
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    // Either log type is enough to write the stats, but only this one makes GetStats gather the
    // system text. With the stream type alone, the system line below goes out with an empty text.
    const bool system = registrar.IsMessageEnabled(kLogSystemPerformance);
    if (!system && !registrar.IsMessageEnabled(kLogStreamPerformance))
        return;
    const Zyn::JSON::YObject stats = GetStats(system);
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Performance Stats:" << stats.AsString(true));
    ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "System Performance Stats:" << stats.Get<Zyn::YString>("system_performance_info",
                                                                   kLogZynExc));
}

// State dumps.

void YObjectBase::LogDump(int logType) const
{
    // Only the name is logged here; the full state is in the text that LogDumpString builds.
    ZYN_LOG(static_cast<unsigned int>(logType), Zyn::Log::GetLogPrefix(*this),
            "Dump object '" << GetLogDisplayName() << "'");
}

Zyn::YString YObjectBase::LogDumpString() const
{
    // The maps are copied under the object lock; the streams are asked
    // without it.
    unsigned int groupCount;
    std::map<std::pair<Zyn::File::YPath, bool>, Backup::YJobPath> jobPaths;
    std::map<Zyn::YString, bool> awaiting;
    std::map<Zyn::YString, bool> committed;
    bool descriptorsFinal;
    {
        // Each lock lives in its own block and is released before the next is taken, so this
        // method sets no order between the two mutexes. The price is that the job paths may be
        // from a slightly later moment than the other maps.
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        groupCount = m_groupCount.load();
        awaiting = m_streamsAwaitingStateTransition;
        committed = m_committedBeforeRemoveStep;
        descriptorsFinal = m_descriptorsFinal;
    }
    {
        std::lock_guard<std::mutex> lock(m_jobPathCacheMutex);
        jobPaths = m_fsPathToJobPathCache;
    }
    Zyn::YStream text;
    text << "Object name: '" << GetLogDisplayName() << "'\n";
    text << "m_groupCount = " << groupCount << "\n";
    text << "fsPathToJobPathCache\n";
    for (const auto& entry : jobPaths)
        text << "\t Path: " << entry.first.first.AsUnixPath()
             << " isDirectory: " << (entry.first.second ? 1 : 0)
             << " Job path : " << entry.second.AsString() << "\n";
    text << "Streams awaiting state transition map:\n";
    for (const auto& entry : awaiting)
        text << "\t Stream: " << entry.first << " value: " << (entry.second ? 1 : 0) << "\n";
    text << "Committed before remove step map:\n";
    for (const auto& entry : committed)
        text << "\t Stream: " << entry.first << " value: " << (entry.second ? 1 : 0) << "\n";
    text << "m_descriptorsFinal = " << (descriptorsFinal ? 1 : 0) << "\n";
    text << "Backup streams:\n";
    // The ids are a list taken once. A stream that closes before its turn still gets its heading,
    // with nothing below it.
    for (const Zyn::YString& id : m_backupStreams.GetStreamIdList())
    {
        text << "LogDump for backup stream: " << id << "\n";
        text << IndentStreamDump(StreamDump(m_backupStreams, id));
    }
    text << "Restore streams:\n";
    // Restore streams follow the same pattern, and either list may be empty, which leaves just the
    // title line.
    for (const Zyn::YString& id : m_restoreStreams.GetStreamIdList())
    {
        text << "LogDump for restore stream: " << id << "\n";
        text << IndentStreamDump(StreamDump(m_restoreStreams, id));
    }
    return Zyn::YString(text);
}
