#pragma once

#include <atomic>
#include <deque>
#include <map>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Corvane/Core/YDeferredReply.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/IO/YSession.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Thread/YTaskScope.h"
#include "Zyn/Time/YPrecise.h"

// Carries a logical session of the appliance across reconnections. The
// appliance registers a connection with "reconnect_session_new" and, after a
// break, moves the record to a new connection with
// "reconnect_session_attach"; every other command of a registered session id
// runs one at a time, in arrival order, and its reply (an error reply
// included) is kept: a repeated command id gets that reply again without
// running, an older one is refused with 519, a newer one runs.
//
// No worker waits for a busy record: a request (an attach too) that finds its
// record running a command is queued on the record, its task ends, and it
// runs on a task of its own once the running command's reply is stored. A
// command the inline filter picks runs at once when its record is idle. The
// reply of a queued request is sent on its connection (when that has closed,
// the stored reply can still be replayed after an attach); a queued request
// that the peer cancels is dropped unanswered.
//
// Threads: requests arrive on the sessions' request tasks; one recursive lock
// guards the map and every record, and is never held while a command runs or
// a reply is sent. A record refers to its session only weakly; a queued
// request holds its session until it has run.
class YReconnectManager
{
public:
    typedef boost::function<Zyn::IO::YCommand::Ptr(Zyn::IO::YSession*,
                                                   const Zyn::IO::YCommand::Ptr&)>
        ApplicationHandler;
    // Runs on a reply given later before it is stored and sent.
    typedef boost::function<void(const Zyn::IO::YCommand::Ptr& request,
                                 const Zyn::IO::YCommand::Ptr& reply)>
        ReplyFinisher;

    // The handler runs the commands; an empty reply from it means that it
    // took the reply over and completes it through MakeDeferredCompletion.
    explicit YReconnectManager(ApplicationHandler applicationHandler);
    // Stops: queued requests are dropped, the tasks running them cancelled
    // and waited for, later completions do nothing, every record goes.
    ~YReconnectManager();

    YReconnectManager(const YReconnectManager&) = delete;
    YReconnectManager& operator=(const YReconnectManager&) = delete;

    // The session's stage after authentication. Returns the reply, or an
    // empty pointer when the request was queued or is answered later.
    Zyn::IO::YCommand::Ptr RequestHandler(Zyn::IO::YSession* session,
                                          const Zyn::IO::YCommand::Ptr& request);

    // Chooses the commands that never wait (a ping, say): one whose record is
    // idle runs at once on the thread that handed it over, which gets its
    // reply back; the others (all of them without a filter) run as tasks.
    // Only for sessions that hand their requests over in the order of the
    // wire (inline requests): a command run at once could otherwise overtake
    // an earlier one still on its way. The filter runs under the manager's
    // lock.
    typedef boost::function<bool(const Zyn::IO::YCommand& request)> InlineFilter;
    void SetInlineFilter(InlineFilter filter);
    // Drops the queued request of session with that command id (the peer
    // cancelled it); true when one was queued.
    bool CancelQueued(Zyn::IO::YSession* session, const Zyn::YString& commandId);

    // The completion of a reply that the application handler, running
    // request for session, gives later: finish runs first, then the reply is
    // stored on the record as the command's reply and sent on session, and
    // the record's next queued request runs. Does nothing once this manager
    // has gone. Outside a command of this manager it only finishes and
    // sends.
    YDeferredReply::Completion MakeDeferredCompletion(Zyn::IO::YSession* session,
                                                      const Zyn::IO::YCommand::Ptr& request,
                                                      ReplyFinisher finish);

    // Asks the commands running as this manager's tasks to stop (the
    // shutdown) and waits for them, so that none outlives what it calls.
    void CancelCommands();

    // Drops every record last touched before cutoff whose session is gone or
    // disconnected; records running or waiting for a command stay.
    void PurgeReconnectInfoOlderThan(const Zyn::Time::YPrecise& cutoff);

    static bool SessionIsConnected(const boost::weak_ptr<Zyn::IO::YSession>& session);

    // The number of records.
    unsigned int GetRecordCount() const;

    struct Core;

private:
    boost::shared_ptr<Core> m_core;
};
