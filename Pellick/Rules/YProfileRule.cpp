#include "Pellick/Rules/YProfileRule.h"

#include <boost/make_shared.hpp>

#include "Pellick/Rules/RuleSupport.h"
#include "Zyn/Time/YDuration.h"

namespace Pellick
{
namespace
{
const char* const kSource = "Pellick/Rules/YProfileRule";
}

YProfileRule::YProfileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text)
    : YRule(installer, text)
    , m_file(Zyn::YString())
{
    ParseRule(m_components);
}

YProfileRule::~YProfileRule()
{
    // Never written unless finalized.
    if (m_profile && GetState() != Zyn::Install::RULE_STATE_FINALIZED)
        m_profile->Release();
}

void YProfileRule::ParseRule(const std::vector<Zyn::YString>& components)
{
    if (components.size() != 5)
        Detail::RaiseComponentCount(components.size(), __LINE__, kSource);
    m_command = components[0];
    m_file = Detail::ExpandedPath(*this, components[1]);
    m_section = ExpandMacros(components[2]);
    m_key = ExpandMacros(components[3]);
    m_value = ExpandMacros(components[4]);
    if (m_command != "put")
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_COMMAND, Detail::kLogZynExc, __LINE__,
                                        kSource, "ParseRule",
                                        "YProfileRule only supports put command not " + m_command);
}

Zyn::YString YProfileRule::GetDescription() const
{
    return m_file.AsUnixPath() + " put [" + m_section + "] " + m_key + " = " + m_value;
}

void YProfileRule::ExecuteInternal()
{
    m_profile = boost::make_shared<Zyn::Profile::YProfile>(
        m_file, Zyn::Time::YDuration(10ull * 1000000000ull));
    m_profile->PutKeyValue(m_section, m_key, m_value);
}

void YProfileRule::FinalizeInternal()
{
    m_profile->Commit();
}

void YProfileRule::RollbackInternal()
{
    m_profile->Release();
}

} // namespace Pellick
