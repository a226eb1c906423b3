#pragma once

#include <memory>

#include "Ui/Gui/YSeriesWindow.h"
#include "Zyn/Exception/YError.h"

namespace Ui
{
namespace Gui
{
class YGuiApplication;
}

namespace Gantrel
{

// The wizard window: the licence, install-location, progress and completion
// pages, and an error page appended for every fatal error.
class YMainWindow : public Ui::Gui::YSeriesWindow
{
public:
    explicit YMainWindow(Ui::Gui::YGuiApplication* application);
    ~YMainWindow() override;

    bool Initialize() override;

    // Records the error that an error page shows; the last one that is not
    // a cancellation decides the run's exit status.
    void RecordFatalError(const Zyn::Exception::YError& error);
    // The last error shown that was not the user's cancel; null when none.
    const Zyn::Exception::YError* GetFailure() const { return m_failure.get(); }
    // Records the error and shows it on an error page appended now.
    void ShowFatalError(const Zyn::Exception::YError& error);
    // The completion page was shown: the run succeeded as far as the window
    // knows.
    void MarkCompleted() { m_completed = true; }
    bool HasCompleted() const { return m_completed; }

private:
    std::unique_ptr<Zyn::Exception::YError> m_failure;
    bool m_completed = false;
};

} // namespace Gantrel
} // namespace Ui
