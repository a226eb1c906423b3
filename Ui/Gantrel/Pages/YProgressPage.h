#pragma once

#include <QObject>
#include <QString>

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
    // Shortens the current file's line again when its label changes width.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void StopTimer();
    // Shows the current rule's text on one line: shortened in the middle to
    // the label's width (the text keeps its start and its end), whole
    // in the tool tip.
    void ShowCurrentFile(const QString& text);

    int m_timerId;
    QString m_currentFile;
};

} // namespace Gantrel
} // namespace Ui
