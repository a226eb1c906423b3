/*
 * Runs the page shown while an installation is under way. Showing it locks Back and Next, resets
 * the bar and starts a timer; a tick copies the installer's rule text and percentage to the
 * widgets, and when the installer reports completion it stops the timer and leaves through Next.
 * Cancel ends the same polling and picks the following page from the run's error code. The timer
 * id is the state they share: zero means that nothing is polling.
 */
#include "Ui/Gantrel/Pages/YProgressPage.h"

#include <QEvent>
#include <QFontMetrics>
#include <QSizePolicy>
#include <QTimerEvent>

#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YSetupInstaller.h"
#include "Zyn/Exception/ErrorCodes.h"

namespace Ui
{
namespace Gantrel
{

YProgressPage::YProgressPage(YMainWindow* window)
    : YPageBase(window)
    , m_timerId(0)
{
    setupUi(this);
    // The rule's text (a path) may be wider than the window: the label takes
    // the width it is given, not its text's, and the text is shortened to it.
    m_pCurrentFile->setTextFormat(Qt::PlainText);
    m_pCurrentFile->setSizePolicy(QSizePolicy::Ignored,
                                  m_pCurrentFile->sizePolicy().verticalPolicy());
    m_pCurrentFile->installEventFilter(this);
}

YProgressPage::~YProgressPage() = default;

void YProgressPage::StopTimer()
{
    if (m_timerId != 0)
        killTimer(m_timerId);
    // Zero lets a second call do nothing and lets showEvent start a timer again.
    m_timerId = 0;
}

void YProgressPage::ShowCurrentFile(const QString& text)
{
    // The full text is kept because the label holds just the shortened form, from which a wider
    // label could not be filled again.
    if (text != m_currentFile)
    {
        m_currentFile = text;
        m_pCurrentFile->setToolTip(text);
    }
    const QString shown = m_pCurrentFile->fontMetrics().elidedText(
        text, Qt::ElideMiddle, m_pCurrentFile->contentsRect().width());
    if (shown != m_pCurrentFile->text())
        m_pCurrentFile->setText(shown);
}

bool YProgressPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pCurrentFile && event->type() == QEvent::Resize)
        ShowCurrentFile(m_currentFile);
    return YPageBase::eventFilter(watched, event);
}

void YProgressPage::showEvent(QShowEvent* /*event*/)
{
    m_pWindow->SetBackEnabled(false);
    m_pWindow->SetNextEnabled(false);
    m_pProgress->reset();
    m_pProgress->setMaximum(100);
    m_pProgress->setMinimum(0);
    m_pProgress->setValue(0);
    // A further show keeps the one running timer.
    if (m_timerId == 0)
        m_timerId = startTimer(10);
    try
    {
        // Stays null for a mode outside the five cases, and the message label then keeps its text.
        const char* text = nullptr;
        switch (m_pInstaller->GetMode())
        {
        case Zyn::Install::MODE_INSTALL:
            text = "$product$ is currently being installed.";
            break;
        case Zyn::Install::MODE_REMOVE:
            text = "$product$ is currently being uninstalled.";
            break;
        case Zyn::Install::MODE_UPGRADE:
            text = "$product$ is currently being upgraded.";
            break;
        case Zyn::Install::MODE_REPAIR:
            text = "$product$ is currently being repaired.";
            break;
        case Zyn::Install::MODE_DOWNGRADE:
            text = "$product$ is currently being downgraded.";
            break;
        }
        if (text != nullptr)
            m_pMessage->setText(ToWidgetText(ExpandMacros(text)));
    }
    catch (const Zyn::Exception::YError& error)
    {
        SetFatalError(error);
    }
}

void YProgressPage::timerEvent(QTimerEvent* event)
{
    // The zero test drops a tick that arrives after StopTimer.
    if (event->timerId() != m_timerId || m_timerId == 0)
        return;
    try
    {
        const Zyn::YString description = m_pInstaller->GetCurrentRuleDescription();
        m_pProgress->setValue(static_cast<int>(m_pInstaller->GetProgressPercent()));
        ShowCurrentFile(ToWidgetText(description));
        // Lets a click be handled inside this tick. If that click runs Cancel, the next page is
        // already chosen, and going on to the completion check could call Next a second time.
        processEvents();
        // The events may have cancelled the run meanwhile.
        if (m_timerId == 0)
            return;
        if (m_pInstaller->IsComplete())
        {
            StopTimer();
            Next();
        }
    }
    catch (const Zyn::Exception::YError& error)
    {
        StopTimer();
        SetFatalError(error);
    }
}

bool YProgressPage::Cancel()
{
    // Must clear the timer id even when a tick is what led here through processEvents: that tick
    // reads the id on return and stops if it is zero.
    StopTimer();
    m_pInstaller->Cancel();
    const Zyn::Exception::YError outcome = m_pInstaller->GetRunError();
    if (m_pInstaller->GetRunError().GetCcode() == Zyn::ZYNERR_OPERATOR_CANCEL)
    {
        SetCancelled();
        return true;
    }
    // A code other than 0 or the cancel code means that the run failed by itself before the cancel
    // took effect.
    if (outcome.GetCcode() != 0)
    {
        SetFatalError(outcome);
        return true;
    }
    // Finished before the cancel took effect.
    Next();
    return true;
}

} // namespace Gantrel
} // namespace Ui
