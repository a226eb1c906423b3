#include "Zyn/ZynFoundation/YInitContext.h"

#include <boost/make_shared.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Module/ModuleLoader.h"
#include "Zyn/Thread/Thread.h"

namespace Zyn
{
namespace Foundation
{

boost::weak_ptr<YInitContext::InitContextInternal> YInitContext::s_initContext;

YInitContext::InitContextInternal::InitContextInternal()
{
    Initialize();
}

YInitContext::InitContextInternal::~InitContextInternal()
{
    Deinitialize();
}

void YInitContext::InitContextInternal::Initialize()
{
    File::Initialize();
    // A new file logger, not opened yet: the program opens it on the file of
    // its choice (Log::Open), or installs a logger of another kind.
    Log::InitializeGlobalLogger();
    Thread::Initialize();
}

void YInitContext::InitContextInternal::Deinitialize() noexcept
{
    const auto step = [](void (*function)()) {
        try
        {
            function();
        }
        catch (const std::exception&)
        {
            // Teardown goes on: the remaining layers are still released.
        }
    };
    step(&Thread::Deinitialize);
    step(&Log::DeinitializeGlobalLogger);
    step(&Module::Deinitialize);
}

YInitContext::YInitContext()
    : m_internal(s_initContext.lock())
{
    if (m_internal)
        return;
    m_internal = boost::make_shared<InitContextInternal>();
    s_initContext = m_internal;
}

void YInitContext::Deinitialize()
{
    if (const boost::shared_ptr<InitContextInternal> internal = s_initContext.lock())
        internal->Deinitialize();
}

void YInitContext::Reinitialize()
{
    if (const boost::shared_ptr<InitContextInternal> internal = s_initContext.lock())
        internal->Initialize();
}

} // namespace Foundation
} // namespace Zyn
