#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"

namespace Pellick
{

// Rule type "directory": command,path.
//  - create: makes the directory and its missing parents; roll-back removes
//    the directories it made, deepest first, while empty (never one that was
//    there before).
//  - delete (deferdelete): nothing until finalize, which removes the
//    directory when it is empty; roll-back makes it again (one level) when it
//    was there at load time and has gone since.
//  - any other word: nothing ("Unknown").
class YDirectoryRule : public Zyn::Install::YRule
{
public:
    YDirectoryRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YDirectoryRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);

    Zyn::YString m_command;
    Zyn::File::YPath m_targetPath;
    bool m_existed;
    // The directories "create" made, outermost first.
    std::vector<Zyn::File::YPath> m_made;
};

} // namespace Pellick
