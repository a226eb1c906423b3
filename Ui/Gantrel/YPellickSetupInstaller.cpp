/*
 * Passes the setup program's installer operations on to a single Pellick::YPellickBase that it
 * owns. Simple operations go straight to that object, while stopping, joining and reading the
 * run's error go to its install thread, and the rule description comes from its rule processor.
 * Nothing is caught here, so errors raised underneath reach the caller unchanged.
 */
#include "Ui/Gantrel/YPellickSetupInstaller.h"

#include "Ostrel/Core/Error.h"
#include "Pellick/Unix/Linux/YPellick.h"
#include "Zyn/Exception/ErrorCodes.h"

namespace Ui
{
namespace Gantrel
{
namespace
{
const char* const kSource = "Ui/Gantrel/YPellickSetupInstaller";
} // namespace

// The interface only declares its destructor; the body is here, so code that derives from
// YSetupInstaller has to link with this file.
YSetupInstaller::~YSetupInstaller() = default;

// Delegates to the other constructor, so both ways of making the object share one null check.
YPellickSetupInstaller::YPellickSetupInstaller()
    : YPellickSetupInstaller(std::make_unique<Pellick::YPellick>())
{
}

YPellickSetupInstaller::YPellickSetupInstaller(std::unique_ptr<Pellick::YPellickBase> installer)
    : m_installer(std::move(installer))
{
    // Tests the member because the parameter was moved from and is null by now. The methods below
    // rely on this check and use the pointer without one of their own.
    if (!m_installer)
        Zyn::Install::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM,
                                        Zyn::Install::Detail::kLogCritical, __LINE__, kSource,
                                        "YPellickSetupInstaller", "No agent installer");
}

YPellickSetupInstaller::~YPellickSetupInstaller() = default;

void YPellickSetupInstaller::LoadConfig(const Zyn::File::YPath& file)
{
    m_installer->LoadConfig(file);
}

void YPellickSetupInstaller::DoInstall(Zyn::Install::MODE mode)
{
    m_installer->DoInstall(mode);
}

bool YPellickSetupInstaller::IsProductInstalled() const
{
    return m_installer->IsProductInstalled();
}

void YPellickSetupInstaller::GetInstalledProductInformation(Zyn::File::YPath& path,
                                                            Zyn::YString& version,
                                                            unsigned int& buildNumber) const
{
    m_installer->GetInstalledProductInformation(path, version, buildNumber);
}

Zyn::File::YPath YPellickSetupInstaller::GetDefaultProductPath() const
{
    return m_installer->GetDefaultProductPath();
}

void YPellickSetupInstaller::SetDestinationPath(const Zyn::File::YPath& path)
{
    m_installer->SetDestinationPath(path);
}

unsigned int YPellickSetupInstaller::GetProgressPercent() const
{
    return m_installer->GetProgressPercent();
}

Zyn::YString YPellickSetupInstaller::ExpandMacros(const Zyn::YString& text) const
{
    return m_installer->ExpandMacros(text);
}

Zyn::Install::MODE YPellickSetupInstaller::GetMode() const
{
    return m_installer->GetMode();
}

bool YPellickSetupInstaller::IsComplete() const
{
    return m_installer->IsComplete();
}

void YPellickSetupInstaller::Cancel()
{
    m_installer->Cancel();
}

void YPellickSetupInstaller::RequestStop()
{
    // Sets the flag on the thread directly instead of calling Cancel, which would wait; a caller
    // that needs the thread to be finished calls Join afterwards.
    m_installer->GetInstallerThread().SetTerminate(true);
}

Zyn::YString YPellickSetupInstaller::GetCurrentRuleDescription() const
{
    return m_installer->GetRuleProcessor().GetCurrentRuleDescription();
}

void YPellickSetupInstaller::Join()
{
    m_installer->GetInstallerThread().Join();
}

Zyn::Exception::YError YPellickSetupInstaller::GetRunError() const
{
    // Reads from the same thread object that Join waits on. This is how a caller learns of a
    // cancellation, which Join does not raise.
    return m_installer->GetInstallerThread().GetRunError();
}

void YPellickSetupInstaller::SetJournalPath(const Zyn::File::YPath& path)
{
    m_installer->SetJournalPath(path);
}

} // namespace Gantrel
} // namespace Ui
