// A plain Qt program that hands Qt its whole command line, as any Qt program
// does: the control that shows the marker plug-in loads where Qt is asked.
#include <QGuiApplication>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    return 0;
}
