#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Zyn/File/YPath.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Backup
{
namespace Util
{

// What must be kept of a service to put it back as it was: its definition's
// bytes (or its absence), whether it starts with the machine and whether it
// runs.
struct ServiceState
{
    bool defined = false;
    std::string definition;
    bool enabled = false;
    bool running = false;
};

// One way of keeping services on this machine (Unix/Linux/ServiceBackends.h).
// The manager checks every argument before a backend sees it.
class YServiceBackend
{
public:
    virtual ~YServiceBackend();
    // "systemd" or "pidfile".
    virtual const char* GetKind() const = 0;
    // The file that holds the definition of the service.
    virtual Zyn::File::YPath GetDefinitionPath(const Zyn::YString& name) const = 0;
    // Writes the definition whole, in place (creating its directory, the
    // directories made appended to made) and makes it start with the machine
    // where the backend can; starts nothing. A name that holds anything but
    // a regular file only root can write (a unit masked by a link) is
    // refused with 58 and left as it is.
    virtual void Install(const Zyn::YString& name, const std::string& definition,
                         std::vector<Zyn::File::YPath>& made,
                         const Zyn::Time::YDuration& limit) = 0;
    // Stops the service if it runs, then deletes its definition.
    virtual void Remove(const Zyn::YString& name, const Zyn::Time::YDuration& limit) = 0;
    // Starts the service and waits up to limit until its program runs.
    virtual void Start(const Zyn::YString& name, const Zyn::Time::YDuration& limit) = 0;
    // Asks the service to stop; with wait, until it has stopped, escalating
    // to SIGKILL within limit.
    virtual void Stop(const Zyn::YString& name, bool wait, const Zyn::Time::YDuration& limit) = 0;
    virtual bool IsRunning(const Zyn::YString& name) = 0;
    virtual bool IsEnabled(const Zyn::YString& name) = 0;
    virtual void SetEnabled(const Zyn::YString& name, bool enabled) = 0;
    // What enabling the service would create that is not there now (the
    // directories first, then the entries in them), so that a caller can
    // record it before Install or SetEnabled makes it.
    virtual std::vector<Zyn::File::YPath> GetEnablePaths(const Zyn::YString& name) const = 0;
    // Writes definition bytes back whole, as Install does, without enabling.
    virtual void WriteDefinition(const Zyn::YString& name, const std::string& definition,
                                 std::vector<Zyn::File::YPath>& made) = 0;
};

// The machine's service manager: installs, removes, starts, stops and
// restarts services, and captures and restores a service's state for a
// roll-back. The default constructor takes systemd when /run/systemd/system
// exists and the pid-file backend otherwise (or what a test's maker gives).
//
// Every wait polls and checks the calling thread's stop request, so a
// cancelled installer leaves within one poll (error 68). Errors are YError:
// 58 for a name, text or program the manager refuses, 175 for a service that
// does not start or stop within its limit, the backends' errors otherwise.
class YServiceManager
{
public:
    // The largest definition read or written.
    static constexpr unsigned long long kDefinitionLimit = 1ull << 20;

    YServiceManager();
    explicit YServiceManager(std::unique_ptr<YServiceBackend> backend);
    virtual ~YServiceManager();
    YServiceManager(const YServiceManager&) = delete;
    YServiceManager& operator=(const YServiceManager&) = delete;

    // Whether a definition of the service exists.
    virtual bool ServiceExists(const Zyn::YString& name);
    // Installs the service: text1 is its description, text2 the account it
    // runs as, path its program (absolute, an existing regular file); the
    // list is not used. A definition already there is replaced.
    virtual void InstallService(const Zyn::YString& name, const Zyn::YString& text1,
                                const Zyn::YString& text2, const Zyn::File::YPath& path,
                                const std::vector<Zyn::YString>& list,
                                const Zyn::Time::YDuration& limit);
    virtual void RemoveService(const Zyn::YString& name, const Zyn::Time::YDuration& limit);
    virtual void StartService(const Zyn::YString& name, const Zyn::Time::YDuration& limit);
    // wait: return only once the service has stopped.
    virtual void StopService(const Zyn::YString& name, bool wait,
                             const Zyn::Time::YDuration& limit);
    // Stop (waiting when wait is set), then start.
    virtual void RestartService(const Zyn::YString& name, bool wait,
                                const Zyn::Time::YDuration& limit);

    virtual bool IsServiceRunning(const Zyn::YString& name);
    // The service's state now.
    virtual ServiceState CaptureState(const Zyn::YString& name);
    // Puts the service back into state: the definition byte for byte (or
    // none), its enabled state, running or stopped; the directories the
    // manager made in InstallService are removed while empty.
    virtual void RestoreState(const Zyn::YString& name, const ServiceState& state,
                              const Zyn::Time::YDuration& limit);

    YServiceBackend& GetBackend() { return *m_backend; }
    // The backend the default constructor takes from now on: maker's, or
    // the machine's again for null. For tests, which keep services in a
    // tree of their own.
    static void SetBackendMakerForTest(std::unique_ptr<YServiceBackend> (*maker)());
    // The directories InstallService made (for the definition, then for
    // enabling it), outermost first.
    const std::vector<Zyn::File::YPath>& GetMadeDirectories() const { return m_made; }

    // The one definition text both backends keep. Raises 58 for a text with
    // a control character, an account that is no plain user name or a
    // program that is not an absolute path without quotes or backslashes.
    static std::string MakeDefinition(const Zyn::YString& description, const Zyn::YString& account,
                                      const Zyn::YString& program);
    // The program a definition names (ExecStart, unquoted); empty when none.
    static Zyn::YString GetDefinitionProgram(const std::string& definition);
    // The account a definition names (User=); empty when none.
    static std::string GetDefinitionAccount(const std::string& definition);
    // Raises 58 unless name is a plain unit name: letters, digits, "._-:@",
    // not starting with "." or "-", at most 200 characters.
    static void CheckServiceName(const Zyn::YString& name);

private:
    std::unique_ptr<YServiceBackend> m_backend;
    std::vector<Zyn::File::YPath> m_made;
};

} // namespace Util
} // namespace Backup
