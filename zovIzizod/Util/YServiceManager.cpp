/*
 * Checks requests about services, turns them into unit text and passes them to the one backend
 * chosen at construction. Calls that take a service name check it before it becomes part of a path
 * or reaches the backend. MakeDefinition writes the text, and the two GetDefinition functions read
 * the program and the account back out of it. For a roll-back, capture the state before installing
 * and restore it through the same manager, since the list of directories to take away lives in
 * that object.
 */
#include "zovIzizod/Util/YServiceManager.h"

#include <sys/stat.h>

#include <atomic>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/File/CompoundOperations.h"
#include "Zyn/File/WholeFile.h"
#include "Zyn/Log/Log.h"
#include "zovIzizod/Core/Error.h"
#include "zovIzizod/Util/Unix/Linux/ServiceBackends.h"

namespace Backup
{
namespace Util
{
namespace
{
const char* const kSource = "zovIzizod/Util/YServiceManager";

[[noreturn]] void Refuse(unsigned int line, const char* function, const Zyn::YString& text)
{
    Backup::Detail::RaiseCode(Zyn::ZYNERR_INVALID_PARAM, Backup::Detail::kLogZynExc, line, kSource,
                              function, text);
}

bool HasControlCharacter(const Zyn::YString& text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and have accented text refused.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// "%" introduces a specifier in a unit file and "$" a variable in its
// command line: both are written doubled to stand for themselves.
std::string Escape(const Zyn::YString& text, bool dollar)
{
    // "50%" becomes "50%%". With dollar set, "/opt/a$b" becomes "/opt/a$$b"; without it the "$"
    // stays single, as it has no special meaning outside a command line. GetDefinitionProgram
    // reverses this, so change the two together.
    std::string escaped;
    for (const char c : text)
    {
        if (c == '%' || (dollar && c == '$'))
            escaped += c;
        escaped += c;
    }
    return escaped;
}
} // namespace

YServiceBackend::~YServiceBackend() = default;

namespace
{
std::atomic<std::unique_ptr<YServiceBackend> (*)()> s_backendMaker(nullptr);
} // namespace

void YServiceManager::SetBackendMakerForTest(std::unique_ptr<YServiceBackend> (*maker)())
{
    // Managers that already exist keep the backend they were built with.
    s_backendMaker.store(maker);
}

YServiceManager::YServiceManager()
{
    struct stat status;
    // The pointer is loaded once, so the one tested is the one called even if another thread
    // replaces it meanwhile. A maker takes precedence over what the machine runs.
    if (auto maker = s_backendMaker.load())
        m_backend = maker();
    else if (::stat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode))
        m_backend = std::make_unique<YSystemdServiceBackend>();
    else
        m_backend = std::make_unique<YPidFileServiceBackend>();
}

YServiceManager::YServiceManager(std::unique_ptr<YServiceBackend> backend)
    : m_backend(std::move(backend))
{
    if (!m_backend)
        Refuse(__LINE__, "YServiceManager", "The service manager needs a backend");
}

YServiceManager::~YServiceManager() = default;

void YServiceManager::CheckServiceName(const Zyn::YString& name)
{
    // The empty test comes first because name[0] is read after it. The name becomes a file name
    // and a command argument: without "/" it cannot leave its directory, and without a leading "-"
    // it cannot pass for an option.
    bool valid = !name.empty() && name.size() <= 200 && name[0] != '.' && name[0] != '-';
    for (const char c : name)
    {
        // Each round overwrites valid, so the loop must leave at the first failure; otherwise a
        // good later character would make "-a" or "a/b" valid again.
        if (!valid)
            break;
        valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
    }
    if (!valid)
        Refuse(__LINE__, "CheckServiceName", "Invalid service name " + name);
}

std::string YServiceManager::MakeDefinition(const Zyn::YString& description,
                                            const Zyn::YString& account,
                                            const Zyn::YString& program)
{
    // A line break in the description would let it add lines of its own to the unit, such as a
    // second "User=".
    if (HasControlCharacter(description))
        Refuse(__LINE__, "MakeDefinition", "Invalid service description " + description);
    // The permitted characters include neither "%" nor a line break, which is why the account goes
    // into the text without Escape.
    bool plainAccount = !account.empty() && account.size() <= 32 && account[0] != '-';
    for (const char c : account)
        plainAccount = plainAccount && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.');
    if (!plainAccount)
        Refuse(__LINE__, "MakeDefinition", "Invalid service account " + account);
    // The program is written between double quotes, so a path with spaces stays one word. A quote
    // inside it would end that word early and a backslash would start an escape, and
    // GetDefinitionProgram undoes neither.
    if (program.empty() || program[0] != '/' || HasControlCharacter(program) ||
        program.find('"') != Zyn::YString::npos || program.find('\\') != Zyn::YString::npos)
        Refuse(__LINE__, "MakeDefinition", "Invalid service program " + program);

    std::string text;
    text += "[Unit]\n";
    text += "Description=" + Escape(description, false) + "\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "User=" + std::string(account) + "\n";
    text += "ExecStart=\"" + Escape(program, true) + "\"\n";
    // A program the service started (a setup program run by the agent) must
    // outlive the stop of the service.
    text += "KillMode=process\n";
    // Room for the connections the agent admits beside its files and
    // databases; the program raises its soft limit to this hard one.
    text += "LimitNOFILE=65536\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

Zyn::YString YServiceManager::GetDefinitionProgram(const std::string& definition)
{
    size_t position = 0;
    while (position < definition.size())
    {
        // A last line without a line break runs to the end of the text; position then passes the
        // size and the loop ends.
        size_t end = definition.find('\n', position);
        if (end == std::string::npos)
            end = definition.size();
        const std::string line = definition.substr(position, end - position);
        position = end + 1;
        static const std::string kKey = "ExecStart=\"";
        // The key includes the opening quote, so the size test keeps a line of nothing but the key
        // from using that same quote as its closing one.
        if (line.compare(0, kKey.size(), kKey) != 0 || line.size() < kKey.size() + 1 ||
            line.back() != '"')
            continue;
        const std::string quoted = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        std::string program;
        // Copies one character of each doubled pair and skips the other: "a%%b" gives "a%b", and
        // "%%%%" gives "%%". A single "%" or "$" is kept as it is.
        for (size_t i = 0; i < quoted.size(); ++i)
        {
            program += quoted[i];
            if ((quoted[i] == '%' || quoted[i] == '$') && i + 1 < quoted.size() &&
                quoted[i + 1] == quoted[i])
                ++i;
        }
        return program;
    }
    return Zyn::YString();
}

std::string YServiceManager::GetDefinitionAccount(const std::string& definition)
{
    // The leading line break ties the key to the start of a line, so "User=" inside a description
    // does not match. It also means a "User=" on the very first line is not found.
    static const std::string kKey = "\nUser=";
    const size_t at = definition.find(kKey);
    if (at == std::string::npos)
        return std::string();
    const size_t end = definition.find('\n', at + kKey.size());
    return definition.substr(at + kKey.size(),
                             end == std::string::npos ? std::string::npos : end - at - kKey.size());
}

bool YServiceManager::ServiceExists(const Zyn::YString& name)
{
    CheckServiceName(name);
    struct stat status;
    // lstat does not follow links, so a unit masked by a link does not count as existing.
    return ::lstat(m_backend->GetDefinitionPath(name).AsUnixPath().c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

void YServiceManager::InstallService(const Zyn::YString& name, const Zyn::YString& text1,
                                     const Zyn::YString& text2, const Zyn::File::YPath& path,
                                     const std::vector<Zyn::YString>& /*list*/,
                                     const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    const Zyn::YString& program = path.AsUnixPath();
    // Built before the file test so that a relative path is refused first, rather than looked up
    // from the current working directory.
    const std::string definition = MakeDefinition(text1, text2, program);
    struct stat status;
    // Unlike the test in ServiceExists, this one follows links: a link to a regular file is
    // accepted as the program.
    if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        Refuse(__LINE__, "InstallService", "The service program " + program + " is no file");
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Installing service " << name << " (" << m_backend->GetKind() << ") " << program);
    // Must be asked before Install, because it reports only what is not there yet; afterwards the
    // new directories would look as if they had always existed.
    const std::vector<Zyn::File::YPath> enabling = m_backend->GetEnablePaths(name);
    m_backend->Install(name, definition, m_made, limit);
    // A directory the enabling made goes with the directories of the
    // definition when the state is restored.
    for (const Zyn::File::YPath& path : enabling)
        if (::lstat(path.AsUnixPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            m_made.push_back(path);
}

void YServiceManager::RemoveService(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Removing service " << name);
    m_backend->Remove(name, limit);
}

void YServiceManager::StartService(const Zyn::YString& name, const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Starting service " << name);
    m_backend->Start(name, limit);
}

void YServiceManager::StopService(const Zyn::YString& name, bool wait,
                                  const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Stopping service " << name);
    m_backend->Stop(name, wait, limit);
}

void YServiceManager::RestartService(const Zyn::YString& name, bool wait,
                                     const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Restarting service " << name);
    // An error raised by the stop leaves here, and the service is then not started.
    m_backend->Stop(name, wait, limit);
    m_backend->Start(name, limit);
}

bool YServiceManager::IsServiceRunning(const Zyn::YString& name)
{
    CheckServiceName(name);
    return m_backend->IsRunning(name);
}

ServiceState YServiceManager::CaptureState(const Zyn::YString& name)
{
    CheckServiceName(name);
    ServiceState state;
    state.defined = Zyn::File::ReadWholeFile(m_backend->GetDefinitionPath(name), state.definition,
                                             kDefinitionLimit);
    // Without a definition that could be read, the backend is not asked and both flags stay false.
    state.enabled = state.defined && m_backend->IsEnabled(name);
    state.running = state.defined && m_backend->IsRunning(name);
    return state;
}

void YServiceManager::RestoreState(const Zyn::YString& name, const ServiceState& state,
                                   const Zyn::Time::YDuration& limit)
{
    CheckServiceName(name);
    ZYN_LOG(Backup::Detail::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Restoring service " << name << (state.defined ? " as it was" : " to none"));
    if (!state.defined)
    {
        // Goes by ServiceExists, so a link under that name, which is no regular file, is left
        // alone.
        if (ServiceExists(name))
            m_backend->Remove(name, limit);
    }
    else
    {
        // With identical bytes the rewrite and its stop are skipped, so a service that should be
        // running and still is goes on without interruption.
        std::string current;
        const bool same = Zyn::File::ReadWholeFile(m_backend->GetDefinitionPath(name), current,
                                                   kDefinitionLimit) &&
                          current == state.definition;
        if (!same)
        {
            // The running program belongs to the definition being replaced.
            if (m_backend->IsRunning(name))
                m_backend->Stop(name, true, limit);
            std::vector<Zyn::File::YPath> made;
            m_backend->WriteDefinition(name, state.definition, made);
        }
        if (m_backend->IsEnabled(name) != state.enabled)
            m_backend->SetEnabled(name, state.enabled);
        // Asked again here because the service may have been stopped above for the rewrite. One
        // that ran under the replaced definition and is to run again is therefore started now,
        // from the restored text.
        const bool running = m_backend->IsRunning(name);
        if (state.running && !running)
            m_backend->Start(name, limit);
        else if (!state.running && running)
            m_backend->Stop(name, true, limit);
    }
    // Comes last, since a directory can go only once the definition and the enabling entries in it
    // are gone.
    Zyn::File::RemoveMadeDirectories(m_made);
}

} // namespace Util
} // namespace Backup
