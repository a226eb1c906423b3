/*
 * Gives a request at most one reply, whichever thread gets there first. CompleteWithError and the
 * destructor both end in Complete, where an atomic flag picks the winner and the bound completion
 * runs on the winner's thread.
 */
#include "Corvane/Core/YDeferredReply.h"

#include "Zyn/Exception/ErrorCodes.h"

namespace
{
constexpr unsigned int kLogZynExc = 15;
} // namespace

YDeferredReply::YDeferredReply(Zyn::IO::YCommand::Ptr request, Completion completion)
    : m_request(std::move(request))
    , m_completion(std::move(completion))
    , m_completed(false)
{
}

YDeferredReply::~YDeferredReply()
{
    if (m_completed.load())
        return;
    try
    {
        CompleteWithError(Zyn::Exception::MakeYError(
            Zyn::Exception::EXCEPTION_TYPE_CCODE, kLogZynExc, Zyn::ZYNERR_OPERATOR_CANCEL, __LINE__,
            __FILE__, "~YDeferredReply", "The request was dropped before its reply was made"));
    }
    catch (...)
    {
        // A destructor raises nothing; the completion logs its own failures.
    }
}

YDeferredReply::Ptr YDeferredReply::Create(Zyn::IO::YCommand::Ptr request, Completion completion)
{
    return Ptr(new YDeferredReply(std::move(request), std::move(completion)));
}

bool YDeferredReply::Complete(const Zyn::IO::YCommand::Ptr& reply)
{
    bool expected = false;
    // Only the caller that turns the flag from false to true goes on, so one thread alone touches
    // m_completion below without a mutex.
    if (!m_completed.compare_exchange_strong(expected, true))
        return false;
    Zyn::IO::YCommand::Ptr filled = reply ? reply : Zyn::IO::YCommand::CreateReply(m_request, true);
    Completion completion;
    // Swapped into a local so that what the completion captured is let go when this call returns,
    // not when the object dies.
    completion.swap(m_completion);
    if (completion)
        completion(m_request, filled);
    return true;
}

bool YDeferredReply::CompleteWithError(const Zyn::Exception::YError& error)
{
    // Spares building a reply that comes too late; the exchange in Complete still decides a race.
    if (m_completed.load())
        return false;
    Zyn::IO::YCommand::Ptr reply = Zyn::IO::YCommand::CreateReply(m_request, true);
    reply->SetError(error);
    return Complete(reply);
}
