/*
 * Bookkeeping over a std::set of shared session pointers: an inserted copy keeps its session
 * alive, a second insert of the same session changes nothing, and an erase drops just the set's
 * reference.
 */
#include "Zyn/IO/YSessionManager.h"

#include "Zyn/Log/Log.h"

namespace Zyn
{
namespace IO
{

YSessionManager::YSessionManager() = default;

void YSessionManager::OnSessionError(const boost::shared_ptr<YSession>&)
{
    ZYN_LOG(5, Log::GetLogPrefix(*this), "SESSION ERROR");
}

void YSessionManager::ReleaseSession(boost::shared_ptr<YSession>& session)
{
    session->Release();
    m_sessions.erase(session);
}

void YSessionManager::AddSession(const boost::shared_ptr<YSession>& session)
{
    m_sessions.insert(session);
}

bool YSessionManager::HasSession(const boost::shared_ptr<YSession>& session) const
{
    return m_sessions.count(session) != 0;
}

} // namespace IO
} // namespace Zyn
