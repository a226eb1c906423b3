#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/Crypto/YSha1Hasher.h"
#include "Zyn/File/YFile.h"
#include "Zyn/File/YPath.h"
#include "Zyn/IO/YCommand.h"
#include "Zyn/String/YString.h"
#include "Zyn/Thread/YMutex.h"
#include "Zyn/Time/YDuration.h"

class YJobManager;

// The appliance's toolbox on the agent: log flags, edits of the system
// profile, byte ranges of the files in the agent's own directories, directory
// listings, the installer upload of a self-upgrade, the network test and the
// framework's counters. The concrete tool (YAgentTool) answers the system
// report itself, says where the installer lives and how it is started.
//
// The command members take the request and the reply and raise YError;
// ServiceCommand catches what they raise and stores it in the reply. The
// upload state (lock id, hasher, file, time of the last upgrade command) is
// touched only under the recursive upgrade mutex, which every upgrade command
// holds for its whole run.
class YAgentToolBase
{
public:
    typedef boost::shared_ptr<Zyn::IO::YCommand> CommandPtr;

    // The most bytes one download may ask for: a reply must fit one frame.
    static const unsigned long long kMaxDownloadLength;
    // The network test's bounds on what it sends back down.
    static const unsigned long long kMaxNetworkTestBlocks;
    static const unsigned long long kMaxNetworkTestBytes;
    // The name of the live log in the log directory (path id 7).
    static const char kLiveLogName[];

    explicit YAgentToolBase(const YJobManager& jobManager);

    YAgentToolBase(const YAgentToolBase&) = delete;
    YAgentToolBase& operator=(const YAgentToolBase&) = delete;

    // Runs one agent tool command; the reply gets its result members or its
    // error. A YError never leaves it (it is logged under CRITICAL).
    void ServiceCommand(const CommandPtr& request, CommandPtr& reply);

    void FlagSetCommand(const CommandPtr& request, CommandPtr& reply);
    void FlagClearCommand(const CommandPtr& request, CommandPtr& reply);
    void StateDump(const CommandPtr& request, CommandPtr& reply);
    void ProfileCommand(const Zyn::YString& method, const CommandPtr& request, CommandPtr& reply);
    void DownloadCommand(const CommandPtr& request, CommandPtr& reply);
    void RawEnumerate(const CommandPtr& request, CommandPtr& reply);
    void UpgradeStartCommand(const CommandPtr& request, CommandPtr& reply);
    void UpgradeDataCommand(const CommandPtr& request, CommandPtr& reply);
    void UpgradeEndCommand(const CommandPtr& request, CommandPtr& reply);
    void ResourceStatsCommand(const CommandPtr& request, CommandPtr& reply);

    // The lock test of the data and end commands: "lock_id" must equal the
    // lock id of the upload in progress (an empty one never does); 525
    // otherwise.
    void CheckUpgradeSessionId(const CommandPtr& request, CommandPtr& reply);
    // Ends any upload: no lock, file closed, hasher fresh, time stamped.
    void ClearUpgradeData();

    // Returns when path lies directly in the configuration, database, log,
    // temporary or core-dump directory under a plain name; 173 otherwise.
    static void VerifyValidDownloadPath(const Zyn::File::YPath& path);

    // Runs program (a bare name is looked up in the fixed search path) with
    // arguments and returns its standard output, lines joined by "\n" with
    // none after the last. A zero timeout waits without limit; past it the
    // child (and its group) is killed and reaped and 176 is raised.
    static Zyn::YString GetCommandOutput(const Zyn::YString& program,
                                         const std::vector<Zyn::YString>& arguments,
                                         const Zyn::Time::YDuration& timeout);

    // The directory in which the private upgrade directories are made:
    // "/var/lib/qov". The hook moves it for tests; an empty path restores it.
    static Zyn::File::YPath GetUpgradeBase();
    static void SetUpgradeBaseForTesting(const Zyn::File::YPath& base);

    virtual void NetworkTest(const CommandPtr& request, CommandPtr& reply);
    virtual void UpgradeCommand(const CommandPtr& request, CommandPtr& reply);
    // Writes the one-shot upgrade's chunks to the installer path, checks
    // their hash and returns the path.
    virtual Zyn::File::YPath DownloadInstaller(const CommandPtr& request);
    // Starts the verified installer at path. Upgrade mutex held.
    virtual void InstallUpgrade(const Zyn::File::YPath& installer) = 0;
    // Where the installer is written; may make its directory. Upgrade mutex
    // held.
    virtual Zyn::File::YPath GetInstallerPath() const = 0;

protected:
    // Never deleted through the base.
    ~YAgentToolBase();

    // Makes a private directory ("upgrade.XXXXXX", mode 0700) in the upgrade
    // base, which is made 0700 when missing and must otherwise be a real
    // directory of root that no one else may write to (173 when it is not).
    static Zyn::File::YPath MakePrivateUpgradeDirectory();

    Zyn::Thread::YMutex& GetUpgradeMutex() const { return m_upgradeMutex; }

private:
    // Removes path's name and creates it anew, exclusively, 0600, never
    // through a link, into file.
    static void CreateInstallerFile(const Zyn::File::YPath& path, Zyn::File::YFile& file);
    // 73 unless local (lower-case hex) equals remote with ASCII case folded.
    static void CompareHash(const Zyn::YString& local, const Zyn::YString& remote,
                            const char* function);
    // Empties the installer file and the hasher; the lock stays.
    void RestartUpload();
    Zyn::Time::YDuration TimeSinceLastCommand() const;
    void StampUpgradeCommand();

    const YJobManager& m_jobManager;
    Zyn::YString m_upgradeLockId;
    mutable Zyn::Thread::YMutex m_upgradeMutex;
    Zyn::Crypto::YSha1Hasher m_upgradeHasher;
    Zyn::File::YFile m_upgradeFile;
    unsigned long long m_lastUpgradeCommandTime;
};
