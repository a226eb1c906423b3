/*
 * Builds a listing job in two stages and then answers page requests from it. SetupRootContainer
 * makes the tree and registers its visible objects, Begin runs ListingBegin over the root's
 * objects, and ServiceCommand serves pages through the root container's Enumerate. One atomic flag
 * records that Begin ran to its end. The job manager calls set-up and then Begin before it
 * publishes the job under its id.
 */
#include "Corvane/Core/YJobListingBase.h"

#include <limits>
#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/JobPathJson.h"
#include "Corvane/Object/YObject.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/IO/YCommand.h"

using namespace Corvane::Jobs;

YJobListingBase::YJobListingBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                                 const Zyn::YString& clientId)
    : YJobBase(classFactory, lockManager, JOB_TYPE_LISTING, clientId)
    , m_listingBegun(false)
{
}

YJobListingBase::~YJobListingBase()
{
    // Runs while the members of this class still exist, since a task or batch may still ask its
    // job; the base destructor would be too late.
    StopObjectTasks();
}

void YJobListingBase::SetupRootContainer()
{
    YJobBase::SetupRootContainer();
    // Needs the root container made by the line above. Passing false lifts the rule that raises 58
    // when a selection registers nothing.
    SelectPath(Backup::YJobPath(), false);
}

void YJobListingBase::Begin()
{
    if (m_listingBegun.load())
        return;
    YJobBase::Begin();
    for (const boost::shared_ptr<YObject>& object : m_rootContainer->Iterate(true))
    {
        // Cancel is noticed between objects, so a running ListingBegin finishes first, and a
        // cancel during the last object no longer stops Begin.
        if (IsCancelled())
            ThrowCancelled("YJobListingBase", "Corvane/Core/YJobListingBase",
                           "Aborting job_begin on listing job due to job cancellation.");
        object->ListingBegin();
    }
    // Stored last: after a throw in the loop the flag is still false and Begin can be repeated.
    m_listingBegun.store(true);
}

void YJobListingBase::ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                                     const boost::shared_ptr<Zyn::IO::YCommand>& request,
                                     boost::shared_ptr<Zyn::IO::YCommand>& reply)
{
    if (request->GetMethod() != "job_listing_enumerate")
    {
        YJobBase::ServiceCommand(firstToken, session, request, reply);
        return;
    }
    const Backup::YJobPath path = request->GetRequestParam<Backup::YJobPath>("path");
    const unsigned long long skip = request->HasRequestParam("skip")
                                        ? request->GetRequestParam<unsigned long long>("skip")
                                        : 0ull;
    // Without skip and limit the page starts at 0 and is bounded by the largest 64-bit number.
    const unsigned long long limit = request->HasRequestParam("limit")
                                         ? request->GetRequestParam<unsigned long long>("limit")
                                         : std::numeric_limits<unsigned long long>::max();
    const std::vector<Backup::YJobPath::Component> components =
        m_rootContainer->Enumerate(path, skip, limit);
    Zyn::JSON::YArray children;
    children.reserve(components.size());
    for (const Backup::YJobPath::Component& component : components)
        children.push_back(Zyn::JSON::YValue::Create<Backup::YJobPath::Component>(component));
    reply->SetReplyResult<Zyn::JSON::YArray>("children", std::move(children));
}

void YJobListingBase::LogDump(int logType)
{
    YJobBase::LogDump(logType);
}

YJobListing::YJobListing(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                         const Zyn::YString& clientId)
    : YJobListingBase(classFactory, lockManager, clientId)
{
}

YJobListing::~YJobListing() = default;

YJobBase::SNAP_MODE YJobListing::GetSnapshotType() const
{
    // Answering here keeps a listing job from the base version, which raises 86.
    return SNAP_MODE_FULL;
}
