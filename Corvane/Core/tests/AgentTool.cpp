// The agent tool driven directly: dispatch of its seventeen names, log flags,
// profile edits on a real config.ini, downloads from the five directories and
// nowhere else, directory listings against Python's, the network test and the
// framework's counters.
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentToolSupport.h"
#include "Zyn/Environment/CommandLine.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "Zyn/Stats/Stats.h"
#include "ZynTest/Bytes.h"
#include "ZynTest/RecordingLogger.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

using AgentToolTest::Bytes;
using AgentToolTest::ErrorCode;
using AgentToolTest::ErrorInfo;
using AgentToolTest::PathOf;
using AgentToolTest::ReadFile;
using AgentToolTest::Request;
using AgentToolTest::WriteFile;
using Zyn::IO::YCommand;

namespace
{
// Set by the tracing test for the child process it starts. Only its presence is tested, so its
// value does not matter.
const char kTraceVariable[] = "AGENT_TOOL_TRACE_CHILD";
// The two markers are paths meant not to exist. The failed open still leaves a line in the system
// call trace, and that line is all the parent test needs to find where the refusals begin and end.
const char kTraceBegin[] = "/nonexistent-agent-tool-trace-begin";
const char kTraceEnd[] = "/nonexistent-agent-tool-trace-end";

::testing::Environment* const s_taskLayer =
    ::testing::AddGlobalTestEnvironment(new AgentToolTest::TaskLayerEnvironment);

// Gives each test a tool of its own. m_jobs has to stay declared before m_tool, since members are
// built in declaration order and the tool is handed the job manager when it is constructed.
class AgentTool : public ::testing::Test
{
protected:
    // Calls the tool in process, with no connection in between, so a test sees the reply object
    // exactly as the handler left it.
    YCommand::Ptr Run(const YCommand::Ptr& request) { return m_tool.ServiceCommand(request); }

    YJobManager m_jobs;
    YAgentTool m_tool{m_jobs};
};

// Reads an array of strings out of a reply and keeps its order, because the flag and counter tests
// compare positions as well as contents.
std::vector<std::string> Texts(const YCommand::Ptr& reply, const std::string& key)
{
    std::vector<std::string> texts;
    for (const auto& value : reply->GetReplyResult<Zyn::JSON::YArray>(key))
        texts.push_back(value->Get<Zyn::YString>());
    return texts;
}

// ---------------------------------------------------------------- dispatch

TEST_F(AgentTool, EveryNameReachesItsHandlerAndOtherMethodsAreInvalid)
{
    const char* const names[] = {
        "agent_tool_flag_set",
        "agent_tool_flag_get",
        "agent_tool_flag_clear",
        "agent_tool_get_architecture",
        "agent_tool_download",
        "agent_tool_state_dump",
        "agent_tool_raw_enumerate",
        "agent_tool_profile_put",
        "agent_tool_profile_get",
        "agent_tool_profile_delete_key",
        "agent_tool_profile_delete_section",
        "agent_tool_upgrade",
        "agent_tool_upgrade_start",
        "agent_tool_upgrade_data",
        "agent_tool_upgrade_end",
        "agent_tool_resource_stats",
        "agent_tool_network_test",
    };
    for (const char* name : names)
    {
        // Without parameters a handler answers its own error (59 for a missing
        // member), never "Invalid Command".
        const YCommand::Ptr reply = Run(Request(name));
        // Only 182, the code for an unknown name, counts as a failure here. Handlers that need no
        // parameters may succeed and the others may fail in their own way, so the loop proves
        // dispatch and nothing more.
        EXPECT_NE(182u, ErrorCode(reply)) << name;
    }
    // The loop above ran the flag handlers, which change the process-wide registrar, so the
    // enabled set is emptied before the log lines below are counted.
    Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({});

    ZynTest::ScopedRecordingLogger log({});
    // The names differ from real ones by the case of one letter, by full upper case, by a missing
    // ending, by one letter too many and by having only the prefix. Together they show that a name
    // must match exactly, in case and in length; "agent_tool_upgrade_" begins three real names and
    // still fails.
    for (const char* method : {"agent_tool_Flag_get", "AGENT_TOOL_FLAG_GET", "agent_tool_upgrade_",
                               "agent_tool_upgrade_starts", "agent_tool_", "ping"})
    {
        const YCommand::Ptr reply = Run(Request(method));
        EXPECT_EQ(182u, ErrorCode(reply)) << method;
        EXPECT_EQ("Invalid Command", reply->GetError().GetDescription()) << method;
        // The description stays the same for each unknown name, while the error info repeats the
        // name as it was sent.
        EXPECT_EQ(std::string("unknown agent tool command: ") + method, ErrorInfo(reply));
    }
    const std::vector<Zyn::YString> failed = log->LinesContaining("Failed to process request: ");
    // Six bad names must leave six lines, one per refused request. The recorder is installed after
    // the valid names have run, so their failures do not add to the count.
    ASSERT_EQ(6u, failed.size());
    for (const Zyn::YString& line : failed)
        EXPECT_NE(std::string::npos,
                  line.find(" YAgentTool: Failed to process request: Invalid Command"))
            << line;

    const YCommand::Ptr architecture = Run(Request("agent_tool_get_architecture"));
    EXPECT_EQ("x64", architecture->GetReplyResult<Zyn::YString>("response"));
    const YCommand::Ptr dump = Run(Request("agent_tool_state_dump"));
    EXPECT_EQ(0u, ErrorCode(dump));
    // A state dump reports success without a "result" member, so a caller must not expect one.
    EXPECT_FALSE(dump->FindOpt("result"));
}

// ---------------------------------------------------------------- log flags

TEST_F(AgentTool, LogFlagsAsATable)
{
    ZynTest::ScopedRecordingLogger log({});
    struct Case
    {
        const char* mask;
        std::vector<std::string> expected; // empty: checked below
    };
    // Empty items between commas are dropped, blanks round a name are trimmed and lower case is
    // accepted, so " session " sets SESSION. CRITICAL is added last in each row, even for an empty
    // mask. An unknown name is no error; it just does not show up in the reply, and MEMORY_INFO
    // behaves the same way.
    const Case cases[] = {
        {"SESSION,,DB", {"SESSION", "DB", "CRITICAL"}},
        {"", {"CRITICAL"}},
        {",,,", {"CRITICAL"}},
        {" session ", {"SESSION", "CRITICAL"}},
        {"NO_SUCH_TYPE", {"CRITICAL"}},
        {"MEMORY_INFO", {"CRITICAL"}},
    };
    for (const Case& c : cases)
    {
        const YCommand::Ptr request = Request("agent_tool_flag_set");
        request->SetRequestParam<Zyn::YString>("mask", Zyn::YString(c.mask));
        const YCommand::Ptr reply = Run(request);
        ASSERT_EQ(0u, ErrorCode(reply)) << c.mask;
        EXPECT_EQ(c.expected, Texts(reply, "actually_set")) << c.mask;
        const std::vector<Zyn::YString> lines = log->LinesContaining("*** Log flags set to: ");
        ASSERT_FALSE(lines.empty());
        // Rebuilds the list as the log line prints it, with commas and no blanks: the first row
        // gives "SESSION,DB,CRITICAL".
        std::string joined;
        for (const std::string& name : c.expected)
            joined += (joined.empty() ? "" : ",") + name;
        // The recorder keeps the lines of the earlier rows too, so only the last one belongs to
        // this request. regex_match has to cover the whole line, which means an extra flag name at
        // the end fails the test; the trailing \s* leaves room for a line end.
        EXPECT_TRUE(std::regex_match(std::string(lines.back()),
                                     std::regex("0x[0-9a-f]{8} YAgentTool: \\*\\*\\* Log flags set "
                                                "to: " +
                                                joined + "\\s*")))
            << lines.back();
    }

    // A module name enables its whole category.
    const YCommand::Ptr corvane = Request("agent_tool_flag_set");
    corvane->SetRequestParam<Zyn::YString>("mask", Zyn::YString("Corvane"));
    const std::vector<std::string> all = Texts(Run(corvane), "actually_set");
    EXPECT_EQ(513u, all.size());
    // The category may itself list CRITICAL, which is also added to each mask, so this makes sure
    // that it is reported once.
    EXPECT_EQ(1, std::count(all.begin(), all.end(), "CRITICAL"));
    EXPECT_TRUE(Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(0x2000009));

    const YCommand::Ptr zyn = Request("agent_tool_flag_set");
    zyn->SetRequestParam<Zyn::YString>("mask", Zyn::YString("ZYN"));
    // The mask replaces the earlier set and does not add to it: the count goes from 513 to 512,
    // which a union with the previous set could not give. The name is sent in upper case here and
    // in mixed case above.
    EXPECT_EQ(512u, Texts(Run(zyn), "actually_set").size());
    EXPECT_TRUE(Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(0x2000123));

    // Clearing still leaves CRITICAL on. The separate get confirms that this is the stored state
    // and not just what the clear reply says, and the registrar shows that an id enabled by the
    // Corvane mask is off again.
    const YCommand::Ptr clear = Run(Request("agent_tool_flag_clear"));
    EXPECT_EQ(std::vector<std::string>{"CRITICAL"}, Texts(clear, "actually_set"));
    EXPECT_EQ(std::vector<std::string>{"CRITICAL"},
              Texts(Run(Request("agent_tool_flag_get")), "response"));
    EXPECT_FALSE(Zyn::Log::GetGlobalRegistrar().IsMessageEnabled(0x2000009));
}

// ---------------------------------------------------------------- profile

class AgentToolProfile : public AgentTool
{
protected:
    // Writes a real profile into the directory with id 6, then drops the shared profiles. Without
    // the second step a profile opened by an earlier test could answer for the new file.
    void SetUp() override
    {
        m_file = PathOf(6) + "/" + std::string(Zyn::Profile::GetSystemProfileName());
        WriteFile(m_file, kInitial);
        Zyn::Profile::ClearShared();
    }
    void TearDown() override
    {
        ::unlink(m_file.c_str());
        // Dropped after the unlink, so that the next test does not meet an open profile whose file
        // is gone.
        Zyn::Profile::ClearShared();
    }

    // Returns the reply unchecked and sends the three texts as they are, which lets the same
    // helper serve the edits that must be refused.
    YCommand::Ptr Put(const std::string& section, const std::string& key, const std::string& value)
    {
        const YCommand::Ptr request = Request("agent_tool_profile_put");
        request->SetRequestParam<Zyn::YString>("section", Zyn::YString(section));
        request->SetRequestParam<Zyn::YString>("key", Zyn::YString(key));
        request->SetRequestParam<Zyn::YString>("value", Zyn::YString(value));
        return Run(request);
    }
    YCommand::Ptr Get(const std::string& section, const std::string& key)
    {
        const YCommand::Ptr request = Request("agent_tool_profile_get");
        request->SetRequestParam<Zyn::YString>("section", Zyn::YString(section));
        request->SetRequestParam<Zyn::YString>("key", Zyn::YString(key));
        return Run(request);
    }
    YCommand::Ptr DeleteKey(const std::string& section, const std::string& key)
    {
        const YCommand::Ptr request = Request("agent_tool_profile_delete_key");
        request->SetRequestParam<Zyn::YString>("section", Zyn::YString(section));
        request->SetRequestParam<Zyn::YString>("key", Zyn::YString(key));
        return Run(request);
    }
    YCommand::Ptr DeleteSection(const std::string& section)
    {
        const YCommand::Ptr request = Request("agent_tool_profile_delete_section");
        request->SetRequestParam<Zyn::YString>("section", Zyn::YString(section));
        return Run(request);
    }

    // section.key as Python's configparser reads the file ("<none>" when absent).
    std::string PythonValue(const std::string& section, const std::string& key)
    {
        // Reads the file with an independent parser, so an error shared by the tool's reader and
        // writer would still show. Interpolation is off to keep a percent sign literal, strict is
        // off to accept repeated sections and keys, and end='' saves the caller from stripping a
        // newline. configparser folds the case of keys but not of sections, so the section must be
        // spelled as it stands in the file.
        return ZynTest::RunPython(
            "import configparser,sys\n"
            "c=configparser.ConfigParser(comment_prefixes=('#',';'),inline_comment_prefixes=None,"
            "strict=False,interpolation=None)\n"
            "c.read(sys.argv[1])\n"
            "print(c.get(sys.argv[2],sys.argv[3],fallback='<none>'),end='')\n",
            "", {m_file, section, key});
    }

    // Whether each line of before (terminator kept) appears in after, in order.
    static bool KeepsLines(const std::string& before, const std::string& after,
                           const std::set<std::string>& changed)
    {
        // The search position, moved past each match so that order counts and a repeated line has
        // to be there as often as before. With "a\nb\n" before and "a\nx\nb\n" after, "a\n" is
        // found at 0, the search goes on from 2, "b\n" is found at 4 and the result is true.
        std::size_t at = 0;
        std::size_t start = 0;
        while (start < before.size())
        {
            std::size_t end = before.find('\n', start);
            // The newline belongs to the line, so a changed line ending counts as a lost line. A
            // last line without one runs to the end of the text.
            end = end == std::string::npos ? before.size() : end + 1;
            const std::string line = before.substr(start, end - start);
            start = end;
            // Lines the edit was meant to replace are passed over without moving the search
            // position.
            if (changed.count(line) != 0)
                continue;
            const std::size_t found = after.find(line, at);
            if (found == std::string::npos)
                return false;
            at = found + line.size();
        }
        return true;
    }

    // Mixes CRLF and LF endings, both comment signs, a blank line and keys with and without blanks
    // round the equals sign, so that an edit which tidied up the rest of the file would be
    // noticed.
    static constexpr const char* kInitial = "; agent settings\r\n"
                                            "[configuration]\r\n"
                                            "port = 5120\r\n"
                                            "# the appliance's list\r\n"
                                            "trustedQovList=ALL\r\n"
                                            "\r\n"
                                            "[debug]\n"
                                            "simulateBmrEnvironment=false\n"
                                            "[old]\n"
                                            "gone=1\n";
    std::string m_file;
};

TEST_F(AgentToolProfile, EditsReadBackInPythonAndKeepOtherBytes)
{
    ASSERT_EQ(0u, ErrorCode(Put("debug", "newKey", "v 1")));
    EXPECT_EQ("v 1", PythonValue("debug", "newKey"));
    // PORT differs from the stored key only in case, so this edits the existing line and does not
    // need a new key.
    ASSERT_EQ(0u, ErrorCode(Put("configuration", "PORT", "6000")));
    EXPECT_EQ("6000", PythonValue("configuration", "port"));
    ASSERT_EQ(0u, ErrorCode(Put("fresh", "k", "v")));
    EXPECT_EQ("v", PythonValue("fresh", "k"));
    // Checked before the deletions below, which remove further lines of the initial text. Up to
    // here the port line is the only one allowed to go.
    EXPECT_TRUE(KeepsLines(kInitial, ReadFile(m_file), {"port = 5120\r\n"})) << ReadFile(m_file);

    // Lookup by the tool ignores case in both the section and the key, unlike Python's, which is
    // strict about sections.
    const YCommand::Ptr got = Get("Configuration", "trustedqovlist");
    EXPECT_EQ("ALL", got->GetReplyResult<Zyn::YString>("value"));

    ASSERT_EQ(0u, ErrorCode(DeleteKey("debug", "simulateBmrEnvironment")));
    EXPECT_EQ("<none>", PythonValue("debug", "simulateBmrEnvironment"));
    ASSERT_EQ(0u, ErrorCode(DeleteSection("old")));
    EXPECT_EQ("<none>", PythonValue("old", "gone"));
    // Deleting what is not there succeeds, whereas reading it is error 20. The error info tells a
    // missing key from a missing section and repeats the name that was asked for.
    EXPECT_EQ(0u, ErrorCode(DeleteKey("debug", "neverThere")));
    EXPECT_EQ(0u, ErrorCode(DeleteSection("neverThere")));

    const YCommand::Ptr missingKey = Get("debug", "simulateBmrEnvironment");
    EXPECT_EQ(20u, ErrorCode(missingKey));
    EXPECT_EQ("No such key simulateBmrEnvironment", ErrorInfo(missingKey));
    const YCommand::Ptr missingSection = Get("nowhere", "k");
    EXPECT_EQ(20u, ErrorCode(missingSection));
    EXPECT_EQ("No such section nowhere", ErrorInfo(missingSection));
}

TEST_F(AgentToolProfile, GetTakesACommandLineOverride)
{
    // The arguments sit in writable arrays because argv has the type char**. The count passed
    // below leaves out the closing nullptr.
    char program[] = "agent";
    char override[] = "-trustedQovList=10.0.0.1";
    char* argv[] = {program, override, nullptr};
    Zyn::Environment::SetCommandline(2, argv);
    // The shared profiles are dropped after each change of the command line, so that the next
    // request opens the profile under the arguments then in force.
    Zyn::Profile::ClearShared();
    const YCommand::Ptr got = Get("configuration", "trustedQovList");
    // The plain command line is put back before the checks, so a failing one cannot leave the
    // override behind for later tests. The reply is already held in got.
    char* plain[] = {program, nullptr};
    Zyn::Environment::SetCommandline(1, plain);
    Zyn::Profile::ClearShared();
    EXPECT_EQ("10.0.0.1", got->GetReplyResult<Zyn::YString>("value"));
    // The override wins only for the reader; the file keeps its own value.
    EXPECT_EQ("ALL", PythonValue("configuration", "trustedQovList"));
}

TEST_F(AgentToolProfile, PuttingTheStoredValueLeavesTheFileAlone)
{
    struct stat before;
    ASSERT_EQ(0, ::stat(m_file.c_str(), &before));
    // The profile is open; then another opener takes the file's lock, so a
    // commit would be refused (79).
    ASSERT_EQ(0u, ErrorCode(Get("configuration", "port")));
    const int holder = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to one open of the file, so this holder conflicts with another open
    // even inside the same process. LOCK_NB turns an unexpected holder into a failed assertion
    // where the test would otherwise hang.
    ASSERT_EQ(0, ::flock(holder, LOCK_EX | LOCK_NB));
    // Putting 5120 again needs no commit and so gets past the lock with error 0, while 5121 has to
    // be written and is refused with 79. The second put proves that the lock really was in the way
    // of the first.
    const YCommand::Ptr same = Put("configuration", "port", "5120");
    const YCommand::Ptr other = Put("configuration", "port", "5121");
    ::close(holder);
    EXPECT_EQ(0u, ErrorCode(same)) << ErrorInfo(same);
    EXPECT_EQ(79u, ErrorCode(other));

    // Starts again from the file, without the profile that has just had an edit refused. The pause
    // gives a rewrite time to show as a different modification time, even on a coarse file clock.
    Zyn::Profile::ClearShared();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0u, ErrorCode(Put("configuration", "port", "5120")));
    struct stat after;
    ASSERT_EQ(0, ::stat(m_file.c_str(), &after));
    // The inode would change if the file were replaced by a renamed copy, and the times below
    // would change if it were rewritten in place, so the two checks cover both ways of saving.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(kInitial, ReadFile(m_file));
}

TEST_F(AgentToolProfile, RefusedEditsWriteNothing)
{
    const YCommand::Ptr noValue = Request("agent_tool_profile_put");
    noValue->SetRequestParam<Zyn::YString>("section", Zyn::YString("debug"));
    noValue->SetRequestParam<Zyn::YString>("key", Zyn::YString("k"));
    // A put without its value is error 59, a missing member. The table below gets 58 because there
    // the members are present but their text is not allowed.
    EXPECT_EQ(59u, ErrorCode(Run(noValue)));

    struct Case
    {
        const char* section;
        const char* key;
        const char* value;
    };
    // Each row holds text that an INI file could not give back unchanged: a newline would end the
    // value early, an equals sign would split the key, a leading blank would be lost, and a
    // bracket, a semicolon or a hash sign could be read as syntax.
    const Case cases[] = {
        {"debug", "k", "a\nb"},  {"debug", "k=v", "1"}, {"debug", "k;c", "1"},
        {"debug", " lead", "1"}, {"s]", "k", "1"},      {"remote#1", "k", "1"},
    };
    for (const Case& c : cases)
    {
        const YCommand::Ptr reply = Put(c.section, c.key, c.value);
        EXPECT_EQ(58u, ErrorCode(reply)) << c.section << "/" << c.key;
    }
    // Compared once after the whole table, since any accepted edit would still be visible in the
    // file.
    EXPECT_EQ(kInitial, ReadFile(m_file));
}

// ---------------------------------------------------------------- download

class AgentToolDownload : public AgentTool
{
protected:
    // A negative offset or length leaves that member out of the request. That is kept apart from
    // 0, which is sent, so the tests can cover both an absent and an explicit zero.
    YCommand::Ptr Download(const std::string& type, const std::string& path, long long offset = -1,
                           long long length = -1)
    {
        const YCommand::Ptr request = Request("agent_tool_download");
        request->SetRequestParam<Zyn::YString>("file_path", Zyn::YString(path));
        request->SetRequestParam<Zyn::YString>("path_type", Zyn::YString(type));
        // The offset travels as a 64-bit number and the length as a 32-bit one, matching the files
        // larger than 4 GiB that an offset may point into.
        if (offset >= 0)
            request->SetRequestParam<unsigned long long>("offset",
                                                         static_cast<unsigned long long>(offset));
        if (length >= 0)
            request->SetRequestParam<unsigned int>("length", static_cast<unsigned int>(length));
        return Run(request);
    }
    static std::string Data(const YCommand::Ptr& reply)
    {
        return Bytes(reply->GetReplyResult<Zyn::Memory::YHeap<unsigned char>>("file_data"));
    }
};

TEST_F(AgentToolDownload, RangesOfAFileAsSlices)
{
    // One byte more than 3 MiB, 3145729 in all, so the end of the file does not fall on a round
    // block boundary.
    const std::string content = ZynTest::RandomBytes((3u << 20) + 1, 39);
    const std::string file = PathOf(9) + "/data.bin";
    WriteFile(file, content);
    const long long size = static_cast<long long>(content.size());
    struct Case
    {
        long long offset;
        long long length;
        std::string expected;
    };
    // A length of 0 means up to the end, just like no length. A range that runs past the end is
    // cut: offset 3145719 with length 1000 gives the last 10 bytes. An offset equal to the size is
    // valid and gives no data.
    const Case cases[] = {
        {-1, -1, content},
        {0, 0, content},
        {0, 100, content.substr(0, 100)},
        {12345, 1 << 20, content.substr(12345, 1 << 20)},
        {size - 10, 1000, content.substr(content.size() - 10)},
        {size, -1, std::string()},
        {size, 5, std::string()},
        {1, -1, content.substr(1)},
    };
    for (const Case& c : cases)
    {
        const YCommand::Ptr reply = Download("database", "data.bin", c.offset, c.length);
        ASSERT_EQ(0u, ErrorCode(reply)) << c.offset << " " << ErrorInfo(reply);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(Data(reply) == c.expected) << c.offset << " " << c.length;
    }
    // A leading "/" is still joined under the type's directory.
    EXPECT_TRUE(Data(Download("database", "/data.bin", 7, 9)) == content.substr(7, 9));

    // One byte further than the last valid offset is error 212, not an empty reply. The message
    // carries the full path, the size 3145729, the offset 3145730 and the length as requested.
    const YCommand::Ptr past = Download("database", "data.bin", size + 1, 4);
    EXPECT_EQ(212u, ErrorCode(past));
    EXPECT_EQ("Requestor is trying to read off the end of the file.  " + file + " is " +
                  std::to_string(size) + " bytes, client requested offset " +
                  std::to_string(size + 1) + " and length 4",
              ErrorInfo(past));
    // Path types are matched with their case, so "Log" is an unknown location although "log"
    // exists.
    const YCommand::Ptr capital = Download("Log", "data.bin");
    EXPECT_EQ(58u, ErrorCode(capital));
    EXPECT_EQ("Invalid path location: Log", ErrorInfo(capital));
}

TEST_F(AgentToolDownload, LogAndCoreDirectoriesServeOnlyTheAgentsOwnFiles)
{
    // The installed layout shares these directories with the system.
    const std::string log = PathOf(7);
    const std::string core = PathOf(11);
    struct Case
    {
        const char* type;
        const char* name;
        bool served;
    };
    // In these rows a trace file is served when digits stand between kvtrace and .txt or .zip, and
    // a core file when it is plain "core" or has digits after the dot. A core file is served from
    // the log directory as well. System logs, rotated names and names with letters in place of the
    // digits are refused.
    const Case cases[] = {
        {"log", "kvtrace1.txt", true},   {"log", "kvtrace12.zip", true},
        {"log", "auth.log", false},      {"log", "btmp", false},
        {"log", "kvtrace.txt.1", false}, {"log", "kvtrace.zip", false},
        {"log", "kvtracex.txt", false},  {"log", "core.4242", true},
        {"core_dump", "core", true},     {"core_dump", "core.4242", true},
        {"core_dump", "core.x", false},  {"core_dump", "syslog", false},
    };
    for (const Case& c : cases)
    {
        const std::string directory = std::string(c.type) == "log" ? log : core;
        // Each file holds its own name, so a served reply also shows that the right file was read.
        // The refused files exist too, which means that their refusal comes from the name and not
        // from a failed open.
        WriteFile(directory + "/" + c.name, c.name);
        const YCommand::Ptr reply = Download(c.type, c.name);
        if (c.served)
        {
            EXPECT_EQ(0u, ErrorCode(reply)) << c.type << " " << c.name << " " << ErrorInfo(reply);
            EXPECT_EQ(c.name, Data(reply));
        }
        else
        {
            EXPECT_EQ(static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PATH), ErrorCode(reply))
                << c.type << " " << c.name;
        }
        ::unlink((directory + "/" + c.name).c_str());
    }
}

TEST_F(AgentToolDownload, LiveLogComesFromTheLogger)
{
    const std::string live = PathOf(7) + "/kvtrace.txt";
    // The logger is opened before it is handed over, so it already has its file when the first
    // line is logged. Ownership then passes to the global slot.
    auto owned = std::make_unique<Zyn::Log::YLog>();
    Zyn::Log::YLog* logger = owned.get();
    Zyn::Log::YLog::Param param{Zyn::File::YPath(Zyn::YString(live))};
    param.writeHeader = false;
    logger->Open(param);
    Zyn::Log::InstallGlobalLogger(std::move(owned));
    for (int i = 0; i < 20; ++i)
        ZYN_LOG(510, Zyn::YString("test: "), "line " << i);

    const YCommand::Ptr byLog = Download("log", "kvtrace.txt");
    const YCommand::Ptr byPath = Download("absolute", live, 3, 10);
    // For the live log an offset far beyond the end, here 1 GiB, gives an empty success. An
    // ordinary file answers 212 in that case.
    const YCommand::Ptr beyond = Download("log", "kvtrace.txt", 1 << 30, 0);
    // Logging ends here, before the file is read back, so the comparisons below work on a file
    // that no longer grows.
    Zyn::Log::InstallGlobalLogger(nullptr);

    ASSERT_EQ(0u, ErrorCode(byLog)) << ErrorInfo(byLog);
    const std::string onDisk = ReadFile(live);
    const std::string whole = Data(byLog);
    EXPECT_NE(std::string::npos, whole.find("line 19"));
    // Only the front of the file is compared, because more lines may have been logged after the
    // first download took its data.
    EXPECT_EQ(onDisk.substr(0, whole.size()), whole);
    ASSERT_EQ(0u, ErrorCode(byPath));
    EXPECT_EQ(onDisk.substr(3, 10), Data(byPath));
    ASSERT_EQ(0u, ErrorCode(beyond));
    EXPECT_EQ("", Data(beyond));
}

TEST_F(AgentToolDownload, ARangeBeyondOneFrameIsRefusedBeforeReading)
{
    const std::string sparse = PathOf(5) + "/sparse.bin";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate gives the file a size of 3 GiB without writing data, so the test needs hardly any
    // disk space.
    ASSERT_EQ(0, ::ftruncate(fd, 3ll << 30));
    ::close(fd);
    const long long overFrame = (1ll << 30) + 1;
    // The ranges come to 1 GiB and one byte, to the whole 3 GiB, and to the 2 GiB left after the
    // first. The last two use length 0, so the limit has to be applied to the resolved length and
    // not to the number in the request.
    for (const auto& range :
         {std::make_pair(0ll, overFrame), std::make_pair(0ll, 0ll), std::make_pair(1ll << 30, 0ll)})
    {
        const YCommand::Ptr reply = Download("temp", "sparse.bin", range.first, range.second);
        EXPECT_EQ(142u, ErrorCode(reply)) << range.first << " " << range.second;
        EXPECT_EQ(0u, ErrorInfo(reply).find("Packet size too large "));
    }
    // The same file is served when the range is small, so the limit concerns the range and not the
    // file size. An offset of 2 GiB does not fit a signed 32-bit number, and the hole reads back
    // as zeros.
    const YCommand::Ptr small = Download("temp", "sparse.bin", 1ll << 31, 16);
    ASSERT_EQ(0u, ErrorCode(small));
    EXPECT_EQ(std::string(16, '\0'), Data(small));
    ::unlink(sparse.c_str());
}

TEST_F(AgentToolDownload, HostilePathsAreRefused)
{
    const std::string config = PathOf(6);
    const std::string temp = PathOf(5);
    const std::string log = PathOf(7);
    // The files named in the table are really there, so a refusal cannot be mistaken for a file
    // that was not found.
    WriteFile(config + "/config.ini", "[configuration]\n");
    WriteFile(config + "/agent.key", "key");
    WriteFile(config + "/noauth_ecdsa.key", "key");
    WriteFile(config + "/.agent.key.0a1b.tmp", "key");
    WriteFile(temp + "/plain.txt", "plain");
    ASSERT_EQ(0, ::symlink("/etc/shadow", (temp + "/shadow").c_str()));
    // The link leads to a profile that may be downloaded under its own name, which shows that a
    // symbolic link is refused even when its target would be allowed. The hard link on the next
    // line tests the same file without a symbolic link.
    ASSERT_EQ(0, ::symlink((config + "/config.ini").c_str(), (temp + "/config").c_str()));
    ASSERT_EQ(0, ::link((config + "/config.ini").c_str(), (temp + "/hard").c_str()));
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The one-second
    // bound in the loop below is there to catch such a wait.
    ASSERT_EQ(0, ::mkfifo((temp + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir((log + "/subdir").c_str(), 0700));
    WriteFile(log + "/subdir/inner.txt", "inner");

    struct Case
    {
        const char* type;
        std::string path;
    };
    // Some rows with ".." lead back to a plain file that is served when named directly, so the
    // form of the path alone must be enough for a refusal. Others name a directory, a file one
    // level down, an empty path, key files next to the profile, and a path type that is not one of
    // the five.
    const Case cases[] = {
        {"log", "../config/config.ini"},
        {"log", "../../../../../../etc/passwd"},
        {"temp", "../tmp/plain.txt"},
        {"log", "subdir/../../tmp/plain.txt"},
        {"absolute", "/etc/passwd"},
        {"absolute", temp + "/../tmp/plain.txt"},
        {"temp", "shadow"},
        {"temp", "config"},
        {"temp", "hard"},
        {"temp", "fifo"},
        {"log", "subdir"},
        {"log", "subdir/inner.txt"},
        {"log", "."},
        {"log", ".."},
        {"log", ""},
        {"config", "agent.key"},
        {"config", "noauth_ecdsa.key"},
        {"config", ".agent.key.0a1b.tmp"},
        {"root", "tmp"},
    };
    // Traced (below): the refusals open nothing outside the five directories
    // between the two marker opens.
    const bool traced = std::getenv(kTraceVariable) != nullptr;
    if (traced)
    {
        // Tells the parent process which directories count as allowed. The closing slash matters
        // there, as it stops a sibling directory with a longer name from matching as a prefix.
        for (unsigned int id : {6u, 9u, 7u, 5u, 11u})
            std::cout << "ALLOWED " << PathOf(id) << "/\n";
        std::cout.flush();
        ::open(kTraceBegin, O_RDONLY | O_CLOEXEC);
    }
    for (const Case& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        const YCommand::Ptr reply = Download(c.type, c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
        EXPECT_EQ(173u, ErrorCode(reply)) << c.type << " " << c.path << " " << ErrorInfo(reply);
        // Every row gets the same opening text and the same code, so the reply does not reveal
        // whether the target exists or why it was turned down.
        EXPECT_EQ(0u, ErrorInfo(reply).find("Cannot download a file that's not in config, "
                                            "database, or log, or that is not a Windows event "
                                            "log or BMR log. file: "))
            << ErrorInfo(reply);
        EXPECT_FALSE(reply->FindOpt("result"));
    }
    // The same directory's plain file and the profile are served.
    EXPECT_EQ("plain", Data(Download("temp", "plain.txt")));
    if (traced)
        ::open(kTraceEnd, O_RDONLY | O_CLOEXEC);
    ::unlink((temp + "/hard").c_str());
    // The hard link has been removed by now, so the profile is back to a single link when it is
    // downloaded.
    EXPECT_EQ("[configuration]\n", Data(Download("config", "config.ini")));
}

TEST(AgentToolDownloadTraced, RefusalsOpenNothingOutsideTheFiveDirectories)
{
    ZynTest::TempDir dir;
    const std::string trace = dir / "trace";
    // Runs this same test program under strace, limited to the one test above. Leak detection is
    // off because it does not work in a traced process. The -f option follows threads and child
    // processes, and -s 4096 keeps long paths from being cut short in the output.
    const ZynTest::ProgramResult result = ZynTest::RunProgram(
        {"env", std::string(kTraceVariable) + "=1", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f",
         "-qq", "-o", trace, "-e", "trace=openat,open", "-s", "4096", AgentToolTest::SelfProgram(),
         "--gtest_filter=AgentToolDownload.HostilePathsAreRefused"});
    ASSERT_EQ(0, result.exitStatus) << result.output;
    // A filter that matches no test also ends with status 0, so the summary line has to confirm
    // that one test ran.
    ASSERT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test")) << result.output;
    std::vector<std::string> allowed;
    for (const std::string& line : ZynTest::Lines(result.output))
        if (line.rfind("ALLOWED ", 0) == 0)
            allowed.push_back(line.substr(8));
    // One line is expected for each directory the child prints; a lost line would make the check
    // below refuse valid opens.
    ASSERT_EQ(5u, allowed.size());

    bool inside = false;
    int opens = 0;
    for (const std::string& line : ZynTest::Lines(ReadFile(trace)))
    {
        // Takes the first quoted text after "open", so a line like openat(AT_FDCWD, "/a/b",
        // O_RDONLY) yields /a/b. Lines without a call or without a quoted path, such as signal
        // notes, are skipped.
        const std::string::size_type quote = line.find("open");
        const std::string::size_type start = line.find('"', quote);
        if (quote == std::string::npos || start == std::string::npos)
            continue;
        const std::string path = line.substr(start + 1, line.find('"', start + 1) - start - 1);
        // Opens before the first marker and after the second belong to program start, test setup
        // and shutdown, and are not judged.
        if (path == kTraceBegin)
            inside = true;
        else if (path == kTraceEnd)
            inside = false;
        else if (inside)
        {
            ++opens;
            bool within = false;
            // A path passes only when it lies directly in an allowed directory. With "/x/log/"
            // allowed, "/x/log/a" passes, while "/x/log/sub/a" has a further slash and "/x/log"
            // lacks the closing one.
            for (const std::string& directory : allowed)
                within = within || (path.rfind(directory, 0) == 0 &&
                                    path.find('/', directory.size()) == std::string::npos);
            EXPECT_TRUE(within) << line;
        }
    }
    // Guards against a run in which the markers or the calls were not recognised, which would
    // otherwise pass without checking a single path.
    EXPECT_GT(opens, 0);
}

// ---------------------------------------------------------------- listing

class AgentToolListing : public AgentTool
{
protected:
    // "hex(name) is_directory size" per entry, sorted.
    std::vector<std::string> Listed(const std::string& type, const std::string& path,
                                    const std::string& pattern, const std::string& base)
    {
        const YCommand::Ptr request = Request("agent_tool_raw_enumerate");
        request->SetRequestParam<Zyn::YString>("file_path", Zyn::YString(path));
        request->SetRequestParam<Zyn::YString>("path_type", Zyn::YString(type));
        request->SetRequestParam<Zyn::YString>("glob_descriptor", Zyn::YString(pattern));
        const YCommand::Ptr reply = Run(request);
        // An expectation inside the helper, so each listing in the tests below must also succeed,
        // including those that come back empty.
        EXPECT_EQ(0u, ErrorCode(reply)) << ErrorInfo(reply);
        std::vector<std::string> lines;
        for (const auto& value : reply->GetReplyResult<Zyn::JSON::YArray>("path_children"))
        {
            const Zyn::JSON::YObject& child = value->AsObject();
            const std::string full = child.Get<Zyn::YString>("path", 15);
            // The reply holds full paths. base is a separate argument because with a path type the
            // requested path may be empty while the children still carry the real directory.
            EXPECT_EQ(0u, full.find(base + "/")) << full;
            const std::string name = full.substr(base.size() + 1);
            // Names go in hex because a Linux file name may hold bytes that are not valid UTF-8,
            // and because a blank in a name would blur the three fields.
            lines.push_back(ZynTest::ToHex(name) + " " +
                            (child.Get<bool>("is_directory", 15) ? "1" : "0") + " " +
                            std::to_string(child.Get<unsigned long long>("size", 15)));
        }
        // Directory order is arbitrary, so both this list and Python's are sorted before they are
        // compared.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static std::vector<std::string> Python(const std::string& path, const std::string& pattern)
    {
        // Works on bytes from end to end, through os.fsencode, so names that are not valid UTF-8
        // survive. It sets the rules the tool must follow: matching respects case, a link to a
        // directory is not a directory, and directories and links have size 0.
        const std::string output = ZynTest::RunPython(
            "import os,sys,fnmatch\n"
            "out=[]\n"
            "for e in os.scandir(os.fsencode(sys.argv[1])):\n"
            "  if not fnmatch.fnmatchcase(e.name, os.fsencode(sys.argv[2])): continue\n"
            "  d=e.is_dir(follow_symlinks=False)\n"
            "  s=0 if d or e.is_symlink() else e.stat(follow_symlinks=False).st_size\n"
            "  out.append('%s %d %d' % (e.name.hex(), d, s))\n"
            "print('\\n'.join(sorted(out)))\n",
            "", {path, pattern});
        return ZynTest::Lines(output);
    }
};

TEST_F(AgentToolListing, EqualsPythonOnTenThousandEntries)
{
    ZynTest::TempDir dir;
    const std::string base = dir.Path();
    ASSERT_EQ(0, ::mkdir((base + "/sub").c_str(), 0700));
    // Each seventh file ends in .TXT to tell case-sensitive matching from the other kind, and each
    // 97th gets two bytes that are not valid UTF-8 after its extension, so f97 no longer matches
    // "*.txt". Sizes run from 0 to 12 bytes.
    for (int i = 0; i < 9900; ++i)
    {
        std::string name = "f" + std::to_string(i) + (i % 7 == 0 ? ".TXT" : ".txt");
        if (i % 97 == 0)
            name += "\xff\xfe";
        WriteFile(base + "/" + name, std::string(static_cast<std::size_t>(i % 13), 'x'));
    }
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(0, ::mkdir((base + "/d" + std::to_string(i)).c_str(), 0700));
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(0, ::symlink((base + "/sub").c_str(), (base + "/l" + std::to_string(i)).c_str()));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, ::mkfifo((base + "/p" + std::to_string(i)).c_str(), 0600));
    std::vector<int> sockets;
    for (int i = 0; i < 9; ++i)
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = base + "/s" + std::to_string(i);
        // The path must leave room for a closing zero in sun_path, which is a short fixed array;
        // the zero itself comes from the empty initialiser of address.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        // Binding is what creates the socket file, so the listing has one more kind of entry to
        // report.
        ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
        sockets.push_back(s);
    }

    // The patterns cover prefixes, both extension cases, single-character wildcards and raw bytes.
    // "?1?" finds 30 names, d10 to d19, l10 to l19 and p10 to p19, because the file names are
    // longer; "d?" finds just d0 to d9.
    for (const char* pattern : {"*", "f1*", "*.txt", "*.TXT", "?1?", "d?", "*\xff\xfe"})
    {
        const std::vector<std::string> ours = Listed("absolute", base, pattern, base);
        const std::vector<std::string> python = Python(base, pattern);
        EXPECT_EQ(python.size(), ours.size()) << pattern;
        // The size check above gives a short message when the lists differ, and this one avoids
        // printing thousands of entries.
        EXPECT_TRUE(python == ours) << pattern;
    }
    // The sum of what was made: 1 directory sub, 9900 files, 40 directories, 30 links, 20 FIFOs
    // and 9 sockets. It would also catch an error that the tool and the Python script had in
    // common.
    EXPECT_EQ(10000u, Listed("absolute", base, "*", base).size());
    for (int s : sockets)
        ::close(s);

    // A directory that does not exist is answered with an empty list and no error.
    EXPECT_TRUE(Listed("absolute", base + "/missing", "*", base).empty());
    EXPECT_TRUE(Listed("absolute", base + "/l0", "*", base).empty());
    // Outside the five directories too, and through a path type.
    EXPECT_FALSE(Listed("absolute", "/etc", "*", "/etc").empty());
    WriteFile(PathOf(10) + "/here", "1");
    // An empty path under a path type lists that type's own directory. The file holds one byte,
    // hence "0 1" for not a directory and size 1.
    EXPECT_EQ(std::vector<std::string>{ZynTest::ToHex("here") + " 0 1"},
              Listed("user_home", "", "h*", PathOf(10)));
}

// ---------------------------------------------------------------- network test, statistics

long long ResidentBytes()
{
    // The first two numbers in statm are the total and the resident size in pages, so the second
    // is scaled by the page size. If the file cannot be read, both stay 0.
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST_F(AgentTool, NetworkTestCountsUpAndSendsZerosDown)
{
    const auto test = [&](const std::vector<std::string>& up, const std::string& count,
                          const std::string& size) {
        const YCommand::Ptr request = Request("agent_tool_network_test");
        request->SetRequestParam<Zyn::JSON::YArray>("upstream_data_array",
                                                    AgentToolTest::DataArray(up));
        request->SetRequestParam<Zyn::YString>("packet_count", Zyn::YString(count));
        request->SetRequestParam<Zyn::YString>("packet_size", Zyn::YString(size));
        return Run(request);
    };
    // 3 and 5 bytes go up, so the tool reports 8. Two blocks of 4 zero bytes come down. Counts and
    // sizes are sent as text, and the total comes back as text too.
    const YCommand::Ptr some = test({"abc", "defgh"}, "2", "4");
    ASSERT_EQ(0u, ErrorCode(some)) << ErrorInfo(some);
    EXPECT_EQ("8", some->GetReplyResult<Zyn::YString>("size_upstream_data_array"));
    const Zyn::JSON::YArray down = some->GetReplyResult<Zyn::JSON::YArray>("downstream_data_array");
    ASSERT_EQ(2u, down.size());
    for (const auto& block : down)
        EXPECT_EQ(std::string(4, '\0'),
                  Bytes(block->AsObject().Get<Zyn::Memory::YHeap<unsigned char>>("data", 15)));

    const YCommand::Ptr none = test({}, "0", "100");
    EXPECT_EQ("0", none->GetReplyResult<Zyn::YString>("size_upstream_data_array"));
    EXPECT_TRUE(none->GetReplyResult<Zyn::JSON::YArray>("downstream_data_array").empty());
    // A block size of 0 does not cancel the count: three blocks come back, each one empty. A count
    // of 0 gives no blocks, whatever the size.
    const YCommand::Ptr empty = test({}, "3", "0");
    const Zyn::JSON::YArray emptyBlocks =
        empty->GetReplyResult<Zyn::JSON::YArray>("downstream_data_array");
    ASSERT_EQ(3u, emptyBlocks.size());
    EXPECT_EQ(0u,
              emptyBlocks[2]->AsObject().Get<Zyn::Memory::YHeap<unsigned char>>("data", 15).Size());

    const YCommand::Ptr number = Request("agent_tool_network_test");
    number->SetRequestParam<Zyn::JSON::YArray>("upstream_data_array", Zyn::JSON::YArray());
    // A count sent as a JSON number is refused with 164, although the same value as text is
    // accepted. Text that is not an unsigned number, like "-1" below, gets a different code, 111.
    number->SetRequestParam<unsigned long long>("packet_count", 2);
    number->SetRequestParam<Zyn::YString>("packet_size", Zyn::YString("1"));
    EXPECT_EQ(164u, ErrorCode(Run(number)));
    EXPECT_EQ(111u, ErrorCode(test({}, "-1", "1")));

    const long long before = ResidentBytes();
    // 65537 is one block more than the limit accepted below, and 257 blocks of 1 MiB reach the
    // total size limit with a count that is fine by itself. The third request multiplies to 1 in
    // wrapping 64-bit arithmetic, so a check on that product alone would let it through.
    const YCommand::Ptr blocks = test({}, "65537", "1");
    const YCommand::Ptr bytes = test({}, "257", std::to_string(1 << 20));
    const YCommand::Ptr huge = test({}, "18446744073709551615", "18446744073709551615");
    EXPECT_EQ(58u, ErrorCode(blocks));
    EXPECT_EQ(58u, ErrorCode(bytes));
    EXPECT_EQ(58u, ErrorCode(huge));
    // Less than 8 MiB of growth shows that the requests were refused before their blocks were
    // built; the second alone would have needed 257 MiB.
    EXPECT_LT(ResidentBytes() - before, 8ll << 20);
    // Exactly 65536 blocks are still accepted, which pins the limit from the other side.
    const YCommand::Ptr limit = test({}, "65536", "0");
    EXPECT_EQ(0u, ErrorCode(limit));
}

TEST_F(AgentTool, StatisticsHoldTheNineteenCountersInOrder)
{
    // Each entry is the fixed text up to and including the bar, with the number following
    // directly. The order is part of what is tested, since entries are compared by index.
    const char* const names[] = {
        "mem_heap Size of allocated memory|",
        "thread_current Number of active threads|",
        "thread_count Total of threads activated|",
        "task_current Number of active tasks |",
        "io_current Number of open IO objects|",
        "io_count Total of IO objects opened|",
        "curl_current Number of open curl objects|",
        "curl_count Total number of curl objects instantiated|",
        "io_command_current Active io command objects|",
        "io_command_count Total number of active + inactive io command objects|",
        "session_current Active session objects|",
        "json_current Active json objects|",
        "pathtree_node Active path tree nodes|",
        "db_transactions Total number of active database transactions|",
        "db_queries Total number of active database queries|",
        "db_retries Total number of times the db has retried a transactor|",
        "db_connections Number of open database connections|",
        "db_statement_cache_count Number of cached statements|",
        "db_statement_cache_hits Number of times a statement in the cache was re-used|",
    };
    // Counters no one else touches here, set to known values.
    Zyn::Stats::Get(Zyn::Stats::curl_current).Add(999);
    Zyn::Stats::Get(Zyn::Stats::curl_count).Add(1234567);
    const YCommand::Ptr reply = Run(Request("agent_tool_resource_stats"));
    // Taken back before the first assertion, so a failure below cannot leave the process-wide
    // counters changed for other tests.
    Zyn::Stats::Get(Zyn::Stats::curl_current).Subtract(999);
    Zyn::Stats::Get(Zyn::Stats::curl_count).Subtract(1234567);

    const std::vector<std::string> stats = Texts(reply, "stats");
    ASSERT_EQ(19u, stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i)
    {
        EXPECT_EQ(0u, stats[i].find(names[i])) << stats[i];
        // What follows the bar must be digits grouped in threes by commas, with one to three
        // digits in front. 1,234,567 fits, while 1234567 does not.
        EXPECT_TRUE(std::regex_match(stats[i].substr(std::string(names[i]).size()),
                                     std::regex("[0-9]{1,3}(,[0-9]{3})*")))
            << stats[i];
    }
    // Python prints "999 1,234,567" and a newline. Entries 6 and 7 are the two curl counters,
    // joined below with the same blank and newline. 999 shows that a number below a thousand gets
    // no comma.
    const std::string python = ZynTest::RunPython("print(format(999, ','), format(1234567, ','))");
    EXPECT_EQ(python, stats[6].substr(stats[6].find('|') + 1) + " " +
                          stats[7].substr(stats[7].find('|') + 1) + "\n");
}
} // namespace
