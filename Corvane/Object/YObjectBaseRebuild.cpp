// The rebuild of an object's agent database from the appliance's copy: a
// begin that compares commit records and, when they differ, empties the
// database; batches of file records; an end that turns them into the file
// table and stores the commit records.

#include <set>
#include <vector>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Database/YCommitRecord.h"
#include "Corvane/Database/YDatabase.h"
#include "Corvane/Database/YFileRecord.h"
#include "Corvane/Object/ObjectDocument.h"
#include "Corvane/Object/ObjectLog.h"
#include "Corvane/Object/YObject.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YValue.h"
#include "Zyn/Log/Log.h"
#include "Zyn/String/Printable.h"
#include "Zyn/String/YStream.h"

using namespace Corvane::Jobs;
using namespace Corvane::Object;
using Corvane::Database::YCommitRecord;
using Corvane::Database::YDatabase;
using Corvane::Database::YFileRecord;

namespace
{
// Each row of a rebuild batch as it arrives.
constexpr unsigned int kLogRebuildRows = 0x2000020;

bool LogEnabled(unsigned int logType)
{
    return Zyn::Log::GetGlobalLogger() != nullptr &&
           Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(logType);
}

} // namespace

std::vector<YCommitRecord> YObjectBase::ReadCommitRecords(const Zyn::IO::YCommand& request,
                                                          const char* key)
{
    const Zyn::JSON::YArray values = request.GetRequestParam<Zyn::JSON::YArray>(key);
    std::vector<YCommitRecord> records;
    records.reserve(values.size());
    for (const boost::shared_ptr<Zyn::JSON::YValue>& value : values)
        records.push_back(value->Convert<YCommitRecord>());
    return records;
}

void YObjectBase::CheckRebuildPath(const YFileRecord& record) const
{
    // The passes name each record by its job path; a path that cannot form
    // one would fail every later backup of the object.
    const Zyn::YString& text = record.path.AsUnixPath();
    const auto refuse = [&text](unsigned int line, const char* why) {
        throw MakeJobError(kErrorInvalidParam, kSourceFile, line, "DatabaseRebuildData",
                           Zyn::YString("Database rebuild row refused (") + why + "): \"" +
                               Zyn::String::Printable(text) + "\"");
    };
    if (text.find('\0') != Zyn::YString::npos)
        refuse(__LINE__, "a NUL in the path");
    if (text.empty() || text[0] != '/')
        refuse(__LINE__, "not an absolute path");
    std::size_t begin = 1;
    // The root itself, and a directory form's one trailing separator.
    std::size_t end = text.size();
    if (end > 1 && text[end - 1] == '/')
        --end;
    while (begin < end)
    {
        std::size_t next = text.find('/', begin);
        if (next == Zyn::YString::npos || next > end)
            next = end;
        const Zyn::YString component = text.substr(begin, next - begin);
        if (component.empty())
            refuse(__LINE__, "an empty component");
        if (component == "." || component == "..")
            refuse(__LINE__, "a \".\" or \"..\" component");
        begin = next + 1;
    }
    try
    {
        Backup::YJobPath::FromFilePath(GetPath(), GetOriginalPath(record.path), record.isDirectory);
    }
    catch (const Zyn::Exception::YError& error)
    {
        Zyn::YStream why;
        why << "no job path: " << error;
        refuse(__LINE__, Zyn::YString(why).c_str());
    }
}

void YObjectBase::DatabaseRebuildBegin(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                       boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
    ZYN_LOG(kLogObject, prefix, "Database rebuild begin: command received");
    // Held through the begin: a second begin, a backup open and this one
    // see each other's outcome whole.
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const int state = m_rebuildState.load();
    if (state != 0)
    {
        Zyn::YStream text;
        text << "Cannot start DB rebuild when rebuild state = " << state;
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "DatabaseRebuildBegin",
                           Zyn::YString(text));
    }
    // An open backup works on the database the rebuild would delete.
    if (m_isOpen)
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "DatabaseRebuildBegin",
                           "Cannot start DB rebuild while the object is open");
    EnsureDatabaseLoaded();
    bool started = false;
    try
    {
        const std::set<YCommitRecord> agent = m_database->GetCommits();
        const std::vector<YCommitRecord> received = ReadCommitRecords(*request, "qov_commits");
        const std::set<YCommitRecord> appliance(received.begin(), received.end());
        if (LogEnabled(kLogObjectDetail))
        {
            ZYN_LOG(kLogObjectDetail, prefix, "Database rebuild begin: qovCommits:");
            for (const YCommitRecord& record : received)
                ZYN_LOG(kLogObjectDetail, prefix,
                        Zyn::JSON::YValue::Create<YCommitRecord>(record)->Stringify(false));
            ZYN_LOG(kLogObjectDetail, prefix, "Database rebuild begin: agentCommits:");
            for (const YCommitRecord& record : agent)
                ZYN_LOG(kLogObjectDetail, prefix,
                        Zyn::JSON::YValue::Create<YCommitRecord>(record)->Stringify(false));
            ZYN_LOG(kLogObjectDetail, prefix, "");
        }
        // Two empty sets rebuild too: the appliance asks for it that way.
        const bool needed = appliance.empty() || appliance != agent;
        const bool checkOnly =
            request->HasRequestParam("check_only") && request->GetRequestParam<bool>("check_only");
        if (!needed)
        {
            ZYN_LOG(kLogCritical, prefix,
                    "Database rebuild begin: Database is already in sync: not rebuilding");
        }
        else if (checkOnly)
        {
            ZYN_LOG(kLogCritical, prefix,
                    "Database rebuild begin: rebuild is required for but has not been started "
                    "due to check_only");
        }
        else
        {
            ZYN_LOG(kLogCritical, prefix,
                    (appliance.empty()
                         ? "Database rebuild begin: rebuild forced via empty qov commits set"
                         : "Database rebuild begin: rebuild occurring because commits out of "
                           "sync"));
            m_database->DeleteAndReopen();
            m_database->CreateRebuildTempTable();
            int idle = 0;
            if (!m_rebuildState.compare_exchange_strong(idle, 1))
            {
                Zyn::YStream text;
                text << "Cannot start DB rebuild when rebuild state = " << idle;
                throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__,
                                   "DatabaseRebuildBegin", Zyn::YString(text));
            }
            started = true;
            StartPeriodicTask();
        }
        reply->SetReplyResult<bool>("rebuild_needed", needed);
    }
    catch (const Zyn::Exception::YError&)
    {
        // Held only while a rebuild runs: a listing job's check would lock
        // the object's backups out.
        if (!started)
            ReleaseDatabase();
        throw;
    }
    if (!started)
        ReleaseDatabase();
}

void YObjectBase::DatabaseRebuildData(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                      boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const int state = m_rebuildState.load();
    if ((state != 1 && state != 2) || !m_database)
    {
        Zyn::YStream text;
        text << "Cannot receive rebuild rows when rebuild state = " << state << "\n"
             << "Database rebuild rows: " << QuoteRequestParam(*request, "file_records");
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "DatabaseRebuildData",
                           Zyn::YString(text));
    }
    const Zyn::JSON::YArray rows = request->GetRequestParam<Zyn::JSON::YArray>("file_records");
    ZYN_LOG(kLogCritical, prefix,
            "Database rebuild data: command received " << rows.size() << " rows");
    if (LogEnabled(kLogRebuildRows))
        for (const boost::shared_ptr<Zyn::JSON::YValue>& row : rows)
            ZYN_LOG(kLogRebuildRows, prefix, "DB Row: " << row->Stringify(false));
    // Every row is read before any is stored: a bad one stores none.
    std::vector<YFileRecord> records;
    records.reserve(rows.size());
    for (const boost::shared_ptr<Zyn::JSON::YValue>& row : rows)
    {
        records.emplace_back(row->AsObject());
        CheckRebuildPath(records.back());
    }
    m_database->InsertToRebuild(records);
    m_rebuildState.store(2);
}

void YObjectBase::DatabaseRebuildEnd(const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                     boost::shared_ptr<Zyn::IO::YCommand>& /*reply*/)
{
    const Zyn::YString prefix = Zyn::Log::GetLogPrefix(*this);
    ZYN_LOG(kLogCritical, prefix, "Database rebuild end: command received");
    // Stopped before the object lock is taken: a running tick may want it.
    StopPeriodicTask();
    Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
    const int state = m_rebuildState.load();
    if (state == 0 || !m_database)
    {
        Zyn::YStream text;
        text << "Cannot end DB rebuild when rebuild state = " << state << "\n"
             << "Database commit records: " << QuoteRequestParam(*request, "commit_records");
        throw MakeJobError(kErrorInvalidCommand, kSourceFile, __LINE__, "DatabaseRebuildEnd",
                           Zyn::YString(text));
    }
    // Read whole before the file table is replaced: a malformed end changes
    // nothing.
    const std::vector<YCommitRecord> commits = ReadCommitRecords(*request, "commit_records");
    if (state != 2)
        ZYN_LOG(kLogCritical, prefix,
                "Database rebuild end: Rebuild occurred with no rows being sent. Rebuild state = "
                    << state << "\nDatabase commit records: "
                    << QuoteRequestParam(*request, "commit_records"));
    ZYN_LOG(kLogObjectDetail, prefix,
            "Database rebuild end: commit rows: " << QuoteRequestParam(*request, "commit_records"));
    ZYN_LOG(kLogCritical, prefix, "Database rebuild end: Rebuilding database index");
    try
    {
        m_database->RebuildIndices();
        ZYN_LOG(kLogCritical, prefix, "Database rebuild end: Adding commit records");
        for (const YCommitRecord& record : commits)
            m_database->AddOrUpdate(record);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The object goes back to closed and lets its database go: the
        // commit records were not all stored, so the next open asks for a
        // new rebuild.
        ZYN_LOG(kLogCritical, prefix, "Database rebuild end failed: " << error);
        m_rebuildState.store(0);
        ReleaseDatabase();
        throw;
    }
    m_rebuildState.store(0);
    ZYN_LOG(kLogCritical, prefix, "Database rebuild end: Database rebuild is complete");
    ReleaseDatabase();
}
