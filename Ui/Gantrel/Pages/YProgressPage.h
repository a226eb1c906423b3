#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "ui_YProgressForm.h"

namespace Ui
{
namespace Gantrel
{

// The progress page: polls the installer every 10 ms (rule, percentage,
// completion) until the installation ends, then shows the completion page
// or the installation's error page.
class YProgressPage : public YPageBase, public ::Ui::YProgressForm
{
    Q_OBJECT

public:
    explicit YProgressPage(YMainWindow* window);
    ~YProgressPage() override;

    // Stops polling, stops the installation and waits for it, then shows
    // how it really ended: 237's page when it was cancelled, the completion
    // page when it finished first, its own error page when it failed.
    bool Cancel() override;

    int GetTimerId() const { return m_timerId; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void StopTimer();

    int m_timerId;
};

} // namespace Gantrel
} // namespace Ui
