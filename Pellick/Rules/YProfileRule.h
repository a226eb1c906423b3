#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Ostrel/Rules/YRule.h"
#include "Zyn/File/YPath.h"
#include "Zyn/Profile/YProfile.h"

namespace Pellick
{

// Rule type "profile": put,file,section,key,value. Writes the key into the
// file when it executes (other keys kept), so that a failed write (a full
// disk) fails the installation and rolls it back instead of being lost at
// finalize, where nothing can be undone any more. Roll-back puts back the
// bytes the file held before, or removes the file when there was none. With a
// run journal, an existing file's bytes are also kept in a copy beside it
// until the rule is finalized or rolled back.
class YProfileRule : public Zyn::Install::YRule
{
public:
    // 58 for a count other than 5; 1 for a command other than "put".
    YProfileRule(Zyn::Install::YInstaller* installer, const Zyn::YString& text);
    ~YProfileRule() override;
    Zyn::YString GetDescription() const override;

protected:
    void ExecuteInternal() override;
    void RollbackInternal() override;
    void FinalizeInternal() override;

private:
    void ParseRule(const std::vector<Zyn::YString>& components);
    // Deletes the journal's copy of the file, when one was kept.
    void DropCopy();

    Zyn::File::YPath m_file;
    Zyn::YString m_command;
    Zyn::YString m_section;
    Zyn::YString m_key;
    Zyn::YString m_value;
    boost::shared_ptr<Zyn::Profile::YProfile> m_profile;
    // The file as it was before the rule wrote it.
    bool m_existed = false;
    std::string m_before;
    // The journal's copy of the file as it was (empty when none was kept).
    Zyn::File::YPath m_copy{Zyn::YString()};
};

} // namespace Pellick
