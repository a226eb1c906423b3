#include "Ui/Gantrel/Pages/YErrorPage.h"

#include <QFile>
#include <QScrollBar>
#include <QTextCursor>

#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Log/YLog.h"

namespace Ui
{
namespace Gantrel
{

YErrorPage::YErrorPage(YMainWindow* window, const Zyn::Exception::YError& error)
    : YPageBase(window)
    , m_error(error)
{
    setupUi(this);
    m_pMessage->setTextFormat(Qt::PlainText);
    // A person's cancel is no failure, and has no place in the code to show.
    if (m_error.GetCcode() == BKPERR_OPERATOR_CANCEL)
        m_pMessage->setText(QStringLiteral("Installation was cancelled."));
    else
        m_pMessage->setText(QStringLiteral("Installation has failed with the following error: ") +
                            ToWidgetText(m_error.GetSummary()));
}

YErrorPage::~YErrorPage() = default;

void YErrorPage::showEvent(QShowEvent* event)
{
    m_pWindow->SetBackVisible(false);
    m_pWindow->SetNextVisible(false);
    m_pWindow->SetCancelText("&Exit");
    m_pErrorLog->hide();
    connect(m_pViewLog, &QPushButton::clicked, this, &YErrorPage::SlotViewLog,
            Qt::UniqueConnection);
    QDialog::showEvent(event);
}

void YErrorPage::SlotViewLog()
{
    m_pErrorLog->show();
    auto* log = dynamic_cast<Zyn::Log::YLog*>(m_pLog);
    if (log == nullptr)
        return;
    const Zyn::File::YPath path = log->GetPath();
    if (path.IsEmpty())
        return;
    QFile file(QString::fromLocal8Bit(path.AsUnixPath().c_str()));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // The log may be large (it rotates at 100 MiB): only its end is shown,
    // from the start of a line.
    QByteArray bytes;
    bool cut = false;
    const qint64 size = file.size();
    if (size > kMaxLogView)
    {
        cut = file.seek(size - kMaxLogView);
        bytes = file.read(kMaxLogView);
        const int newline = bytes.indexOf('\n');
        bytes = newline >= 0 ? bytes.mid(newline + 1) : QByteArray();
    }
    else
    {
        bytes = file.readAll();
    }
    QString text = QString::fromUtf8(bytes);
    if (cut)
        text.prepend(QStringLiteral("[The start of the log is not shown: only its last %1 MiB]\n")
                         .arg(kMaxLogView / (1024 * 1024)));
    m_pErrorLog->setPlainText(text);
    // The lines that tell why the run failed are the last ones.
    m_pErrorLog->moveCursor(QTextCursor::End);
    m_pErrorLog->verticalScrollBar()->setValue(m_pErrorLog->verticalScrollBar()->maximum());
}

} // namespace Gantrel
} // namespace Ui
