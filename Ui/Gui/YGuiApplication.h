#pragma once

#include <QApplication>
#include <QString>

namespace Zyn
{
namespace Application
{
class YMain;
}
} // namespace Zyn

namespace Ui
{
namespace Gui
{

namespace Detail
{
// Holds the argument count that QApplication keeps a reference to; a base
// listed before QApplication, so that it exists when QApplication is built.
struct YArgumentCount
{
    explicit YArgumentCount(int count)
        : m_argc(count)
    {
    }
    int m_argc;
};
} // namespace Detail

// The Qt application of a wizard program, built over the program path of the
// program's main object: Qt never sees the program's other arguments.
class YGuiApplication : private Detail::YArgumentCount, public QApplication
{
public:
    explicit YGuiApplication(const Zyn::Application::YMain& main);
    ~YGuiApplication() override;

    // The program's run; the default runs Qt's event loop and returns its
    // result.
    virtual int Exec();
    // A modal question with Yes and No; true for Yes.
    virtual bool Question(const QString& title, const QString& text);
    // A modal message with one OK button.
    virtual void Information(const QString& title, const QString& text);

protected:
    const Zyn::Application::YMain* m_pMain;
};

} // namespace Gui
} // namespace Ui
