#include "Ui/Gui/YGuiApplication.h"

#include <QMessageBox>

#include "Zyn/Application/YMain.h"

namespace Ui
{
namespace Gui
{

// Qt reads options of its own from the arguments it is given (plug-in
// directories, the platform and its plug-in among them), which load code into
// a process that may run as root: it sees the program's path alone, and the
// program reads its options through its main object.
YGuiApplication::YGuiApplication(const Zyn::Application::YMain& main)
    : Detail::YArgumentCount(main.GetArgC() > 0 ? 1 : 0)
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
