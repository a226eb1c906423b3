#include "Zyn/Module/YModule.h"

namespace Zyn
{
namespace Module
{
YModule::YModule(unsigned int, const YString&) {}

YModule::~YModule() = default;
} // namespace Module
} // namespace Zyn
