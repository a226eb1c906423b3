// A Qt platform plug-in named "marker" that only marks that it was loaded:
// as the library loads, it creates /tmp/gantrel-marker-loaded-<euid>. It is
// no working platform (Qt then gives up on it): the tests look for the mark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <QObject>

namespace
{
__attribute__((constructor)) void MarkLoaded()
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/gantrel-marker-loaded-%u",
                  static_cast<unsigned int>(::geteuid()));
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}
} // namespace

class MarkerPlatformPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "MarkerPlatform.json")
};

#include "MarkerPlatform.moc"
