/*
 * Initializes the instance when built, deinitializes it when destroyed, and passes dump requests
 * to the command manager it holds, whose address it also hands out.
 */
#include "Corvane/Core/YCorvane.h"

YCorvane::YCorvane(boost::shared_ptr<Zyn::Profile::YProfile>)
    : Zyn::Module::YInstance(Zyn::YString())
{
    Initialize();
}

YCorvane::~YCorvane()
{
    Zyn::Module::YInstance::Deinitialize();
}

YServiceCommandManager* YCorvane::GetServiceCommandManager()
{
    return &m_serviceCommandManager;
}

void YCorvane::LogDump(int logType)
{
    m_serviceCommandManager.LogDump(logType);
}

Zyn::YString YCorvane::LogDumpString() const
{
    return m_serviceCommandManager.LogDumpString();
}
