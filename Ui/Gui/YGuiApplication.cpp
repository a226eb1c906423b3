#include "Ui/Gui/YGuiApplication.h"

#include <QMessageBox>

#include "Zyn/Application/YMain.h"

namespace Ui
{
namespace Gui
{

YGuiApplication::YGuiApplication(const Zyn::Application::YMain& main)
    : Detail::YArgumentCount(static_cast<int>(main.GetArgC()))
    , QApplication(m_argc, main.GetArgV())
    , m_pMain(&main)
{
}

YGuiApplication::~YGuiApplication() = default;

int YGuiApplication::Exec()
{
    return QApplication::exec();
}

bool YGuiApplication::Question(const QString& title, const QString& text)
{
    return QMessageBox::question(nullptr, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void YGuiApplication::Information(const QString& title, const QString& text)
{
    QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
}

} // namespace Gui
} // namespace Ui
