#pragma once

#include <vector>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"

namespace Pellick
{

// Rule type "existingfile": move,source,destination. Moves the item at the
// source (a file, a link or a tree) to the destination when there is one and
// nothing stands at the destination. Roll-back first removes what the run
// has put at the source since (the item was moved away, so only the run put
// it there), then moves the item back; finalize leaves it.
class YExistingFileRule : public Zyn::Install::YRule
{
public:
    // 58 for a count other than 3; 1 for a command other than "move".
    YExistingFileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YExistingFileRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);

    Zyn::YString m_command;
    Zyn::File::YPath m_source;
    Zyn::File::YPath m_destination;
    bool m_moved;
};

} // namespace Pellick
