#pragma once

#include <string>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"
#include "zovIzizod/Util/YServiceManager.h"

namespace Backup
{
namespace Util
{

// The unit file in <root>/etc/systemd/system, systemctl by absolute path
// (run as every service tool is: a fixed environment, "/" as its working
// directory, nothing of ours inherited).
// With a root (systemctl --root=<root>) nothing runs: installs, removals and
// enable links work on the tree alone, and the service never counts as
// running.
class YSystemdServiceBackend : public YServiceBackend
{
public:
    explicit YSystemdServiceBackend(const Zyn::YString& root = Zyn::YString());
    const char* GetKind() const override { return "systemd"; }
    Zyn::File::YPath GetDefinitionPath(const Zyn::YString& name) const override;
    void Install(const Zyn::YString& name, const std::string& definition,
                 std::vector<Zyn::File::YPath>& made, const Zyn::Time::YDuration& limit) override;
    void Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit) override;
    void Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit) override;
    void Stop(const Zyn::YString& name, bool wait, const Zyn::Time::YDuration& limit) override;
    bool IsRunning(const Zyn::YString& name) override;
    bool IsEnabled(const Zyn::YString& name) override;
    void SetEnabled(const Zyn::YString& name, bool enabled) override;
    std::vector<Zyn::File::YPath> GetEnablePaths(const Zyn::YString& name) const override;
    void WriteDefinition(const Zyn::YString& name, const std::string& definition,
                         std::vector<Zyn::File::YPath>& made) override;

private:
    // systemctl [--root=<root>] arguments...; its exit status (-1 when a
    // signal ended it).
    int Systemctl(const std::vector<std::string>& arguments, const Zyn::Time::YDuration& limit);
    void Reload();

    Zyn::YString m_root;
    std::string m_systemctl;
};

// Definitions as <definitions>/<name>.service (the unit text), pid files in
// <pids>/<name>.pid, processes started and stopped by start-stop-daemon,
// which matches the program as well as the pid file (a stale pid file naming
// another program never gets it signalled). Nothing starts at boot.
class YPidFileServiceBackend : public YServiceBackend
{
public:
    YPidFileServiceBackend(const Zyn::YString& definitions = "/etc/qov/services",
                           const Zyn::YString& pids = "/run/qov");
    const char* GetKind() const override { return "pidfile"; }
    Zyn::File::YPath GetDefinitionPath(const Zyn::YString& name) const override;
    Zyn::File::YPath GetPidPath(const Zyn::YString& name) const;
    void Install(const Zyn::YString& name, const std::string& definition,
                 std::vector<Zyn::File::YPath>& made, const Zyn::Time::YDuration& limit) override;
    void Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit) override;
    void Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit) override;
    void Stop(const Zyn::YString& name, bool wait, const Zyn::Time::YDuration& limit) override;
    bool IsRunning(const Zyn::YString& name) override;
    // A definition here always counts as enabled: it is what a start reads.
    bool IsEnabled(const Zyn::YString& name) override;
    void SetEnabled(const Zyn::YString& name, bool enabled) override;
    // Nothing: enabling makes nothing here.
    std::vector<Zyn::File::YPath> GetEnablePaths(const Zyn::YString& name) const override;
    void WriteDefinition(const Zyn::YString& name, const std::string& definition,
                         std::vector<Zyn::File::YPath>& made) override;

private:
    // The program of the installed definition; 66 when there is none.
    Zyn::YString Program(const Zyn::YString& name) const;
    // start-stop-daemon with the pid file and --exec program; its status.
    int Daemon(const Zyn::YString& name, const Zyn::YString& program,
               const std::vector<std::string>& arguments);

    Zyn::YString m_definitions;
    Zyn::YString m_pids;
};

} // namespace Util
} // namespace Backup
