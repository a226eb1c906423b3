/*
 * Checks that the system's log types are registered under the right names and can be enabled by
 * name. The tests share the process-wide registrar, so the fixture registers the types and clears
 * the enabled selection around each test. A type is 0x2000000 combined with its number, so number
 * 10 is 0x200000a, and the table of names is indexed by that number.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Log/YRegistrar.h"

using Zyn::YString;

namespace
{
// The names of the numbers 0 to 50 of category 2, in number order.
const char* const s_typeNames[] = {
    "BKP_EXC",
    "WINPE",
    "WINPE_MAP",
    "BKP_FILE",
    "FILE_UTIL",
    "FILE_REPARSE",
    "FILE_REPARSE_DEBUG",
    "VDS",
    "WMM",
    "COMMAND_MANAGER",
    "INS_EXC",
    "SELECTIONS",
    "BUILD_FILTERS",
    "SQL",
    "SQL_DETAIL",
    "EXCHANGE",
    "EXCHANGE_DETAIL",
    "ZEF_EXC",
    "ZEF_VSS",
    "ZEF_VSS_DETAIL",
    "ZEF_SNAP",
    "ZEF_FSTORE",
    "ZEF_FSTORE_DETAIL",
    "ZEF_FSTORE_PERFORMANCE",
    "ZEF_OSFLT",
    "ZEF_EVL",
    "ZEF_REG",
    "ZEF_DFS",
    "ZEF_FRS",
    "ZEF_EXCHANGE",
    "ZEF_OBJECT",
    "ZEF_OBJECT_DETAIL",
    "ZEF_OBJECT_DB_REBUILD_ROWS",
    "ZEF_OBJECT_DOC",
    "ZEF_OBJECT_DESCRIPTORS",
    "ZEF_JOB",
    "ZEF_PIECES",
    "ZEF_STREAM",
    "ZEF_STREAM_PERFORMANCE",
    "SYSTEM_PERFORMANCE",
    "DR",
    "DR_EXC",
    "POWERSHELL",
    "SELECTION_MGR",
    "SELECTION_MGR_DETAIL",
    "FILE_MGR",
    "USN",
    "USN_DETAIL",
    "USN_RECORD",
    "CLUSAPI",
    "WMI",
};

// SetUp runs before each test and so registers repeatedly, which relies on later registrations
// having no effect. Clearing the selection does not undo a changed type name; a test that renames
// a type must restore it.
class SystemLogTypes : public testing::Test
{
protected:
    void SetUp() override
    {
        bkp_msg_register();
        m_registrar.SetEnabledMessages({});
    }
    void TearDown() override { m_registrar.SetEnabledMessages({}); }

    Zyn::Log::YRegistrar& m_registrar = Zyn::Log::GetGlobalRegistrar();
};

TEST_F(SystemLogTypes, EveryNumberOfTheTableHasItsName)
{
    // Guards the loop below, which indexes the table up to 50.
    ASSERT_EQ(51u, sizeof(s_typeNames) / sizeof(s_typeNames[0]));
    std::set<std::string> frameworkNames;
    for (const auto& entry : m_registrar.GetLogTypes())
    {
        // Types up to 511 are taken as the framework's; the system's own, from 0x2000000 on, must
        // stay out of this set or each would clash with itself.
        if (entry.first <= 511)
            frameworkNames.insert(entry.second);
    }
    std::set<std::string> names;
    for (unsigned int number = 0; number <= 50; ++number)
    {
        SCOPED_TRACE(number);
        const YString name = m_registrar.TypeToString(0x2000000 | number);
        EXPECT_EQ(YString(s_typeNames[number]), name);
        EXPECT_TRUE(names.insert(name).second);
        EXPECT_EQ(0u, frameworkNames.count(name));
        EXPECT_EQ(0x2000000u | number, m_registrar.StringToType(name));
    }
    EXPECT_EQ(YString("ZEF_OBJECT_DB_REBUILD_ROWS"), m_registrar.TypeToString(0x2000020));
    // 0x33 is 51, the first number past the table.
    EXPECT_EQ(YString("UNKNOWN"), m_registrar.TypeToString(0x2000033));
    EXPECT_EQ(0x200000au, static_cast<unsigned int>(BKPMSG_INS_EXC));
    EXPECT_EQ(0x2000009u, static_cast<unsigned int>(BKPMSG_COMMAND_MANAGER));
}

TEST_F(SystemLogTypes, ASecondRegistrationChangesNothing)
{
    // Another name given to one type after the first registration survives a
    // second call: the table is not registered again.
    m_registrar.RegisterLogType(BKPMSG_WMM, "RENAMED_BY_TEST");
    bkp_msg_register();
    EXPECT_EQ(YString("RENAMED_BY_TEST"), m_registrar.TypeToString(BKPMSG_WMM));
    // The registrar outlives this test, and the test of all names expects WMM at number 8.
    m_registrar.RegisterLogType(BKPMSG_WMM, "WMM");
    EXPECT_EQ(YString("ZEF_OBJECT_DB_REBUILD_ROWS"), m_registrar.TypeToString(0x2000020));
}

TEST_F(SystemLogTypes, NamesEnableTheirTypes)
{
    // Names match whole, ignoring case and surrounding blanks: INS and INS_EXC2 enable nothing
    // here. The module name and ALL reach even number 51, which has no name.
    const struct
    {
        std::vector<YString> names;
        bool insExc;
        bool commandManager;
        bool unassigned; // number 51 of category 2
    } cases[] = {
        {{"INS_EXC"}, true, false, false},
        {{"ins_exc"}, true, false, false},
        {{" ins_exc "}, true, false, false},
        {{"\tIns_Exc\t"}, true, false, false},
        {{"COMMAND_MANAGER"}, false, true, false},
        {{"Corvane"}, true, true, true},
        {{"CORVANE"}, true, true, true},
        {{"ALL"}, true, true, true},
        {{"INS_EXC2"}, false, false, false},
        {{"INS"}, false, false, false},
        {{"CRITICAL", "INS_EXC", "ZYN_EXC"}, true, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.names.front());
        // Each call replaces the selection before it, so the INS_EXC2 row finds nothing left over
        // from ALL.
        m_registrar.SetEnabledMessages(c.names);
        EXPECT_EQ(c.insExc, m_registrar.IsMessageEnabled(0x200000a));
        EXPECT_EQ(c.commandManager, m_registrar.IsMessageEnabled(0x2000009));
        EXPECT_EQ(c.unassigned, m_registrar.IsMessageEnabled(0x2000033));
        // Type 510 stays enabled whatever names are given, even when none of them matches.
        EXPECT_TRUE(m_registrar.IsMessageEnabled(510));
    }
}
} // namespace
