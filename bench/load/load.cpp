// The load client: the appliance's backup and restore drivers on the libZyn
// session layer, for the performance run. It authenticates like the
// appliance stand-in (its certificate, the challenge, a reconnect session),
// runs one job over several TLS connections (one per stream) and keeps what
// it receives in the appliance store's format, so that the stand-in can
// restore from it and the checker judge it. In its timed runs it takes the
// hash texts the agent sends without hashing again; with --check it hashes
// every data piece and every stream.
//
//   e2e_load backup  --port P --appliance DIR --store DIR --root DIR
//                    [--client-id ID] [--streams N] [--check]
//   e2e_load restore --port P --appliance DIR --store DIR --target DIR
//                    [--backup ID] [--streams N]
//
// The appliance directory is the stand-in's: "appliance.crt" and its key,
// and once paired "qov.crt" and its key.
//
// Prints one JSON line: what it counted, its wall time and its own CPU time.

#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../AgentHost.h"
#include "JobPaths.h"
#include "LoadStore.h"
#include "Zyn/Memory/FreedBuffers.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"

namespace
{
using AgentBench::Heap;
using AgentBench::Result;
using Zyn::JSON::YArray;
using Zyn::JSON::YObject;
using Zyn::JSON::YValue;

const unsigned int kLogType = 15;

// The line recorded is the one in this function and not the caller's, so the text has to tell the
// failures apart.
[[noreturn]] void Fail(const std::string& text)
{
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogType,
                                     Zyn::ZYNERR_INVALID_PARAM, __LINE__, "bench/load/load",
                                     "e2e_load", text);
}

// Microseconds spent waiting for the agent's replies, by command, and for
// the store writers.
std::mutex s_waitedMutex;
// Guarded by s_waitedMutex. The times of all threads are added up, so a total can exceed the run's
// wall time: four streams that each wait 2 seconds on one command give 8.
std::map<std::string, unsigned long long> s_waitedUs;

void NoteWait(const std::string& what, std::chrono::steady_clock::time_point started)
{
    const unsigned long long waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count();
    std::lock_guard<std::mutex> lock(s_waitedMutex);
    s_waitedUs[what] += waited;
}

// Sends one request and waits for its reply; a failure names the command.
Zyn::IO::YCommand::Ptr Call(Zyn::IO::YSession& session, const std::string& method,
                            const Zyn::JSON::YObject& params = Zyn::JSON::YObject())
{
    try
    {
        const auto asked = std::chrono::steady_clock::now();
        Zyn::IO::YCommand::Ptr reply = AgentBench::Call(session, method, params);
        // Reached only when the reply arrived; a request that throws adds nothing to the waiting
        // time.
        NoteWait(method, asked);
        return reply;
    }
    catch (const Zyn::Exception::YError& error)
    {
        // The agent's error code is kept and the command put in front of its text, so main can
        // print which request failed.
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogType,
                                         error.GetCcode(), __LINE__, "bench/load/load", "Call",
                                         method + ": " + std::string(error.GetInfo()));
    }
}

// Filled and checked by Parse, then read by all threads without a lock, so it must not change once
// the job starts.
struct Options
{
    std::string mode;
    unsigned short port = 0;
    std::string appliance;
    std::string store;
    std::string root;
    std::string target;
    std::string clientId = "load client";
    // 0 means that no backup was asked for, and the latest complete one is restored.
    long long backup = 0;
    unsigned int streams = 4;
    // Makes BackupStream compare metadata, pieces and whole streams with their hashes, and do its
    // store writes on its own thread instead of a writer's.
    bool check = false;
};

// Makes a random version 4 UUID. The generator is shared and streams commit at the same time,
// hence the lock. The "4" is the version, and the mask sets the variant: top bits 0xffff become
// 0x3fff | 0x8000 = 0xbfff, so that group begins with 8, 9, a or b. The text is 36 characters and
// fits the buffer with its end mark.
std::string Uuid()
{
    static std::mutex mutex;
    static std::mt19937_64 random(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    char text[40];
    const unsigned long long a = random();
    const unsigned long long b = random();
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx", a >> 32,
                  (a >> 16) & 0xffff, a & 0xfff, ((b >> 48) & 0x3fff) | 0x8000,
                  b & 0xffffffffffffULL);
    return text;
}

// A session authenticated as the appliance stand-in does it and registered:
// with the pairing certificate ("qov.crt") in TLS when the appliance
// directory holds one (two-way at once), else with the appliance
// certificate and the one-way challenge.
boost::shared_ptr<Zyn::IO::YSession> Authenticated(const Options& options)
{
    const bool paired = ::access((options.appliance + "/qov.crt").c_str(), F_OK) == 0;
    const std::string name = paired ? "qov" : "appliance";
    const std::string cert = AgentBench::ReadText(options.appliance + "/" + name + ".crt");
    const std::string key = AgentBench::ReadText(options.appliance + "/" + name + ".key");
    // An empty text from either file stops the run here, before a connection is opened.
    if (cert.empty() || key.empty())
        Fail("no certificate and key in " + options.appliance);
    const boost::shared_ptr<Zyn::IO::YSession> session =
        AgentBench::Connect(options.port, cert, key);
    // The client proves that it holds the private key: it sends its certificate, decrypts the
    // challenge that comes back and returns the plain bytes. The challenge travels as Base64 in
    // both directions.
    if (!paired)
    {
        YObject identify;
        identify.Set<Zyn::YString>("certificate", cert);
        const Zyn::IO::YCommand::Ptr challenge = Call(*session, "agent_auth_identify", identify);
        const Zyn::Crypto::YRsaCipher cipher(Heap(), AgentBench::Bytes(key));
        const Heap plain = cipher.DecryptPrivate(Zyn::Crypto::Base64DecodeData(
            Result(challenge).Get<Zyn::YString>("challenge", kLogType)));
        YObject verify;
        verify.Set<Zyn::YString>("challenge_response", Zyn::Crypto::Base64EncodeData(plain));
        Call(*session, "agent_auth_verify", verify);
    }
    // Sent in both cases, paired or not, and after the authentication.
    YObject pid;
    pid.Set<unsigned int>("pid", static_cast<unsigned int>(::getpid()));
    Call(*session, "reconnect_session_new", pid);
    return session;
}

// The streams' sessions, opened side by side with the job's setup on the
// first session: get() each when its stream is created.
std::vector<std::future<boost::shared_ptr<Zyn::IO::YSession>>>
OpenStreamSessions(const Options& options)
{
    // The threads read options through a reference, so it must outlive the futures. An error in
    // one of them is held until get() is called for it. If the setup fails first, destroying the
    // futures still waits for their threads, as it does for any future from std::async.
    std::vector<std::future<boost::shared_ptr<Zyn::IO::YSession>>> sessions;
    for (unsigned int i = 0; i < options.streams; ++i)
        sessions.push_back(
            std::async(std::launch::async, [&options] { return Authenticated(options); }));
    return sessions;
}

// The fields that job requests share. The object id is left out when empty, for requests made
// before it is known and for those about the job as a whole.
YObject JobParams(const std::string& job, const std::string& object = "")
{
    YObject params;
    params.Set<Zyn::YString>("job_id", job);
    if (!object.empty())
        params.Set<Zyn::YString>("object_id", object);
    return params;
}

// Turns the store's commit records into the list that Backup hands over when it opens the object.
YArray CommitsJson(const std::vector<Load::Commit>& commits)
{
    YArray array;
    for (const Load::Commit& commit : commits)
    {
        YObject record;
        record.Set<unsigned long long>("backup_session_time", commit.sessionTime);
        record.Set<Zyn::YString>("stream_id", commit.streamId);
        record.Set<Zyn::YString>("commit_id", commit.commitId);
        array.push_back(YValue::Create<YObject>(record));
    }
    return array;
}

// Asks for the id under which the job knows its File Systems object. It needs a job, and both
// Backup and Restore call it after job_begin.
std::string ObjectId(Zyn::IO::YSession& session, const std::string& job)
{
    YObject params = JobParams(job);
    params.Set<YObject>("path", Load::FileSystemsJobPath());
    return Result(Call(session, "object_id_get", params)).Get<Zyn::YString>("object_id", kLogType);
}

// What a run counted.
struct Counts
{
    // All streams share one Counts, so the plain numbers are atomic. In a backup a group is
    // counted when its change is built, in a restore when its last piece has been batched.
    std::atomic<unsigned long long> groups{0};
    std::atomic<unsigned long long> removes{0};
    // A backup counts file_error and enum_error pieces here, a restore the items of the
    // group_errors lists. Neither stops the run.
    std::atomic<unsigned long long> errors{0};
    std::atomic<unsigned long long> dataPieces{0};
    // Bytes of data pieces alone; metadata and request overhead are not in it.
    std::atomic<unsigned long long> bytes{0};
    // Hashes offered by the agent that were already stored or posted, and so were put on a skip
    // list.
    std::atomic<unsigned long long> skipped{0};
    std::atomic<unsigned long long> commits{0};
    // Piece requests only, stream_pieces_get or stream_pieces_send; the requests around them are
    // not counted.
    std::atomic<unsigned long long> requests{0};
    // How many groups came with each file status. A map is not atomic, so the streams update it
    // under the mutex below.
    std::map<std::string, unsigned long long> statuses;
    std::mutex mutex;
};

// Runs a stream's store writes in order on a task manager of its own with one
// worker, so that the next request goes out while the last reply's files are
// written, as a receiving daemon writes while its sender goes on. At most four
// replies wait; a failed write is raised when its task is joined, at the next
// post or drain.
class StoreWriter
{
public:
    StoreWriter()
        : m_manager("Store writer", OneWorker())
    {
    }

    void Post(boost::function<void()> work)
    {
        // Joining before adding keeps the queue at four tasks: with four waiting, the oldest is
        // joined, which leaves three, and the new one makes four. This holds the stream back when
        // the store is slower than the agent, and bounds the replies kept in memory.
        if (m_tasks.size() >= 4)
            JoinOldest();
        Zyn::Thread::YTask::Param param;
        param.serializedId = 1;
        m_tasks.push_back(m_manager.Submit("Store write", std::move(work), param));
    }

    // Returns once everything posted is written.
    void Drain()
    {
        while (!m_tasks.empty())
            JoinOldest();
    }

private:
    // Static because the constructor calls it while m_manager, the object's first member, is still
    // being built.
    static Zyn::Thread::YTaskManager::Param OneWorker()
    {
        Zyn::Thread::YTaskManager::Param param;
        param.maxThreadCount = 1;
        param.strictThreadMaximum = true;
        return param;
    }

    void JoinOldest()
    {
        const boost::shared_ptr<Zyn::Thread::YTask> task = m_tasks.front();
        // Taken off the queue before the join, so a task whose failure is raised there is not
        // joined a second time by a later Drain.
        m_tasks.pop_front();
        const auto started = std::chrono::steady_clock::now();
        task->Join(Zyn::Time::YDuration::Zero());
        NoteWait("(store writer)", started);
    }

    Zyn::Thread::YTaskManager m_manager;
    std::deque<boost::shared_ptr<Zyn::Thread::YTask>> m_tasks;
};

// One backup stream's pull loop on its own connection. Its store writes go
// through a writer thread, except with --check, whose stream check reads
// back what was just written.
class BackupStream
{
public:
    // One file or directory on its way in. It stays in m_open from its metadata piece until Ready
    // holds, possibly across several replies, and then becomes one catalogue change.
    struct Group
    {
        unsigned long long id = 0;
        std::string status;
        // 0 means that no id is known yet, and such a group is not written. New files get theirs
        // from the store, others bring it in their metadata piece.
        unsigned long long databaseId = 0;
        Load::FilePath path;
        std::string metadataText;
        std::string metadataHash;
        int stream = 0; // 0 none, 1 open, 2 ended
        Load::Stream data;
    };

    // Options, store and counts are kept as references, so they must outlive the stream; the rest
    // is copied or moved in.
    BackupStream(const Options& options, Load::Store& store, long long object,
                 unsigned long long sessionTime, const std::string& job,
                 const std::string& objectId, boost::shared_ptr<Zyn::IO::YSession> session,
                 std::string streamId, Counts& counts)
        : m_options(options)
        , m_store(store)
        , m_object(object)
        , m_sessionTime(sessionTime)
        , m_job(job)
        , m_objectId(objectId)
        , m_session(std::move(session))
        , m_streamId(std::move(streamId))
        , m_counts(counts)
    {
        if (!options.check)
            m_writer.reset(new StoreWriter());
    }

    const std::string& StreamId() const { return m_streamId; }
    // Backup uses this after Run has returned, to close the stream on the connection it was
    // created on.
    Zyn::IO::YSession& Session() { return *m_session; }

    // Pulls replies until the agent says there are no more files. For each reply the pieces are
    // sorted into open groups, new database ids are reported, finished groups are turned into
    // changes, and data and changes go to the store; a commit follows when one is due. The order
    // matters, as a commit speaks for groups whose writes were posted before it.
    void Run()
    {
        std::vector<std::string> skip;
        for (unsigned long long request = 1;; ++request)
        {
            YObject params = Params();
            YArray hashes;
            for (const std::string& hash : skip)
                hashes.push_back(YValue::Create<Zyn::YString>(hash));
            params.Set<YArray>("skip_hashes", std::move(hashes));
            // The list covers one reply: its hashes go out with the next request, and Piece then
            // fills it afresh.
            skip.clear();
            const Zyn::IO::YCommand::Ptr reply = Call(*m_session, "stream_pieces_get", params);
            ++m_counts.requests;
            YObject result = Result(reply);
            std::vector<std::pair<unsigned long long, unsigned long long>> ids;
            std::vector<Load::Change> changes;
            const boost::shared_ptr<YValue>& pieces = result.FindOpt("pieces");
            if (pieces && pieces->IsArray())
                for (const auto& value : pieces->AsArray())
                {
                    if (!value || !value->IsObject())
                        Fail("a piece that is not an object");
                    // The reply's own piece: a copy would copy the reply's
                    // whole attachment list, and a data piece's bytes are
                    // taken out of that list, not copied.
                    Piece(const_cast<YObject&>(value->AsObject()), skip, ids, changes);
                }
            // Tells the agent which ids its new groups were given, in one request for the whole
            // reply. If that request fails, the exception leaves before this reply's changes are
            // written.
            if (!ids.empty())
            {
                YArray list;
                for (const auto& id : ids)
                {
                    YObject entry;
                    entry.Set<unsigned long long>("group_id", id.first);
                    entry.Set<unsigned long long>("database_id", id.second);
                    list.push_back(YValue::Create<YObject>(entry));
                }
                YObject set = Params();
                set.Set<YArray>("database_ids", std::move(list));
                Call(*m_session, "stream_set_database_ids", set);
            }
            // Finished groups become changes here, after all pieces of the reply were read, and so
            // stand behind its removals in the list. If a reply both removes a path and brings a
            // new file there, the new record is the one that stays. Unfinished groups wait for the
            // next reply.
            for (auto it = m_open.begin(); it != m_open.end();)
            {
                if (Ready(it->second))
                {
                    changes.push_back(Change(it->second));
                    it = m_open.erase(it);
                }
                else
                {
                    ++it;
                }
            }
            // Called even when no group was finished, because the reply may have brought data
            // pieces for a group that is still open.
            Write(std::move(changes));
            const bool done = result.GetOpt<bool>("no_more_files", false);
            // Commits when the agent asks for it, at the end, and otherwise with requests 8, 16,
            // 24 and so on.
            if (result.GetOpt<bool>("commit_required", false) || done || request % 8 == 0)
                Commit();
            if (done)
            {
                // Commit returns early when there is nothing new to commit, so the queue may still
                // hold writes. Draining here raises their failures, and Backup can rely on the
                // catalogue being up to date once all streams have returned.
                if (m_writer)
                    m_writer->Drain();
                // Groups left over never got their end or their id, and returning quietly would
                // lose those files from the backup.
                if (!m_open.empty())
                    Fail("stream " + m_streamId + " ended with open groups");
                return;
            }
        }
    }

private:
    YObject Params() const
    {
        YObject params = JobParams(m_job, m_objectId);
        params.Set<Zyn::YString>("stream_id", m_streamId);
        return params;
    }

    // The reply's data pieces, then its catalogue changes, into the store:
    // on the writer thread, or (checked, the data already in) here.
    void Write(std::vector<Load::Change> changes)
    {
        // Held by a shared pointer: the task's body is copied, its bytes are
        // not.
        struct Batch
        {
            std::vector<std::pair<std::string, Heap>> data;
            std::vector<Load::Change> changes;
        };
        const auto batch = std::make_shared<Batch>();
        // The swap hands over the pieces and leaves m_data empty for the next reply.
        batch->data.swap(m_data);
        batch->changes = std::move(changes);
        // The task uses this stream's members from another thread, which is why the writer has to
        // end before they do. It touches the store and the values fixed at construction, not the
        // maps that Run changes.
        auto work = [this, batch]() {
            // Data goes in before the records that name it, so the catalogue does not point at a
            // piece of this batch that failed to be written. With --check the list is empty, as
            // Piece stored the data already.
            for (const auto& piece : batch->data)
                m_store.PutData(piece.first,
                                piece.second.Size() ? piece.second.Cast<unsigned char>() : nullptr,
                                piece.second.Size(), false);
            m_store.Apply(m_object, m_sessionTime, batch->changes);
        };
        if (m_writer)
            m_writer->Post(std::move(work));
        else
            work();
    }

    // Whether the store has the data piece or will have it once the writer
    // is through.
    bool Stored(const std::string& hash) const
    {
        // The set of posted hashes is this stream's own. A piece that waits in another stream's
        // writer is not seen and may be fetched twice, which PutData allows for.
        return m_posted.count(hash) != 0 || m_store.HasData(hash);
    }

    // A directory whose metadata piece ends the group has stream 0 and is ready once it has an id.
    // A file with an open stream is not, whatever its id.
    static bool Ready(const Group& group) { return group.stream != 1 && group.databaseId != 0; }

    // Also counts the group and its status, so it must be called once per group.
    Load::Change Change(const Group& group)
    {
        Load::Change change;
        change.databaseId = group.databaseId;
        change.path = group.path.path;
        change.isDirectory = group.path.isDirectory;
        change.metadataText = group.metadataText;
        change.metadataHash = group.metadataHash;
        change.hasStream = group.stream == 2;
        change.stream = group.data;
        ++m_counts.groups;
        {
            std::lock_guard<std::mutex> lock(m_counts.mutex);
            ++m_counts.statuses[group.status];
        }
        return change;
    }

    // Sorts one piece into the state of its group. What concerns the whole reply goes to the three
    // lists, which Run sends or writes once all pieces are read; a type not named here is passed
    // over.
    void Piece(YObject& piece, std::vector<std::string>& skip,
               std::vector<std::pair<unsigned long long, unsigned long long>>& ids,
               std::vector<Load::Change>& changes)
    {
        const std::string type = piece.Get<Zyn::YString>("piece_type", kLogType);
        const unsigned long long groupId = piece.GetOpt<unsigned long long>("group_id", 0);
        // A higher id than any before means a new group, so the queue is ascending and free of
        // duplicates: ids 5, 5, 6, 5 add 5 and 6. A piece without an id counts as group 0 and is
        // not queued.
        if (groupId > m_maxGroup)
        {
            m_maxGroup = groupId;
            m_uncommitted.push_back(groupId);
        }
        if (type == "group_metadata")
        {
            Group group;
            group.id = groupId;
            group.status = piece.Get<Zyn::YString>("file_status", kLogType);
            group.databaseId = piece.GetOpt<unsigned long long>("database_id", 0);
            group.metadataText = piece.Get<Zyn::YString>("metadata", kLogType);
            group.metadataHash = piece.Get<Zyn::YString>("hash", kLogType);
            if (m_options.check && Load::HashText(group.metadataText.data(),
                                                  group.metadataText.size()) != group.metadataHash)
                Fail("metadata that does not match its hash");
            // The metadata text is itself JSON. The first of its job paths gives the path under
            // which the entry is catalogued.
            const YObject metadata{Zyn::YString(group.metadataText)};
            const YArray& paths = metadata.Get<YArray>("job_paths", kLogType);
            if (paths.empty() || !paths[0]->IsString() ||
                !Load::ParseJobPathText(paths[0]->AsString(), group.path))
                Fail("metadata without a job path");
            // Without group_end, more pieces of this group follow, so its stream counts as open
            // until the end piece.
            group.stream = piece.GetOpt<bool>("group_end", false) ? 0 : 1;
            // An entry that changed its kind is numbered like a new one; its old record goes when
            // Apply clears the path. Any other status keeps the id that came with the piece.
            if (group.status == "new" || group.status == "dir_to_file" ||
                group.status == "file_to_dir")
            {
                group.databaseId = m_store.TakeDatabaseId(m_object);
                ids.emplace_back(groupId, group.databaseId);
            }
            m_open[groupId] = std::move(group);
        }
        else if (type == "begin")
        {
            // A begin piece starts the list of hashes over. If the group is not open, for instance
            // after an error piece, there is nothing to clear.
            const auto it = m_open.find(groupId);
            if (it != m_open.end())
                it->second.data.pieces.clear();
        }
        else if (type == "hash")
        {
            const std::string hash = piece.Get<Zyn::YString>("hash", kLogType);
            // The list keeps the order in which the hashes arrive, because CheckStream and a
            // restore put the pieces together in that order.
            const auto it = m_open.find(groupId);
            if (it != m_open.end())
                it->second.data.pieces.push_back(hash);
            // The agent learns with the next request that this piece is not needed. For other
            // hashes the data must have come by the time the group ends, or the end piece fails.
            if (Stored(hash))
            {
                skip.push_back(hash);
                ++m_counts.skipped;
            }
        }
        else if (type == "data")
        {
            const std::string hash = piece.Get<Zyn::YString>("hash", kLogType);
            Heap data = piece.GetData("data", kLogType);
            ++m_counts.dataPieces;
            // The size is read while the buffer is still here; further down it is moved into the
            // batch.
            m_counts.bytes += data.Size();
            if (!m_writer)
            {
                // Checked: in the store before its stream's end is checked.
                m_store.PutData(hash, data.Size() ? data.Cast<unsigned char>() : nullptr,
                                data.Size(), m_options.check);
                return;
            }
            // From here on the piece counts as stored, though it is written after the whole reply
            // is read. Otherwise an end piece in the same reply would find it missing.
            m_posted.insert(hash);
            m_data.emplace_back(hash, std::move(data));
        }
        else if (type == "end")
        {
            const auto it = m_open.find(groupId);
            // The end of a group that is not open, such as one dropped by an error piece, is
            // ignored.
            if (it == m_open.end())
                return;
            Group& group = it->second;
            group.data.hash = piece.Get<Zyn::YString>("hash", kLogType);
            group.data.size = piece.Get<unsigned long long>("size", kLogType);
            // A stream with a missing piece could not be restored, so the run stops before the
            // group becomes a catalogue record.
            for (const std::string& hash : group.data.pieces)
                if (!Stored(hash))
                    Fail("a group ended without its data piece " + hash);
            if (m_options.check)
                CheckStream(group);
            group.stream = 2;
        }
        else if (type == "remove")
        {
            Load::Change change;
            change.remove = true;
            // Without an id this stays 0, and Apply then removes the record by its path.
            change.databaseId = piece.GetOpt<unsigned long long>("database_id", 0);
            Load::FilePath path;
            if (!Load::ParseJobPathJson(piece.Get<YObject>("path", kLogType), path))
                Fail("a remove piece without its path");
            change.path = path.path;
            changes.push_back(std::move(change));
            ++m_counts.removes;
        }
        else if (type == "file_error" || type == "enum_error")
        {
            // The group is dropped without a record. Since it is no longer open it also stops
            // holding back commits; its id stays queued and is committed with the others.
            m_open.erase(groupId);
            ++m_counts.errors;
        }
    }

    // Joins the stored pieces in order and compares the whole with the end piece: pieces of 3 and
    // 5 bytes must come with a size of 8 and the hash of all 8 bytes. It reads from the store, so
    // the pieces must already be written, as they are when there is no writer.
    void CheckStream(const Group& group)
    {
        // One buffer per stream, kept between checks.
        std::string& bytes = m_checkBytes;
        bytes.clear();
        for (const std::string& hash : group.data.pieces)
        {
            const Heap piece = m_store.GetData(hash);
            if (piece.Size() != 0)
                bytes.append(piece.Cast<char>(), piece.Size());
        }
        if (bytes.size() != group.data.size ||
            Load::HashText(bytes.data(), bytes.size()) != group.data.hash)
            Fail("a stream that does not match its end piece: " + group.path.path);
    }

    // Commits every group seen below the oldest one still incomplete, as an
    // appliance that keeps its data safe would: a reply often ends inside a
    // group, and waiting for a moment with none open left the agent holding
    // the records of most of a tree of small files.
    void Commit()
    {
        // With 4, 5, 6 and 7 queued and group 6 still open, 4 and 5 are taken and the target is 5;
        // group 7 waits behind 6 even if it is finished. With no group open, the whole queue goes.
        unsigned long long target = 0;
        while (!m_uncommitted.empty() &&
               (m_open.empty() || m_uncommitted.front() < m_open.begin()->first))
        {
            target = m_uncommitted.front();
            m_uncommitted.pop_front();
        }
        // Nothing was taken, or nothing beyond the last commit, so no request is sent.
        if (target == 0 || target <= m_committed)
            return;
        // The agent hears of a commit only once its data is in the store.
        if (m_writer)
            m_writer->Drain();
        const std::string commitId = Uuid();
        YObject params = Params();
        params.Set<unsigned long long>("group_id", target);
        params.Set<Zyn::YString>("commit_id", commitId);
        Call(*m_session, "stream_database_commit", params);
        m_committed = target;
        // Recorded only after the agent accepted the commit. If the request throws, the store
        // keeps the stream's earlier commit.
        m_store.ConfirmCommit(m_object, Load::Commit{m_sessionTime, m_streamId, commitId});
        ++m_counts.commits;
    }

    const Options& m_options;
    Load::Store& m_store;
    long long m_object;
    unsigned long long m_sessionTime;
    std::string m_job;
    std::string m_objectId;
    boost::shared_ptr<Zyn::IO::YSession> m_session;
    std::string m_streamId;
    Counts& m_counts;
    // Ordered by group id, so the first key is the oldest open group, which Commit compares
    // against.
    std::map<unsigned long long, Group> m_open;
    // The highest group id seen so far, which tells a new group from a further piece of a known
    // one.
    unsigned long long m_maxGroup = 0;
    // The groups seen and not yet committed, oldest first.
    std::deque<unsigned long long> m_uncommitted;
    // The group id of the last commit the agent accepted; 0 before the first.
    unsigned long long m_committed = 0;
    std::string m_checkBytes;
    // The data pieces of the reply being read, and every data piece posted
    // to the writer.
    std::vector<std::pair<std::string, Heap>> m_data;
    std::set<std::string> m_posted;
    // Declared last: it ends (joining its thread) before what it writes
    // from.
    std::unique_ptr<StoreWriter> m_writer;
};

// Runs body on each of items in threads of its own; raises the first failure.
template <typename T, typename F>
void RunAll(std::vector<T>& items, F body)
{
    // One slot per item, made before any thread starts, so each thread writes its own without a
    // lock.
    std::vector<std::exception_ptr> failures(items.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < items.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception that left the thread's function would end the process, so it is stored
            // and raised later on the caller's thread.
            try
            {
                body(items[i]);
            }
            catch (...)
            {
                failures[i] = std::current_exception();
            }
        });
    // All threads are joined before anything is raised, so the other streams run to their end even
    // when one fails early. The failure raised is the first by position in items, not by time.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

YObject StreamCreate(const std::string& job, const std::string& objectId)
{
    // Backup and Restore create their streams with the same values; 1u << 20 is 1048576.
    YObject params = JobParams(job, objectId);
    params.Set<unsigned int>("buffer_size", 1u << 20);
    params.Set<unsigned int>("max_hashes", 100);
    params.Set<unsigned int>("max_files", 50);
    return params;
}

// Where the client's time went: before the streams ran, in them, after.
void SetPhases(YObject& out, std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point streamsStart,
               std::chrono::steady_clock::time_point streamsEnd)
{
    // Seconds go out as text with six decimals: 1500 ms becomes "1.500000".
    const auto seconds = [](std::chrono::steady_clock::duration d) {
        return Zyn::YString(std::to_string(std::chrono::duration<double>(d).count()));
    };
    out.Set<Zyn::YString>("setup_s", seconds(streamsStart - start));
    out.Set<Zyn::YString>("streams_s", seconds(streamsEnd - streamsStart));
    // The last phase ends at the moment of this call, so it belongs after the job's final
    // requests.
    out.Set<Zyn::YString>("teardown_s", seconds(std::chrono::steady_clock::now() - streamsEnd));
}

// Runs a whole backup job: set up the job on one session, pull the files over the streams, then
// close everything and mark the backup complete. Any failure leaves by exception, and the backup's
// row, if made, stays marked running, so that a restore does not pick it as the latest.
void Backup(const Options& options, Counts& counts, YObject& out)
{
    const auto start = std::chrono::steady_clock::now();
    // Declared before the streams and the futures that use it, so it is destroyed after them and
    // their last writes still find it open.
    Load::Store store(options.store);
    // Comes before any stream runs, since it loads the counter from which their new files are
    // numbered.
    const long long object = store.ObjectId(options.clientId, "File Systems");
    // The streams' sessions connect and authenticate in the background while the job is set up
    // below, which hides most of their cost.
    auto connections = OpenStreamSessions(options);
    const boost::shared_ptr<Zyn::IO::YSession> session = Authenticated(options);
    YObject create;
    create.Set<Zyn::YString>("type", "backup");
    create.Set<Zyn::YString>("client_id", options.clientId);
    create.Set<Zyn::YString>("snapshot_type", "full");
    const YObject created = Result(Call(*session, "job_create", create));
    const std::string job = created.Get<Zyn::YString>("job_id", kLogType);
    const unsigned long long sessionTime = created.GetOpt<unsigned long long>("session_time", 0);
    YObject selections = JobParams(job);
    YArray paths;
    paths.push_back(YValue::Create<YObject>(Load::DirectoryJobPath(options.root)));
    selections.Set<YArray>("selections", std::move(paths));
    Call(*session, "job_selections_set", selections);
    Call(*session, "job_begin", JobParams(job));
    const std::string objectId = ObjectId(*session, job);
    YObject open = JobParams(job, objectId);
    // The commits kept from earlier sessions go along when the object is opened; for a client the
    // store has not seen, the list is empty.
    open.Set<YArray>("qov_commits", CommitsJson(store.Commits(object)));
    Call(*session, "object_open", open);
    const long long backup = store.BeginBackup(object, sessionTime, options.root);

    std::vector<std::unique_ptr<BackupStream>> streams;
    for (unsigned int i = 0; i < options.streams; ++i)
    {
        // Waits for this stream's session if it is not ready yet, and raises the error if its
        // authentication failed.
        boost::shared_ptr<Zyn::IO::YSession> connection = connections[i].get();
        const std::string streamId =
            Result(Call(*connection, "stream_create", StreamCreate(job, objectId)))
                .Get<Zyn::YString>("stream_id", kLogType);
        streams.push_back(std::make_unique<BackupStream>(options, store, object, sessionTime, job,
                                                         objectId, connection, streamId, counts));
    }
    const auto streamsStart = std::chrono::steady_clock::now();
    // Returns after each stream has drained its writer, so the records that RecordEntries copies
    // are complete.
    RunAll(streams, [](std::unique_ptr<BackupStream>& stream) { stream->Run(); });
    const auto streamsEnd = std::chrono::steady_clock::now();
    // The store records the backup's entries while the agent closes the
    // streams, the object and the job: an appliance's own bookkeeping does
    // not hold up the agent. The backup is complete once both are done.
    std::future<void> entries =
        std::async(std::launch::async, [&store, backup] { store.RecordEntries(backup); });
    // Asked while the object is still open; the answer goes into the printed result unchanged.
    const YObject stats = Result(Call(*session, "object_stats_get", JobParams(job, objectId)));
    // Each stream is closed on its own connection, and all of them before the object.
    for (auto& stream : streams)
    {
        YObject close = JobParams(job, objectId);
        close.Set<Zyn::YString>("stream_id", stream->StreamId());
        Call(stream->Session(), "stream_close", close);
    }
    YObject close = JobParams(job, objectId);
    close.Set<bool>("backup_succeeded", true);
    Call(*session, "object_close", close);
    Call(*session, "job_destroy", JobParams(job));
    // Raises a failure of the recording, so the next line is reached only with the entries in
    // place. If a request above throws instead, the future still waits for its thread before the
    // store goes.
    entries.get();
    store.CompleteBackup(backup);
    SetPhases(out, start, streamsStart, streamsEnd);
    out.Set<unsigned long long>("backup", static_cast<unsigned long long>(backup));
    out.Set<unsigned long long>("session_time", sessionTime);
    out.Set<YObject>("stats", stats);
}

// One restore stream: batches of pieces sent with stream_pieces_send.
class RestoreStream
{
public:
    RestoreStream(Load::Store& store, const std::string& job, const std::string& objectId,
                  boost::shared_ptr<Zyn::IO::YSession> session, std::string streamId,
                  Counts& counts)
        : m_store(store)
        , m_job(job)
        , m_objectId(objectId)
        , m_session(std::move(session))
        , m_streamId(std::move(streamId))
        , m_counts(counts)
    {
    }

    // Filled by Restore before Run. The pointers lead into its list of entries, which must neither
    // change nor go while the stream runs.
    std::vector<const Load::Entry*> m_entries;

    void Run()
    {
        for (const Load::Entry* entry : m_entries)
            Send(*entry);
        // The first flush sends what is left in the batch. The forced one is then sent even though
        // the batch is empty.
        Flush();
        Flush(true);
    }
    const std::string& StreamId() const { return m_streamId; }
    Zyn::IO::YSession& Session() { return *m_session; }

    // Sends one entry as one group: a metadata piece and, for an entry with data, a begin piece,
    // the data pieces in stored order and an end piece. group_end is true on the last piece of the
    // group, which is the metadata piece when there is no stream.
    void Send(const Load::Entry& entry)
    {
        // Raised before the first piece is made, because Piece stamps the current number on all
        // pieces of the group. The first group is 1.
        ++m_group;
        YObject metadata = Piece("group_metadata", 1);
        metadata.Set<unsigned long long>("database_id", entry.databaseId);
        metadata.Set<Zyn::YString>("metadata", entry.metadataText);
        metadata.Set<Zyn::YString>("hash", entry.metadataHash);
        metadata.Set<Zyn::YString>("file_status", "new");
        metadata.Set<bool>("group_end", !entry.hasStream);
        metadata.Set<Zyn::YString>("source_tag", "appliance");
        Add(std::move(metadata));
        if (entry.hasStream)
        {
            YObject begin = Piece("begin", 2);
            begin.Set<unsigned int>("data_type", 5);
            begin.Set<unsigned int>("stream_type", 0);
            begin.Set<Zyn::YString>("stream_name", "");
            begin.Set<unsigned int>("stream_size", 0);
            Add(std::move(begin));
            for (const std::string& hash : entry.stream.pieces)
            {
                Heap bytes = m_store.GetData(hash);
                // The size is needed after the buffer has been moved into the piece.
                const unsigned long long size = bytes.Size();
                YObject data = Piece("data", 2);
                data.Set<unsigned int>("data_type", 5);
                data.Set<unsigned int>("stream_type", 0);
                data.Set<Zyn::YString>("hash", hash);
                data.Set<Heap>("data", std::move(bytes));
                // Added before the piece is batched, so that the limit tested in Add already
                // includes it.
                m_batchBytes += size;
                m_counts.bytes += size;
                ++m_counts.dataPieces;
                Add(std::move(data));
            }
            YObject end = Piece("end", 2);
            end.Set<unsigned int>("data_type", 5);
            end.Set<unsigned int>("stream_type", 0);
            end.Set<Zyn::YString>("hash", entry.stream.hash);
            end.Set<unsigned long long>("size", entry.stream.size);
            end.Set<bool>("group_end", true);
            Add(std::move(end));
        }
        ++m_counts.groups;
    }

    // Sends what is batched; with force an empty batch too (which waits for
    // the last batch's group errors).
    void Flush(bool force = false)
    {
        // An empty batch is not worth a request unless the caller wants the errors still due for
        // the last one.
        if (m_batch.empty() && !force)
            return;
        YObject params = JobParams(m_job, m_objectId);
        params.Set<Zyn::YString>("stream_id", m_streamId);
        params.Set<YArray>("pieces", std::move(m_batch));
        // A moved-from array has no promised content, so the batch is set to an empty one before
        // it is used again.
        m_batch = YArray();
        m_batchBytes = 0;
        const YObject result = Result(Call(*m_session, "stream_pieces_send", params));
        ++m_counts.requests;
        const boost::shared_ptr<YValue>& errors = result.FindOpt("group_errors");
        if (errors && errors->IsArray())
            m_counts.errors += errors->AsArray().size();
    }

private:
    // The sequence number rises by one with each piece made, across all groups of the stream, so
    // pieces must be made in the order in which they are sent.
    YObject Piece(const char* type, unsigned int subgroup)
    {
        YObject piece;
        piece.Set<Zyn::YString>("piece_type", type);
        piece.Set<unsigned long long>("sequence_id", ++m_sequence);
        piece.Set<unsigned long long>("group_id", m_group);
        piece.Set<unsigned int>("subgroup_id", subgroup);
        return piece;
    }
    void Add(YObject piece)
    {
        m_batch.push_back(YValue::Create<YObject>(std::move(piece)));
        // Sends at 256 pieces or at 4 MiB of data, whichever comes first: the fourth piece of 1
        // MiB triggers it. Only data bytes are counted, so batches of many small entries are
        // limited by the number of pieces.
        if (m_batch.size() >= 256 || m_batchBytes >= (4u << 20))
            Flush();
    }

    Load::Store& m_store;
    std::string m_job;
    std::string m_objectId;
    boost::shared_ptr<Zyn::IO::YSession> m_session;
    std::string m_streamId;
    Counts& m_counts;
    YArray m_batch;
    unsigned long long m_batchBytes = 0;
    unsigned long long m_sequence = 0;
    unsigned long long m_group = 0;
};

// Runs a restore job: set up the job and the renaming, send directories first, then spread the
// remaining entries over the streams, and close everything in the end.
void Restore(const Options& options, Counts& counts, YObject& out)
{
    const auto start = std::chrono::steady_clock::now();
    Load::Store store(options.store);
    long long backup = options.backup;
    std::string clientId;
    std::string root;
    if (!store.LatestBackup(backup, clientId, root))
        Fail("the store holds no complete backup");
    if (options.backup != 0)
        backup = options.backup;
    // Runs alongside the reading of the entries and the job's setup.
    auto connections = OpenStreamSessions(options);
    // Read completely before the streams start. They keep pointers into this list, so it is left
    // unchanged until they are done.
    const std::vector<Load::Entry> entries = store.Entries(backup);
    const boost::shared_ptr<Zyn::IO::YSession> session = Authenticated(options);
    YObject create;
    create.Set<Zyn::YString>("type", "restore");
    create.Set<Zyn::YString>("client_id", clientId);
    const std::string job =
        Result(Call(*session, "job_create", create)).Get<Zyn::YString>("job_id", kLogType);
    // The whole File Systems object is selected; which files come back depends on the entries
    // sent.
    YObject selections = JobParams(job);
    YArray paths;
    paths.push_back(YValue::Create<YObject>(Load::FileSystemsJobPath()));
    selections.Set<YArray>("selections", std::move(paths));
    Call(*session, "job_selections_set", selections);
    Call(*session, "job_begin", JobParams(job));
    const std::string objectId = ObjectId(*session, job);
    // Asks for the backup's root folder to appear as the target folder. This is set after the
    // object's id is known and before the object is opened.
    YObject rename;
    rename.Set<bool>("source_is_folder", true);
    rename.Set<Zyn::YString>("source", root);
    rename.Set<Zyn::YString>("target", options.target);
    YArray renames;
    renames.push_back(YValue::Create<YObject>(rename));
    YObject optionsSet = JobParams(job, objectId);
    optionsSet.Set<YArray>("rename_paths", std::move(renames));
    Call(*session, "object_options_set", optionsSet);
    Call(*session, "object_open", JobParams(job, objectId));

    std::vector<std::unique_ptr<RestoreStream>> streams;
    for (unsigned int i = 0; i < options.streams; ++i)
    {
        boost::shared_ptr<Zyn::IO::YSession> connection = connections[i].get();
        const std::string streamId =
            Result(Call(*connection, "stream_create", StreamCreate(job, objectId)))
                .Get<Zyn::YString>("stream_id", kLogType);
        streams.push_back(
            std::make_unique<RestoreStream>(store, job, objectId, connection, streamId, counts));
    }
    // Directories first, parents before their children (the entries come
    // sorted by path), on the first stream; then the other entries spread
    // over every stream by size, the names of one inode together.
    for (const Load::Entry& entry : entries)
        if (entry.isDirectory)
            streams[0]->Send(entry);
    // Both calls come before any other stream sends, so the requests with the directories have
    // been answered before the first file goes out.
    streams[0]->Flush();
    streams[0]->Flush(true);
    std::vector<unsigned long long> loads(streams.size(), 0);
    std::map<std::string, std::size_t> inodes;
    for (const Load::Entry& entry : entries)
    {
        // Directories were sent above and must not go out twice.
        if (entry.isDirectory)
            continue;
        // Stays empty when the metadata lacks either the file system or the inode number; such an
        // entry is placed by load alone. Both are needed, as inode numbers repeat between file
        // systems.
        std::string inode;
        const YObject metadata{Zyn::YString(entry.metadataText)};
        const boost::shared_ptr<YValue>& fileSystem = metadata.FindOpt("file_system");
        const boost::shared_ptr<YValue>& number = metadata.FindOpt("inode");
        if (fileSystem && number)
            inode = std::string(fileSystem->Stringify(false)) + " " +
                    std::string(number->Stringify(false));
        // The least loaded stream so far, the first of them on a tie. With two streams, a file of
        // 1000 bytes goes to the first (load 1512), one of 100 bytes to the second (load 612), and
        // the next one to the second again.
        std::size_t at =
            static_cast<std::size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
        if (!inode.empty())
        {
            // The first name of an inode settles the stream and later names follow it, even when
            // another stream has less to do by then.
            const auto found = inodes.find(inode);
            if (found != inodes.end())
                at = found->second;
            else
                inodes[inode] = at;
        }
        streams[at]->m_entries.push_back(&entry);
        // The fixed 512 gives empty and tiny files a weight too; by size alone they would all pile
        // up on one stream.
        loads[at] += entry.stream.size + 512;
    }
    const auto streamsStart = std::chrono::steady_clock::now();
    // The first stream takes part as well; its group and sequence numbers go on from the
    // directories it has sent.
    RunAll(streams, [](std::unique_ptr<RestoreStream>& stream) { stream->Run(); });
    const auto streamsEnd = std::chrono::steady_clock::now();
    // The streams close first, then the object, then the job, as in a backup.
    for (auto& stream : streams)
    {
        YObject close = JobParams(job, objectId);
        close.Set<Zyn::YString>("stream_id", stream->StreamId());
        Call(stream->Session(), "stream_close", close);
    }
    Call(*session, "object_close", JobParams(job, objectId));
    Call(*session, "job_destroy", JobParams(job));
    SetPhases(out, start, streamsStart, streamsEnd);
    out.Set<unsigned long long>("backup", static_cast<unsigned long long>(backup));
}

// 2 seconds and 500000 microseconds give 2.5.
double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Reads the mode and its options, then checks them together. A number that cannot be read throws
// from the standard library, and main reports it like any other error.
Options Parse(int argc, char** argv)
{
    Options options;
    if (argc < 2)
        Fail("usage: e2e_load backup|restore --port P --appliance DIR --store DIR ...");
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--check")
        {
            // The one option that takes no value, so it is handled before the check for one.
            options.check = true;
            continue;
        }
        if (i + 1 >= argc)
            Fail("option without its value: " + name);
        // Steps over the value too, so the loop goes on with the next option name.
        const std::string value = argv[++i];
        if (name == "--port")
            options.port = static_cast<unsigned short>(std::stoul(value));
        else if (name == "--appliance")
            options.appliance = value;
        else if (name == "--store")
            options.store = value;
        else if (name == "--root")
            options.root = value;
        else if (name == "--target")
            options.target = value;
        else if (name == "--client-id")
            options.clientId = value;
        else if (name == "--backup")
            options.backup = std::stoll(value);
        else if (name == "--streams")
            options.streams = static_cast<unsigned int>(std::stoul(value));
        else
            Fail("unknown option " + name);
    }
    if (options.port == 0 || options.appliance.empty() || options.store.empty() ||
        options.streams == 0 || options.streams > 64)
        Fail("--port, --appliance and --store are required, --streams 1 to 64");
    // The conditional reaches across the whole test: a backup is judged by its root alone, and any
    // other mode must be "restore" with an absolute target. An unknown mode thus ends here as
    // well.
    if (options.mode == "backup"
            ? options.root.empty() || options.root[0] != '/'
            : options.mode != "restore" || options.target.empty() || options.target[0] != '/')
        Fail("backup needs an absolute --root, restore an absolute --target");
    return options;
}
} // namespace

// Runs one job and prints its result as a line of JSON. The exit status is 0 after that line and 1
// after an error, which goes to the error output instead.
int main(int argc, char** argv)
{
    // Received frames and pieces reuse the heap's freed pages, as in the
    // agent.
    Zyn::Memory::ReuseFreedBuffers();
    try
    {
        const Options options = Parse(argc, argv);
        AgentBench::GetClient();
        Counts counts;
        YObject out;
        const auto start = std::chrono::steady_clock::now();
        if (options.mode == "backup")
            Backup(options, counts, out);
        else
            Restore(options, counts, out);
        // Covers the job from opening the store to the last request and everything torn down,
        // without the reading of options.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Counts the process as a whole, so CPU time spent before the job began is included and
        // that of all threads is added up; it can be more than the wall time.
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        out.Set<Zyn::YString>("mode", options.mode);
        out.Set<unsigned int>("streams", options.streams);
        out.Set<Zyn::YString>("wall_s", std::to_string(wall));
        out.Set<Zyn::YString>("cpu_s",
                              std::to_string(Seconds(usage.ru_utime) + Seconds(usage.ru_stime)));
        // Linux gives this value in kilobytes, as the field name says.
        out.Set<unsigned long long>("max_rss_kb", static_cast<unsigned long long>(usage.ru_maxrss));
        out.Set<unsigned long long>("groups", counts.groups.load());
        out.Set<unsigned long long>("removes", counts.removes.load());
        out.Set<unsigned long long>("errors", counts.errors.load());
        out.Set<unsigned long long>("data_pieces", counts.dataPieces.load());
        out.Set<unsigned long long>("bytes", counts.bytes.load());
        out.Set<unsigned long long>("skipped", counts.skipped.load());
        out.Set<unsigned long long>("commits", counts.commits.load());
        out.Set<unsigned long long>("requests", counts.requests.load());
        YObject waited;
        {
            // The same lock NoteWait takes, as the map is shared between threads.
            std::lock_guard<std::mutex> lock(s_waitedMutex);
            for (const auto& entry : s_waitedUs)
                waited.Set<unsigned long long>(entry.first, entry.second);
        }
        out.Set<YObject>("waited_us", waited);
        YObject statuses;
        // Read without the lock: RunAll has joined the streams that write it. In a restore the map
        // stays empty.
        for (const auto& status : counts.statuses)
            statuses.Set<unsigned long long>(status.first, status.second);
        out.Set<YObject>("statuses", statuses);
        out.Set<bool>("checked", options.check);
        std::cout << std::string(out.AsString(false)) << std::endl;
        // _exit does not flush the C streams, so it has to happen here.
        std::fflush(nullptr);
        // The client's I/O threads are not joined: the process ends here.
        ::_exit(0);
    }
    catch (const Zyn::Exception::YError& error)
    {
        // Errors of the library carry a code, which is printed in front of their text.
        std::cerr << "e2e_load: " << error.GetCcode() << " " << std::string(error.GetInfo())
                  << std::endl;
    }
    catch (const std::exception& error)
    {
        std::cerr << "e2e_load: " << error.what() << std::endl;
    }
    // As above, _exit would drop buffered output. It also ends the process without waiting for
    // threads that are still running after a failure.
    std::fflush(nullptr);
    ::_exit(1);
}
