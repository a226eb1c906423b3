#pragma once

#include <atomic>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/IO/YCommand.h"

// A reply that a later stage gives on an executor of its own (the agent
// tool's worker, a job's stream batch). The dispatcher makes one for a
// request and hands it to the stage; a stage that takes it returns no reply
// and calls Complete once, from any thread, when the reply is filled. The
// completion the dispatcher bound then logs, stores and sends it.
//
// Dropped without Complete (a stage cancelled, its queue cleared), it
// completes with 68 (operator cancel). Only the first completion counts;
// later calls do nothing. The bound completion decides what happens once its
// owner has gone (it holds no strong reference to it).
class YDeferredReply
{
public:
    typedef boost::shared_ptr<YDeferredReply> Ptr;
    typedef boost::function<void(const Zyn::IO::YCommand::Ptr& request,
                                 const Zyn::IO::YCommand::Ptr& reply)>
        Completion;

    YDeferredReply(Zyn::IO::YCommand::Ptr request, Completion completion);
    ~YDeferredReply();

    YDeferredReply(const YDeferredReply&) = delete;
    YDeferredReply& operator=(const YDeferredReply&) = delete;

    static Ptr Create(Zyn::IO::YCommand::Ptr request, Completion completion);

    // The request this reply answers.
    const Zyn::IO::YCommand::Ptr& GetRequest() const { return m_request; }

    // Hands the reply on; true for the call that did. A null reply is
    // completed as the request's final reply with no result.
    bool Complete(const Zyn::IO::YCommand::Ptr& reply);
    // Completes with the request's final reply carrying error.
    bool CompleteWithError(const Zyn::Exception::YError& error);

    bool IsCompleted() const { return m_completed.load(); }

private:
    const Zyn::IO::YCommand::Ptr m_request;
    Completion m_completion;
    std::atomic<bool> m_completed;
};
