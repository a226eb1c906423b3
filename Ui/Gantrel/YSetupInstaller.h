#pragma once

#include "Ostrel/Core/YInstaller.h"
#include "Pellick/YPellickBase.h"
#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"

namespace Ui
{
namespace Gantrel
{

// The setup program's own build number, the agent installer's; the
// install-location page compares the installed build with it.
constexpr unsigned int kSetupBuildNumber = Pellick::YPellickBase::kBuildNumber;

// What the setup program asks of its installer: the agent installer's
// operations that the application and the wizard pages call. Every
// operation may raise a Zyn::Exception::YError.
class YSetupInstaller
{
public:
    virtual ~YSetupInstaller();

    // Opens the rule file (install.ini); the rules are read by DoInstall.
    virtual void LoadConfig(const Zyn::File::YPath& file) = 0;
    // Loads the rules of the mode's section on the calling thread and starts
    // the install thread; returns at once.
    virtual void DoInstall(Zyn::Install::MODE mode) = 0;
    virtual bool IsProductInstalled() const = 0;
    // The installed product's location, version and build number; raises
    // when they cannot be read.
    virtual void GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                                unsigned int& buildNumber) const = 0;
    virtual Zyn::File::YPath GetDefaultProductPath() const = 0;
    virtual void SetDestinationPath(const Zyn::File::YPath& path) = 0;
    // The last percentage the install thread reported. Any thread.
    virtual unsigned int GetProgressPercent() const = 0;
    virtual Zyn::YString ExpandMacros(const Zyn::YString& text) const = 0;
    virtual Zyn::Install::MODE GetMode() const = 0;
    // False while the install thread runs; then raises the run's error
    // (except a cancellation) or returns true. Any thread.
    virtual bool IsComplete() const = 0;
    // Tells the install thread to stop and waits for its end.
    virtual void Cancel() = 0;
    // Tells the install thread to stop and returns at once; any thread.
    virtual void RequestStop() = 0;
    // The description of the rule in hand. Any thread.
    virtual Zyn::YString GetCurrentRuleDescription() const = 0;
    // Waits for the install thread and raises its error (not a
    // cancellation); at once when none is to be waited for.
    virtual void Join() = 0;
    // The error the last run ended with (code 0 when none).
    virtual Zyn::Exception::YError GetRunError() const = 0;
    // The journal the runs keep from now on (see Zyn::Install::YJournal).
    virtual void SetJournalPath(const Zyn::File::YPath& path) = 0;
};

} // namespace Gantrel
} // namespace Ui
