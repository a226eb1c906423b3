#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"

namespace Pellick
{

// Rule type "symlink": create,target,link. Moves what stands at the link
// path (a file or a link) aside to a transaction backup and creates the
// link; a directory there fails the rule untouched, and a failed creation
// puts the backup back and fails the rule, so that the run rolls back.
// Roll-back removes the link and puts the backup back; finalize deletes the
// backup. Any other command word does nothing ("Unknown").
class YSymlinkRule : public Zyn::Install::YRule
{
public:
    YSymlinkRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YSymlinkRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);

    Zyn::YString m_command;
    Zyn::File::YPath m_target;
    Zyn::File::YPath m_link;
    // Where what stood at the link path went; empty when nothing stood there.
    Zyn::File::YPath m_backup;
    bool m_created;
};

} // namespace Pellick
