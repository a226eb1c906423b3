#pragma once

#include <atomic>

#include "Corvane/Core/YJobBase.h"

// The listing job: selects its whole tree when set up, calls each object's
// ListingBegin once (stopping with 514 once the job is cancelled; a failed
// Begin starts again from the first object next time) and answers
// "job_listing_enumerate" page by page. Takes no object locks and no job
// mutex.
class YJobListingBase : public YJobBase
{
public:
    YJobListingBase(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                    const Zyn::YString& clientId);
    ~YJobListingBase() override;
    // The base's set-up, then the whole tree selected (the empty path), which
    // may register nothing: a tree without visible objects lists nothing.
    void SetupRootContainer() override;
    void Begin() override;
    // "job_listing_enumerate": params "path" (required), "skip" (0) and
    // "limit" (no limit) give result "children", the components of one page.
    // It does not refresh the job's last-command time. Every other command
    // goes to the base.
    void ServiceCommand(const Zyn::YString& firstToken, Zyn::IO::YSession* session,
                        const boost::shared_ptr<Zyn::IO::YCommand>& request,
                        boost::shared_ptr<Zyn::IO::YCommand>& reply) override;
    void LogDump(int logType) override;

    bool IsListingBegun() const { return m_listingBegun.load(); }

private:
    std::atomic<bool> m_listingBegun;
};

class YJobListing : public YJobListingBase
{
public:
    YJobListing(const YClassFactory& classFactory, YObjectLockManager& lockManager,
                const Zyn::YString& clientId);
    ~YJobListing() override;
    SNAP_MODE GetSnapshotType() const override;
};
