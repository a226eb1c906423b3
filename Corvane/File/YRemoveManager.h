#pragma once

#include <memory>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/File/IFileManager.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"
#include "Zyn/Time/YUtc.h"
#include "zovIzizod/File/YSelectionManager.h"

namespace Corvane
{
namespace Database
{
class YDatabase;
class YDatabaseIterator;
} // namespace Database

namespace File
{
// The pass after the second pass: walks the agent database, files first and
// then directories (each in descending path order, so contents come before
// their directory), and hands out a REMOVE for every recorded item this job
// did not back up that lies where the second pass walked ("removemgr") or is
// no longer selected at all ("removeunsel"). File records go to whichever
// stream asks; the directory records all go to one stream (the directory
// stream) while the others are told FLUSH_REPLY. A closed directory stream
// hands that role to the next stream that asks.
class YRemoveManager : public IFileManager
{
public:
    typedef boost::function<Zyn::File::YPath(Zyn::File::YPath)> PathTransform;
    typedef boost::function<void(const Zyn::File::YPath&)> IncludeTopCallback;

    // Opens the walk over the file records (the database's in-memory table
    // must be empty), calls includeTop for each include top of the
    // second-pass selections and reads [configuration] nextFileTimeout
    // (default 20 minutes). An empty cancellation query never answers true.
    YRemoveManager(Backup::File::YSelectionManager removeUnselectedSelections,
                   Backup::File::YSelectionManager secondPassSelections,
                   Backup::File::YSelectionManager thirdPassSelections,
                   boost::shared_ptr<Database::YDatabase> database,
                   const Zyn::Time::YUtc& backupSessionTime, PathTransform transform,
                   IncludeTopCallback includeTop, Zyn::YString logPrefix,
                   boost::function<bool()> isCancelled);
    ~YRemoveManager() override;

    Zyn::YString GetLogPrefix() const override { return m_logPrefix; }
    // The next REMOVE for the stream, FLUSH_REPLY while another stream walks
    // the directories, TIMEOUT when one call has spent the next-file timeout
    // (the next call goes on from the same record), NO_MORE_FILES at the end.
    YFileAction NextFile(const Zyn::YString& streamId) override;
    // A closed directory stream gives up its role.
    void BackupStreamClosed(const Zyn::YString& streamId) override;
    void Cancel(bool cancel) override;

    // The longest time one call may walk records.
    virtual Zyn::Time::YDuration GetNextFileTimeout();

protected:
    YFileAction EnumerateNext();
    bool ShouldFileBeRemoved(const Zyn::File::YPath& path);

private:
    Zyn::Time::YDuration m_nextFileTimeout;
    Zyn::Thread::YMutex m_mutex;
    Zyn::Time::YUtc m_backupSessionTime;
    Backup::File::YSelectionManager m_removeUnselectedSelections;
    Backup::File::YSelectionManager m_secondPassSelections;
    Backup::File::YSelectionManager m_thirdPassSelections;
    boost::shared_ptr<Database::YDatabase> m_database;
    std::unique_ptr<Database::YDatabaseIterator> m_iterator;
    // 0 files, 1 directories, 2 done.
    int m_state;
    // The iterator still has to be restarted on the directories (a failed
    // restart is tried again by the next call).
    bool m_restartForDirectories;
    // Empty while no stream holds the directory role.
    Zyn::YString m_directoryStreamId;
    PathTransform m_transform;
    IncludeTopCallback m_includeTop;
    Zyn::YString m_logPrefix;
    boost::function<bool()> m_isCancelled;
};
} // namespace File
} // namespace Corvane

namespace Zyn
{
namespace Log
{
template <>
inline YString
GetLogPostfix<Corvane::File::YRemoveManager>(const Corvane::File::YRemoveManager& pass)
{
    return " " + pass.GetLogPrefix();
}
} // namespace Log
} // namespace Zyn
