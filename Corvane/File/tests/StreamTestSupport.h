/*
 * Feeds a backup stream scripted file actions and records what the stream reports back. A test
 * queues items; NextFile takes the front one and Make turns it into an action, unless m_script
 * decides instead. Commits, database ids and error paths collect in members guarded by m_mutex,
 * while Add and DatabaseCommit also signal m_progress, on which WaitForProgress blocks. On the
 * command side, Request numbers the requests, ServeDeferred carries one through to its reply, and
 * WriteFrame stores a reply as a binary file.
 */
#pragma once
// Shared by the backup stream's tests: an object (IFileBackup) that hands out
// real files of a directory, with actions and failures a test can script,
// and helpers for the stream's commands and its reply frames.

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane/File/IFileBackup.h"
#include "Corvane/File/YBackupStreamBase.h"
#include "Corvane/File/YProgressEvent.h"
#include "Corvane/Pieces/Unix/YPieceReader.h"
#include "Corvane/Pieces/tests/PieceTestSupport.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/JSON/YObject.h"
#include "zovIzizod/Core/YFatalError.h"
#include "zovIzizod/File/YFile.h"

namespace StreamTest
{
using Corvane::File::YFileAction;

// What the object hands out next.
struct Item
{
    // Has no default, so it must be set before the item is queued: Make switches on it.
    YFileAction::ActionType type;
    std::string path; // a file to include, or the item's path
    bool isDirectory = false;
    Zyn::Exception::YError error; // FILE_ERROR and ENUM_ERROR
    // When set, an INCLUDE reads through this instead of the file.
    std::function<std::unique_ptr<Backup::File::IFileIo>()> io;
};

// The members are public so that a test can read the records directly. While a stream may still be
// calling in, take m_mutex before touching the containers; the counters and m_recoverable are
// atomic and need no lock.
class YTestObject : public Corvane::File::IFileBackup
{
public:
    explicit YTestObject(unsigned int pieceSize = 4096)
        : m_pieceSize(pieceSize)
    {
    }

    // Queues one include per path, in order.
    void AddFiles(const std::vector<std::string>& paths)
    {
        // One lock covers the whole list, so items added by another thread cannot land in between.
        // Unlike Add, this does not signal m_progress.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& path : paths)
        {
            Item item;
            item.type = YFileAction::INCLUDE;
            item.path = path;
            m_items.push_back(std::move(item));
        }
    }
    void Add(Item item)
    {
        {
            // The inner scope frees the mutex before Notify, so a thread woken by it can enter
            // NextFile without first blocking on this lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_progress.Notify();
    }
    // When set, decides every NextFile instead of the queue.
    std::function<YFileAction(const Zyn::YString&)> m_script;

    YFileAction NextFile(const Zyn::YString& streamId) override
    {
        // Counted before anything is decided, so scripted calls and calls that end in NoMoreFiles
        // are included.
        ++m_nextFileCalls;
        // Runs without m_mutex, so a script may itself call Add or Make. Set the script before the
        // stream starts, as it is read here without a lock.
        if (m_script)
            return m_script(streamId);
        Item item;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Not a lasting state: after a later Add, the next call hands out an item again.
            if (m_items.empty())
                return YFileAction::NoMoreFiles("objectbase");
            item = std::move(m_items.front());
            m_items.pop_front();
        }
        // The item has left the queue by now, so opening and describing its file happens outside
        // the lock and does not hold up the recording methods.
        return Make(item);
    }

    // The action of item, completed as the object completes it.
    YFileAction Make(const Item& item)
    {
        const Zyn::File::YPath path(item.path);
        YFileAction action;
        switch (item.type)
        {
        case YFileAction::INCLUDE:
        {
            // Describes the file at path even when io is set. The metadata and hash then come from
            // that file while the content comes from io, which lets a test make the two differ or
            // the reading fail.
            const PieceTest::Described described = PieceTest::Describe(item.path);
            std::unique_ptr<Backup::File::IFileIo> file;
            if (item.io)
            {
                file = item.io();
            }
            else
            {
                auto opened = std::make_unique<Backup::File::YFile>();
                opened->Open(Backup::File::YFile::OPEN_MODE_BACKUP, path,
                             Backup::File::YFile::OPTION_BACKUP_SEMANTICS);
                file = std::move(opened);
            }
            YFileAction include = YFileAction::Include(path, false, "filemgr");
            include.m_fileStatus = Corvane::File::FILE_STATUS_NEW;
            include.m_pieceReader = std::make_unique<Corvane::Pieces::YPieceReader>(
                std::move(file), described.metadata, described.hash, m_pieceSize);
            action.Swap(include);
            break;
        }
        case YFileAction::EXCLUDE:
        {
            YFileAction made = YFileAction::Exclude(path, item.isDirectory, "filemgr");
            action.Swap(made);
            break;
        }
        case YFileAction::REMOVE:
        {
            YFileAction made = YFileAction::Remove(path, item.isDirectory, 42, "removemgr");
            action.Swap(made);
            break;
        }
        case YFileAction::FILE_ERROR:
        {
            YFileAction made = YFileAction::FileError(path, false, item.error, "objectbase");
            action.Swap(made);
            break;
        }
        case YFileAction::ENUM_ERROR:
        {
            YFileAction made = YFileAction::EnumError(path, item.error, "filemgr");
            action.Swap(made);
            break;
        }
        // Types without a case of their own return from here, so they get neither a job path nor a
        // group id, and m_groupCounter does not move.
        default:
        {
            YFileAction made(item.type, path, false, 0, "objectbase", item.error);
            action.Swap(made);
            return action;
        }
        }
        // An error item may have no path, and then the job path stays unset. The directory flag is
        // taken from the finished action, since FILE_ERROR passes false whatever the item says.
        if (!item.path.empty())
            action.m_jobPath = PieceTest::JobPathOf(path, action.m_isDirectory);
        // Incremented first, so ids start at 1. An include, an exclude and another include get 1,
        // 2 and 3; a type handled by the default case in between would leave no gap.
        action.m_groupId = ++m_groupCounter;
        return action;
    }

    void DatabaseCommit(const Zyn::YString& streamId, unsigned int groupId,
                        const Zyn::Type::YUuid&) override
    {
        // Commits are kept in the order they arrive, so a test can check their sequence as well as
        // their group ids.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commits.emplace_back(streamId, groupId);
        m_progress.Notify();
    }
    void
    SetDatabaseIds(const std::vector<std::pair<Zyn::File::YPath, unsigned long long>>& ids) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each call stays a separate entry, so a test can see how the ids were batched.
        m_databaseIds.push_back(ids);
    }
    bool IsRecoverableBackupFileError(const Zyn::File::YPath& path,
                                      const Zyn::Exception::YError&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded whatever the answer is, so the list holds both recoverable and unrecoverable
        // errors.
        m_fileErrors.push_back(path.AsUnixPath());
        return m_recoverable;
    }
    bool IsRecoverableBackupEnumError(const Zyn::File::YPath& path,
                                      const Zyn::Exception::YError&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_enumErrors.push_back(path.AsUnixPath());
        return m_recoverable;
    }
    std::vector<YWarning> GetAndClearBackupWarnings() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<YWarning> warnings;
        // Swapping with an empty vector returns each warning once and leaves the list ready for
        // new ones.
        warnings.swap(m_warnings);
        return warnings;
    }
    bool WaitForProgress(const Zyn::Time::YDuration& limit) override
    {
        // Must not hold m_mutex while waiting: Add and DatabaseCommit need it before they can
        // signal.
        return m_progress.Wait(limit);
    }
    Zyn::YString GetLogPrefix() const override { return "testjob: testobject"; }

    unsigned int m_pieceSize;
    std::atomic<unsigned int> m_groupCounter{0};
    std::atomic<unsigned int> m_nextFileCalls{0};
    std::atomic<bool> m_recoverable{true};
    Corvane::File::YProgressEvent m_progress;
    std::mutex m_mutex;
    std::deque<Item> m_items;
    std::vector<std::pair<Zyn::YString, unsigned int>> m_commits;
    std::vector<std::vector<std::pair<Zyn::File::YPath, unsigned long long>>> m_databaseIds;
    std::vector<std::string> m_fileErrors;
    std::vector<std::string> m_enumErrors;
    std::vector<YWarning> m_warnings;
};

inline Zyn::IO::YCommand::Ptr Request(const std::string& method)
{
    // The function is inline, so all test sources in one program share this counter. Being atomic,
    // it gives requests made on different threads distinct ids.
    static std::atomic<unsigned int> s_id(0);
    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest(method);
    request->SetCommandId(std::to_string(++s_id));
    return request;
}

// Serves request through a later reply and waits for it.
inline Zyn::IO::YCommand::Ptr ServeDeferred(Corvane::File::YBackupStreamBase& stream,
                                            const Zyn::IO::YCommand::Ptr& request)
{
    // The callback refers to these locals, so this function may not return before the reply has
    // come.
    std::mutex mutex;
    std::condition_variable done;
    Zyn::IO::YCommand::Ptr reply;
    YDeferredReply::Ptr deferred = YDeferredReply::Create(
        request, [&](const Zyn::IO::YCommand::Ptr&, const Zyn::IO::YCommand::Ptr& r) {
            std::lock_guard<std::mutex> lock(mutex);
            reply = r;
            // Notifies with the mutex still held. The waiter cannot leave, and so destroy done,
            // until this call is over.
            done.notify_all();
        });
    stream.ServiceCommand(deferred);
    // Drops this function's own reference, so from here on only the stream's side can keep the
    // deferred reply alive.
    deferred.reset();
    std::unique_lock<std::mutex> lock(mutex);
    // Testing reply covers a callback that already ran inside ServiceCommand. There is no time
    // limit: a request that is never answered blocks the test.
    done.wait(lock, [&] { return static_cast<bool>(reply); });
    return reply;
}

inline Zyn::IO::YCommand::Ptr PiecesRequest(const std::vector<std::string>& skip)
{
    Zyn::IO::YCommand::Ptr request = Request("stream_pieces_get");
    // With nothing to skip the parameter is left out altogether, not sent as an empty array.
    if (!skip.empty())
    {
        Zyn::JSON::YArray hashes;
        for (const std::string& hash : skip)
            hashes.push_back(Zyn::JSON::YValue::Create<Zyn::YString>(hash));
        request->SetRequestParam<Zyn::JSON::YArray>("skip_hashes", std::move(hashes));
    }
    return request;
}

// A reply as it travels: its JSON text (attachments gathered and
// renumbered) and its attachments, written as one frame: 4-byte big-endian
// text length, the text, 4-byte count, then per attachment an 8-byte
// big-endian length and the bytes.
inline void WriteFrame(const Zyn::IO::YCommand::Ptr& reply, const std::string& path)
{
    const Zyn::JSON::YObject::AttachmentListPtr list = reply->GetData();
    const std::string text = reply->AsString(false);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](unsigned int v) {
        const unsigned int be = htonl(v);
        out.write(reinterpret_cast<const char*>(&be), 4);
    };
    u32(static_cast<unsigned int>(text.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A reply without an attachment list still writes a count of 0, so the frame keeps its shape.
    const unsigned int count = list ? static_cast<unsigned int>(list->size()) : 0;
    u32(count);
    for (unsigned int i = 0; i < count; ++i)
    {
        const auto& bytes = (*list)[i].second;
        // A null attachment is written as length 0 with no bytes, which keeps the positions of
        // those after it.
        const unsigned long long size = bytes ? bytes->Size() : 0;
        // High half first: a size of 0x100000002 is written as the words 1 and 2, together one
        // big-endian 64-bit number.
        u32(static_cast<unsigned int>(size >> 32));
        u32(static_cast<unsigned int>(size & 0xFFFFFFFFu));
        if (size != 0)
            out.write(reinterpret_cast<const char*>(bytes->Cast<unsigned char>()),
                      static_cast<std::streamsize>(size));
    }
}
} // namespace StreamTest
