#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane/Encryption/YTwoWayAuthCertificateLoader.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Log/YRegistrar.h"

#include "EncryptionTestSupport.h"
#include "ZynTest/ChildProcess.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/TempDir.h"

using namespace EncryptionTest;
using Corvane::Encryption::GenerateCertKeyPair;
using Corvane::Encryption::GetCertUuid;
using Corvane::Encryption::YTwoWayAuthCertificateLoader;

namespace
{
// The trio's names (links into the current generation), the link to that
// generation, and the generation itself.
const char* const s_files[] = {".pairing", ".pairing.*", "agent.crt", "agent.key", "qov.crt"};

// The names in the directory, sorted; a generation ".pairing.<16 hex
// digits>" shows as ".pairing.*".
std::vector<std::string> Listing(const std::string& directory)
{
    const std::string text = ZynTest::RunProgram({"ls", "-A", directory}).output;
    std::vector<std::string> names = ZynTest::Lines(text);
    for (std::string& name : names)
    {
        if (name.rfind(".pairing.", 0) == 0 && name.size() == 25)
            name = ".pairing.*";
    }
    return names;
}

// sha256sum's lines for the trio in the directory.
std::string Checksums(const std::string& directory)
{
    std::vector<std::string> argv{"sha256sum"};
    for (const char* name : s_files)
        argv.push_back(directory + "/" + name);
    return ZynTest::RunProgram(argv).output;
}

class TwoWayLoaderTest : public ::testing::Test
{
protected:
    TwoWayLoaderTest()
        : m_log({510, 15})
        , m_base(m_dir / "config")
    {
        ::mkdir(m_base.c_str(), 0700);
    }

    ~TwoWayLoaderTest() override
    {
        for (const Zyn::YString& line : m_log->Lines())
            EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }

    // A trio in the files <name>.agent.crt/.key and <name>.qov.crt/.key whose
    // appliance certificate (self-signed, made by Python, with a key of the
    // kind) carries the agent's UUID in upper case, or cn when given.
    void MakeTrio(const std::string& name, const std::string& cn = "", int before = 0,
                  int after = 30, const char* kind = "ec")
    {
        const Corvane::Encryption::CertKeyPair agent = GenerateCertKeyPair(true);
        WritePair(agent, m_dir / (name + ".agent"));
        std::string uuid = GetCertUuid(agent.first);
        for (char& c : uuid)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        MakeCertificate(m_dir / (name + ".qov"), cn.empty() ? uuid : cn, kind, before, after);
    }

    PemBuffer File(const std::string& name) { return Pem(ReadFile(m_dir / name)); }

    void Save(const std::string& certificate, const std::string& key, const std::string& qov)
    {
        YTwoWayAuthCertificateLoader(Path(m_base))
            .SaveAuthFiles(File(certificate), File(key), File(qov));
    }

    ZynTest::ScopedRecordingLogger m_log;
    ZynTest::TempDir m_dir;
    std::string m_base;
};

TEST_F(TwoWayLoaderTest, SavedTrioLoadsAsTwoWaySet)
{
    MakeTrio("t", "", 0, 30, "rsa");
    Save("t.agent.crt", "t.agent.key", "t.qov.crt");
    EXPECT_EQ(Mode(m_base + "/agent.key"), "600\n");
    EXPECT_EQ(Mode(m_base + "/agent.crt"), "644\n");
    EXPECT_EQ(Mode(m_base + "/qov.crt"), "644\n");
    EXPECT_EQ(Listing(m_base), std::vector<std::string>(std::begin(s_files), std::end(s_files)));
    EXPECT_EQ(ReadFile(m_base + "/agent.crt"), ReadFile(m_dir / "t.agent.crt"));
    EXPECT_EQ(ReadFile(m_base + "/agent.key"), ReadFile(m_dir / "t.agent.key"));
    EXPECT_EQ(ReadFile(m_base + "/qov.crt"), ReadFile(m_dir / "t.qov.crt"));

    YTwoWayAuthCertificateLoader loader(Path(m_base));
    EXPECT_EQ(loader.GetTrustedCertPath().AsUnixPath(), m_base + "/qov.crt");
    const boost::shared_ptr<Corvane::Encryption::YCertificateSet> set = loader.Load();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->twoWay);
    EXPECT_EQ(Text(set->certificate), ReadFile(m_dir / "t.agent.crt"));
    EXPECT_EQ(Text(set->privateKey), ReadFile(m_dir / "t.agent.key"));
    EXPECT_EQ(Text(set->trustedCertificate), ReadFile(m_dir / "t.qov.crt"));

    // A mode changed outside is set back by the next save, which replaces
    // the files rather than writing into them.
    ASSERT_EQ(::chmod((m_base + "/agent.key").c_str(), 0644), 0);
    MakeTrio("u");
    Save("u.agent.crt", "u.agent.key", "u.qov.crt");
    EXPECT_EQ(Mode(m_base + "/agent.key"), "600\n");
    EXPECT_EQ(Text(loader.Load()->certificate), ReadFile(m_dir / "u.agent.crt"));
    EXPECT_TRUE(m_log->LinesContaining("Could not verify").empty());
}

TEST_F(TwoWayLoaderTest, KeysInEveryStoredFormMatchTheirCertificate)
{
    MakeTrio("t");
    const std::string key = m_dir / "t.agent.key";
    Tool({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", m_dir / "pkcs8.key"});
    Tool({"openssl", "ec", "-in", key, "-param_enc", "explicit", "-out", m_dir / "explicit.key"});
    Tool({"openssl", "ec", "-in", key, "-conv_form", "compressed", "-out",
          m_dir / "compressed.key"});
    EXPECT_EQ(ReadFile(m_dir / "pkcs8.key").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    for (const char* form : {"pkcs8.key", "explicit.key", "compressed.key"})
    {
        SCOPED_TRACE(form);
        Save("t.agent.crt", form, "t.qov.crt");
        EXPECT_TRUE(YTwoWayAuthCertificateLoader(Path(m_base)).Load()->twoWay);
    }
}

TEST_F(TwoWayLoaderTest, InconsistentTrioIsRefusedAndChangesNoFile)
{
    MakeTrio("good", "", 0, 30, "rsa");
    Save("good.agent.crt", "good.agent.key", "good.qov.crt");
    MakeTrio("other");
    MakeTrio("nocn", "-");
    const Corvane::Encryption::CertKeyPair plain = GenerateCertKeyPair(false);
    WritePair(plain, m_dir / "plain");
    MakeCertificate(m_dir / "plainqov", "-", "ec", 0, 1);

    struct Case
    {
        const char* certificate;
        const char* key;
        const char* qov;
        unsigned int code;
        const char* text;
    };
    const Case cases[] = {
        {"good.agent.crt", "good.agent.key", "other.qov.crt", Zyn::ZYNERR_MISMATCH,
         "The UUIDs of the agent and QOV certificates must match"},
        {"nocn.agent.crt", "nocn.agent.key", "nocn.qov.crt", Zyn::ZYNERR_MISMATCH,
         "No UUID found in common name(s) of certifcate"},
        {"good.agent.crt", "other.agent.key", "good.qov.crt", Zyn::ZYNERR_MISMATCH,
         "Agent certificate and private key do not contain the same public key"},
        // Checked before the signatures and the UUIDs.
        {"good.agent.crt", "other.agent.key", "nocn.qov.crt", Zyn::ZYNERR_MISMATCH,
         "Agent certificate and private key do not contain the same public key"},
        {"plain.crt", "plain.key", "good.qov.crt", Zyn::ZYNERR_MISMATCH,
         "No UUID found in common name(s) of certifcate"},
        // The appliance's RSA key is no agent key.
        {"good.qov.crt", "good.qov.key", "good.qov.crt", Zyn::ZYNERR_CYPHER_FAILURE, ""},
        {"good.agent.crt", "good.agent.key", "good.agent.key", Zyn::ZYNERR_CYPHER_FAILURE, ""},
    };
    const std::string before = Checksums(m_base);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.certificate) + " " + c.key + " " + c.qov);
        const ZynTest::CaughtError error =
            ZynTest::ExpectYError([&] { Save(c.certificate, c.key, c.qov); });
        EXPECT_EQ(error.code, c.code);
        if (*c.text != '\0')
        {
            EXPECT_EQ(error.info, c.text);
            EXPECT_EQ(error.mask, 15u);
        }
        EXPECT_EQ(Checksums(m_base), before);
        EXPECT_EQ(Listing(m_base),
                  std::vector<std::string>(std::begin(s_files), std::end(s_files)));
    }
    EXPECT_TRUE(YTwoWayAuthCertificateLoader(Path(m_base)).Load()->twoWay);
}

TEST_F(TwoWayLoaderTest, LoadLogsWhyTheStoredTrioFails)
{
    YTwoWayAuthCertificateLoader loader(Path(m_base));
    // Never paired: the file layer's error.
    const ZynTest::CaughtError missing = ZynTest::ExpectYError([&] { loader.Load(); });
    EXPECT_NE(missing.code, 0u);
    std::vector<Zyn::YString> lines = m_log->LinesContaining("Could not verify authorized");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Corvane::Encryption::YTwoWayAuthCertificateLoader: Could not verify "
                            "authorized certificate and private key ("),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ")\n");

    // Files made inconsistent outside: the mismatch's own text.
    MakeTrio("t");
    MakeTrio("u");
    Save("t.agent.crt", "t.agent.key", "t.qov.crt");
    ZynTest::WriteFile(m_base + "/agent.key", ReadFile(m_dir / "u.agent.key"));
    const ZynTest::CaughtError mismatch = ZynTest::ExpectYError([&] { loader.Load(); });
    EXPECT_EQ(mismatch.info,
              "Agent certificate and private key do not contain the same public key");
    lines = m_log->LinesContaining("Could not verify authorized");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(Agent certificate and private key do not contain the same public "
                            "key)"),
              std::string::npos);
}

TEST_F(TwoWayLoaderTest, DatesAreNotExamined)
{
    MakeTrio("expired", "", -30, -1);
    Save("expired.agent.crt", "expired.agent.key", "expired.qov.crt");
    EXPECT_TRUE(YTwoWayAuthCertificateLoader(Path(m_base)).Load()->twoWay);
    MakeTrio("future", "", 1, 30);
    Save("future.agent.crt", "future.agent.key", "future.qov.crt");
    EXPECT_TRUE(YTwoWayAuthCertificateLoader(Path(m_base)).Load()->twoWay);
}

TEST_F(TwoWayLoaderTest, SaveThatRunsOutOfSpaceKeepsThePreviousTrio)
{
    MakeTrio("old");
    MakeTrio("new");
    const std::string mountPoint = m_dir / "small";
    const std::string base = mountPoint + "/config";
    const ZynTest::ChildResult child =
        ZynTest::RunInChild([&](const std::function<void(const std::string&)>& send) {
            if (!ZynTest::MountPrivateTmpfs(mountPoint, "1m") || ::mkdir(base.c_str(), 0700) != 0)
                return 10;
            YTwoWayAuthCertificateLoader loader(Path(base));
            loader.SaveAuthFiles(File("old.agent.crt"), File("old.agent.key"), File("old.qov.crt"));
            const std::string before = Checksums(base);
            // Leave room for two more files of a page each.
            struct statvfs fs;
            if (::statvfs(mountPoint.c_str(), &fs) != 0)
                return 11;
            const unsigned long long free = fs.f_bavail * fs.f_bsize;
            ZynTest::WriteFile(mountPoint + "/filler", std::string(free - 2 * fs.f_bsize, 'x'));
            const ZynTest::CaughtError error = ZynTest::CatchYError([&] {
                loader.SaveAuthFiles(File("new.agent.crt"), File("new.agent.key"),
                                     File("new.qov.crt"));
            });
            send(std::to_string(error.raised) + "\n" + error.summary + "\n");
            if (Checksums(base) != before)
                return 12;
            if (Listing(base) != std::vector<std::string>(std::begin(s_files), std::end(s_files)))
                return 13;
            if (Text(loader.Load()->certificate) != ReadFile(m_dir / "old.agent.crt"))
                return 14;
            return 0;
        });
    EXPECT_EQ(child.exitStatus, 0) << child.output;
    EXPECT_EQ(child.output.substr(0, 2), "1\n") << child.output;
    EXPECT_NE(child.output.find("No space left on device"), std::string::npos) << child.output;
}
} // namespace
