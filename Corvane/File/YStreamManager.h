#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Corvane/File/StreamStats.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Log/LogPrefix.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/Util/Numbers.h"

namespace Corvane
{
namespace File
{
class YBackupStream;
class YBackupStreamBase;
class YRestoreStream;
class YRestoreStreamBase;

// The identifier prefix of a stream class: "bs" for backup streams, "rs" for
// restore streams.
template <typename T>
struct StreamIdPrefix;
template <>
struct StreamIdPrefix<YBackupStream>
{
    static const char* Get() { return "bs"; }
};
template <>
struct StreamIdPrefix<YRestoreStream>
{
    static const char* Get() { return "rs"; }
};

namespace StreamManagerDetail
{
// 58 "Invalid streamId: <id>" raised by function.
Zyn::Exception::YError InvalidStreamId(const char* function, const Zyn::YString& id);
void LogWaiting(const Zyn::YString& prefix, const Zyn::YString& id);
void LogClosed(const Zyn::YString& prefix, const Zyn::YString& id);
// A pool for the closes that complete later: one worker at a time per
// manager, never the master task manager's command workers.
std::unique_ptr<Zyn::Thread::YTaskManager> MakeCloseTasks();
void SubmitClose(Zyn::Thread::YTaskManager& tasks, boost::function<void()> body);
// A stream's statistics, as the stream keeps them.
StreamStats StatsOf(const YBackupStreamBase& stream);
StreamStats StatsOf(const YRestoreStreamBase& stream);
} // namespace StreamManagerDetail

// The open streams of one kind of one object, under process-wide ids ("bs0",
// "bs1", ... for every backup stream of the process, "rs0", ... for restore
// streams). Every reference handed out (Create, Get) counts as a holder; a
// closed stream leaves the map at once, so no later command finds it, and is
// destroyed once its last holder let go: by Close and CloseAll in the
// calling thread, by CloseLater and CloseAllLater on the manager's own close
// worker, which then runs the caller's completion. Holders are woken, not
// polled: the last one to let go signals the closer.
//
// Lock order: the manager's mutex, then a stream entry's. No lock is held
// while a close waits or a stream is destroyed.
template <typename T, typename... Args>
class YStreamManager
{
public:
    typedef boost::shared_ptr<T> StreamPtr;
    typedef boost::function<void()> Done;

    YStreamManager() = default;
    // Waits for the closes under way (their completions run), then releases
    // the streams still open.
    ~YStreamManager()
    {
        std::unique_ptr<Zyn::Thread::YTaskManager> tasks;
        {
            Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
            tasks.swap(m_closeTasks);
        }
        tasks.reset();
        m_streams.clear();
    }
    YStreamManager(const YStreamManager&) = delete;
    YStreamManager& operator=(const YStreamManager&) = delete;

    // A new stream from the next id (written to id) and args. A stream that
    // cannot be built is not stored; its number is not used again.
    StreamPtr Create(Zyn::YString& id, Args... args)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        const unsigned int number = s_nextStreamIdNumber.fetch_add(1);
        Zyn::YString newId = StreamIdPrefix<T>::Get();
        newId += Zyn::Util::NumberToString<unsigned int>(number);
        StreamPtr stream = boost::make_shared<T>(newId, args...);
        boost::shared_ptr<Entry> entry = boost::make_shared<Entry>(stream, newId);
        m_streams[newId] = entry;
        id = newId;
        return Hold(entry);
    }

    // The stream of id; 58 "Invalid streamId: <id>" when there is none.
    StreamPtr Get(const Zyn::YString& id) const
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        typename Map::const_iterator it = m_streams.find(id);
        if (it == m_streams.end())
            throw StreamManagerDetail::InvalidStreamId("Get", id);
        return Hold(it->second);
    }

    // Removes the stream, waits until no other holder has it and destroys it
    // here. One wait line per second of waiting (but every 30th).
    void Close(const Zyn::YString& id)
    {
        boost::shared_ptr<Entry> entry = Take(id);
        WaitUntilFree(*entry, true);
        StreamManagerDetail::LogClosed(GetPrefix(), id);
        DestroyStream(*entry);
    }

    // Removes the stream now and returns; once no other holder has it, the
    // close worker destroys it and then runs done.
    void CloseLater(const Zyn::YString& id, Done done)
    {
        std::vector<boost::shared_ptr<Entry>> entries(1, Take(id));
        DestroyLater(entries, std::move(done), true);
    }

    // Removes every stream, waits until no other holder has any and destroys
    // them in id order.
    void CloseAll()
    {
        std::vector<boost::shared_ptr<Entry>> entries = TakeAll();
        for (const boost::shared_ptr<Entry>& entry : entries)
            WaitUntilFree(*entry, false);
        for (const boost::shared_ptr<Entry>& entry : entries)
            DestroyStream(*entry);
    }

    // Removes every stream now and returns; done runs once all of them are
    // destroyed (at once, in this thread, when there were none).
    void CloseAllLater(Done done) { DestroyLater(TakeAll(), std::move(done), false); }

    // Runs body on the manager's close worker (after the closes queued
    // before it); body is dropped unrun when the manager goes first.
    void Post(boost::function<void()> body)
    {
        StreamManagerDetail::SubmitClose(*GetCloseTasks(), std::move(body));
    }

    std::vector<Zyn::YString> GetStreamIdList() const
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        std::vector<Zyn::YString> ids;
        for (const typename Map::value_type& entry : m_streams)
            ids.push_back(entry.first);
        return ids;
    }

    // Each open stream's statistics, in id order.
    std::vector<StreamStats> GetEachStreamStats() const
    {
        std::vector<StreamPtr> streams;
        {
            Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
            for (const typename Map::value_type& entry : m_streams)
                streams.push_back(Hold(entry.second));
        }
        std::vector<StreamStats> stats;
        for (const StreamPtr& stream : streams)
            stats.push_back(StreamManagerDetail::StatsOf(*stream));
        return stats;
    }

    // The holders of the stream of id other than the manager, 0 when it is
    // not open.
    unsigned int GetHolderCount(const Zyn::YString& id) const
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        typename Map::const_iterator it = m_streams.find(id);
        if (it == m_streams.end())
            return 0;
        std::lock_guard<std::mutex> entryLock(it->second->mutex);
        return it->second->holders;
    }

private:
    // One stream and who holds it.
    struct Entry
    {
        Entry(StreamPtr stream_, Zyn::YString id_)
            : stream(std::move(stream_))
            , id(std::move(id_))
        {
        }
        StreamPtr stream;
        const Zyn::YString id;
        std::mutex mutex;
        std::condition_variable released;
        unsigned int holders = 0;
        // Set by a later close: what runs when the last holder lets go.
        boost::function<void()> whenFree;
    };
    typedef std::map<Zyn::YString, boost::shared_ptr<Entry>> Map;

    // The deleter of a handed-out reference: one holder less.
    struct Release
    {
        boost::shared_ptr<Entry> entry;
        void operator()(T*) const
        {
            boost::function<void()> run;
            {
                std::lock_guard<std::mutex> lock(entry->mutex);
                if (--entry->holders == 0)
                {
                    run.swap(entry->whenFree);
                    entry->released.notify_all();
                }
            }
            if (run)
                run();
        }
    };

    static StreamPtr Hold(const boost::shared_ptr<Entry>& entry)
    {
        {
            std::lock_guard<std::mutex> lock(entry->mutex);
            ++entry->holders;
        }
        return StreamPtr(entry->stream.get(), Release{entry});
    }

    boost::shared_ptr<Entry> Take(const Zyn::YString& id)
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        typename Map::iterator it = m_streams.find(id);
        if (it == m_streams.end())
            throw StreamManagerDetail::InvalidStreamId("Close", id);
        boost::shared_ptr<Entry> entry = it->second;
        m_streams.erase(it);
        return entry;
    }

    std::vector<boost::shared_ptr<Entry>> TakeAll()
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        std::vector<boost::shared_ptr<Entry>> entries;
        for (const typename Map::value_type& entry : m_streams)
            entries.push_back(entry.second);
        m_streams.clear();
        return entries;
    }

    void WaitUntilFree(Entry& entry, bool logWaits) const
    {
        std::unique_lock<std::mutex> lock(entry.mutex);
        unsigned long long poll = 0;
        while (entry.holders != 0)
        {
            if (entry.released.wait_for(lock, std::chrono::seconds(1),
                                        [&entry] { return entry.holders == 0; }))
                break;
            if (logWaits && poll % 30 != 0)
                StreamManagerDetail::LogWaiting(GetPrefix(), entry.id);
            ++poll;
        }
    }

    static void DestroyStream(Entry& entry)
    {
        StreamPtr stream;
        {
            std::lock_guard<std::mutex> lock(entry.mutex);
            stream.swap(entry.stream);
        }
        stream.reset();
    }

    // The entries' destruction on the close worker, each once it is free;
    // done after the last.
    void DestroyLater(const std::vector<boost::shared_ptr<Entry>>& entries, Done done,
                      bool logSuccess)
    {
        if (entries.empty())
        {
            if (done)
                done();
            return;
        }
        Zyn::Thread::YTaskManager* tasks = GetCloseTasks();
        const Zyn::YString prefix = GetPrefix();
        boost::shared_ptr<std::atomic<std::size_t>> left =
            boost::make_shared<std::atomic<std::size_t>>(entries.size());
        boost::shared_ptr<Done> shared = boost::make_shared<Done>(std::move(done));
        for (const boost::shared_ptr<Entry>& entry : entries)
        {
            boost::function<void()> destroy = [tasks, entry, left, shared, prefix, logSuccess] {
                StreamManagerDetail::SubmitClose(*tasks, [entry, left, shared, prefix, logSuccess] {
                    if (logSuccess)
                        StreamManagerDetail::LogClosed(prefix, entry->id);
                    DestroyStream(*entry);
                    if (left->fetch_sub(1) == 1 && *shared)
                        (*shared)();
                });
            };
            bool now = false;
            {
                std::lock_guard<std::mutex> lock(entry->mutex);
                if (entry->holders == 0)
                    now = true;
                else
                    entry->whenFree = destroy;
            }
            if (now)
                destroy();
        }
    }

    Zyn::Thread::YTaskManager* GetCloseTasks()
    {
        Zyn::Thread::YMutex::YLock lock = m_mutex.Lock();
        if (!m_closeTasks)
            m_closeTasks = StreamManagerDetail::MakeCloseTasks();
        return m_closeTasks.get();
    }

    Zyn::YString GetPrefix() const;

    mutable Zyn::Thread::YMutex m_mutex;
    Map m_streams;
    std::unique_ptr<Zyn::Thread::YTaskManager> m_closeTasks;
    static std::atomic<unsigned int> s_nextStreamIdNumber;
};

template <typename T, typename... Args>
std::atomic<unsigned int> YStreamManager<T, Args...>::s_nextStreamIdNumber(0);

template <typename T, typename... Args>
Zyn::YString YStreamManager<T, Args...>::GetPrefix() const
{
    return Zyn::Log::GetLogPrefix(*this);
}
} // namespace File
} // namespace Corvane
