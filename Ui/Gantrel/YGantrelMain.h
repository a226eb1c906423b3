#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "Zyn/Application/YMain.h"

namespace Ui
{
namespace Gantrel
{
class YGantrelApp;

// The setup program's main object. Not elevated, its constructor starts the
// program again with administrator rights and the run ends; elevated, it
// finds the package, sets the path ids, opens the setup log, chooses the log
// types, starts the OS signals, prepares Qt and creates the application.
class YGantrelMain : public Zyn::Application::YMain
{
public:
    YGantrelMain(unsigned int argc, char** argv);
    ~YGantrelMain() override;

    // The application's Exec, when there is an application.
    void Main() override;
    // What the run ends with when it ended before the application: 1 when a
    // wizard run has no display to open (and said so in one line), else 0.
    int GetStatus() const;

    static constexpr int kNoDisplayStatus = 1;

private:
    void Relaunch();
    void StartElevated();
    void StopSignals();

    boost::shared_ptr<YGantrelApp> m_pApp;
    bool m_signalsStarted;
    int m_status = 0;
    // Qt's private runtime directory of an elevated run; removed at the end.
    std::string m_runtimeDirectory;
};

// The whole run of the main object: its code when a YError ends it (any
// other exception becomes a YError first), else 0.
int MainInternal(unsigned int argc, char** argv);

// The process exit status of MainInternal's result: 0 for 0, else the
// code's low byte, or 255 when that byte is 0 (a failure never exits 0).
int ExitStatusForResult(int code);

} // namespace Gantrel
} // namespace Ui

// The application object, set once as soon as it exists.
extern Ui::Gantrel::YGantrelApp* PApp;
