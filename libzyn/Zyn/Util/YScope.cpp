/*
 * The stored function doubles as the armed flag: Release, Cancel and the move constructor all
 * empty it, which leaves the destructor nothing to run.
 */
#include "Zyn/Util/YScope.h"

#include <utility>

#include "Zyn/Exception/YError.h"

namespace Zyn
{
namespace Util
{

YScope::YScope(boost::function<void()> exitAction)
    : m_exit(std::move(exitAction))
{
}

YScope::YScope(const boost::function<void()>& entryAction, boost::function<void()> exitAction)
{
    if (entryAction)
        entryAction();
    m_exit = std::move(exitAction);
}

YScope::YScope(YScope&& other) noexcept
    : m_exit(std::move(other.m_exit))
{
    other.m_exit.clear();
}

YScope::~YScope()
{
    try
    {
        Release();
    }
    catch (const Exception::YError&)
    {
    }
}

void YScope::Release()
{
    if (m_exit.empty())
        return;
    boost::function<void()> exit;
    // Empties the member before the call, so an action that throws or calls Release again cannot
    // run twice.
    exit.swap(m_exit);
    exit();
}

void YScope::Cancel()
{
    m_exit.clear();
}

} // namespace Util
} // namespace Zyn
