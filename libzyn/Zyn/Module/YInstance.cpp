/*
 * Numbers instances from one atomic counter, so constructors running at once on several threads
 * take different numbers until it wraps.
 */
#include "Zyn/Module/YInstance.h"

#include <atomic>

namespace Zyn
{
namespace Module
{

namespace
{
std::atomic<unsigned int> g_instanceId(0);
}

YInstance::YInstance(YString section)
    : YConfig(std::move(section))
    , m_instanceId(g_instanceId.fetch_add(1))
{
}

YInstance::~YInstance() = default;

void YInstance::Initialize() {}

void YInstance::Deinitialize() {}

} // namespace Module
} // namespace Zyn
