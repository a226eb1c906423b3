#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Match/GlobDescriptor.h"

namespace Pellick
{

// Rule type "glob": delete,pattern,directory (deferdelete alike). Deletes the
// directory's direct entries whose names match the pattern (no case) when it
// executes; final. A matching sub-directory is skipped and logged, a failed
// deletion logged, and the walk goes on either way. A link is removed, never
// its target. Directories with fewer than two components are refused.
class YGlobFileRule : public Zyn::Install::YRule
{
public:
    YGlobFileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YGlobFileRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);
    bool IsDirectoryInvalid() const;
    Zyn::YString Pattern() const;

    Zyn::YString m_command;
    Zyn::File::YPath m_directory;
    boost::shared_ptr<Zyn::Match::GlobDescriptor> m_glob;
};

} // namespace Pellick
