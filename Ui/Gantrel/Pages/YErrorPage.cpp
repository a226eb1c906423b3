#include "Ui/Gantrel/Pages/YErrorPage.h"

#include <QFile>

#include "Ui/Gantrel/YMainWindow.h"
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
}

} // namespace Gantrel
} // namespace Ui
