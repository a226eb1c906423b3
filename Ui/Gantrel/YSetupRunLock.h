#pragma once

#include <memory>

#include "Zyn/File/Unix/YOwnedDescriptor.h"
#include "Zyn/File/YPath.h"

namespace Ui
{
namespace Gantrel
{

// The lock that keeps setup runs apart: one run at a time installs, repairs
// or removes the agent. The lock file lies in a directory that root alone
// can change (/var/lib/qov); it holds the pid of the run that has it and is
// removed by that run as it lets go.
class YSetupRunLock
{
public:
    // The lock file's fixed place.
    static const char* const kDefaultPath;

    // Takes the lock at once or raises: 525 (BKPERR_ALREADY_BEING_UPGRADED)
    // naming the other run's pid when another run holds it; 254 when the
    // directory or the file is not root's alone; an errno error when they
    // cannot be made or opened.
    explicit YSetupRunLock(
        const Zyn::File::YPath& path = Zyn::File::YPath(Zyn::YString(kDefaultPath)));
    // Removes the lock file and lets go.
    ~YSetupRunLock();
    YSetupRunLock(const YSetupRunLock&) = delete;
    YSetupRunLock& operator=(const YSetupRunLock&) = delete;

private:
    Zyn::File::YPath m_path;
    bool m_madeDirectory = false;
    std::unique_ptr<Zyn::File::YOwnedDescriptor> m_directory;
    std::unique_ptr<Zyn::File::YOwnedDescriptor> m_file;
};

} // namespace Gantrel
} // namespace Ui
