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
