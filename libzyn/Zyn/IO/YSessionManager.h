#pragma once

#include <set>

#include <boost/shared_ptr.hpp>

#include "Zyn/IO/YSession.h"

namespace Zyn
{
namespace IO
{

// A set of command sessions, ordered by owner so that every copy of a
// session's pointer finds the same entry. No lock: its owner calls it from
// one thread at a time.
class YSessionManager
{
public:
    YSessionManager();

    YSessionManager(const YSessionManager&) = delete;
    YSessionManager& operator=(const YSessionManager&) = delete;

    // Logs "SESSION ERROR" under log type SESSION; the set is unchanged.
    void OnSessionError(const boost::shared_ptr<YSession>& session);
    // Releases the session (its error passes on and the entry stays), then
    // drops its entry when there is one. session must not be empty; the
    // caller's pointer is not reset.
    void ReleaseSession(boost::shared_ptr<YSession>& session);

    // Holds the session until ReleaseSession.
    void AddSession(const boost::shared_ptr<YSession>& session);
    bool HasSession(const boost::shared_ptr<YSession>& session) const;
    unsigned long long GetSessionCount() const { return m_sessions.size(); }

private:
    std::set<boost::shared_ptr<YSession>> m_sessions;
};

} // namespace IO
} // namespace Zyn
