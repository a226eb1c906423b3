/*
 * Checks how the log registrar maps ids to names and back, and which ids count as enabled. The
 * GlobalRegistrarTest cases share one process-wide registrar: its enabled set is reset around each
 * of them, but names they register stay. The YRegistrar cases build their own instance, which
 * knows no names until they register some. The expected values show the layout of an id: a
 * category from 0 to 7 above bit 24 and a number from 0 to 511 in the low bits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Zyn/Log/YRegistrar.h"

using Zyn::YString;
using Zyn::Log::YRegistrar;

namespace
{
std::vector<YString> Names(std::initializer_list<const char*> names)
{
    std::vector<YString> result;
    for (const char* name : names)
        result.push_back(YString(name));
    return result;
}

// Restores the global registrar's enabled set after each test.
class GlobalRegistrarTest : public testing::Test
{
protected:
    // Resetting before the test as well keeps it independent of whatever used the shared registrar
    // earlier. An empty list still leaves CRITICAL (510) enabled.
    void SetUp() override { Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({}); }
    void TearDown() override { Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({}); }
    YRegistrar& m_registrar = Zyn::Log::GetGlobalRegistrar();
};

TEST_F(GlobalRegistrarTest, FrameworkTypesAreRegisteredWithOnlyCriticalEnabled)
{
    EXPECT_TRUE(m_registrar.IsMessageEnabled(510));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(0));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(15));
    EXPECT_EQ(Names({"CRITICAL"}), m_registrar.GetEnabledMessages());

    // Ids 9 and 42 are gaps between registered types, and 0x2000000 lies in another category; all
    // three must give UNKNOWN instead of failing.
    const struct
    {
        unsigned int id;
        const char* name;
    } rows[] = {{0, "ZYN"},
                {8, "OSEVNT"},
                {9, "UNKNOWN"},
                {10, "SOCKET"},
                {15, "ZYN_EXC"},
                {18, "MEMORY_INFO"},
                {22, "TASK"},
                {29, "QT"},
                {41, "LDAP"},
                {42, "UNKNOWN"},
                {510, "CRITICAL"},
                {511, "ALL"},
                {0x2000000, "UNKNOWN"}};
    for (const auto& row : rows)
        EXPECT_EQ(YString(row.name), m_registrar.TypeToString(row.id)) << row.id;
    // Only ids up to 511 are counted, because another test registers 0x2000001 on this same
    // registrar and may have run first.
    unsigned int frameworkTypes = 0;
    for (const auto& entry : m_registrar.GetLogTypes())
        frameworkTypes += entry.first <= 511 ? 1 : 0;
    EXPECT_EQ(43u, frameworkTypes);
}

TEST_F(GlobalRegistrarTest, NamesAreFoundTrimmedAndIgnoringAsciiCase)
{
    EXPECT_EQ(15u, m_registrar.StringToType("zyn_exc"));
    EXPECT_EQ(22u, m_registrar.StringToType(" \ttask\r\n"));
    // A failed lookup answers 510, so the result alone can't tell an unknown name from CRITICAL.
    EXPECT_EQ(510u, m_registrar.StringToType("no such type"));
    m_registrar.EnableMessage(YString(" task "));
    EXPECT_TRUE(m_registrar.IsMessageEnabled(22));
}

TEST_F(GlobalRegistrarTest, ModuleNamesSwitchWholeCategories)
{
    m_registrar.RegisterLogType(0x2000001, "AGENT_TEST_TYPE");
    m_registrar.EnableMessage(YString("corvane"));
    for (unsigned int number = 0; number <= 511; ++number)
        ASSERT_TRUE(m_registrar.IsMessageEnabled(0x2000000 | number)) << number;
    // The neighbouring category stays off, and 0x2000200 would be number 512, one past the last.
    EXPECT_FALSE(m_registrar.IsMessageEnabled(0x1000000));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(0x2000200));
    const std::vector<YString> enabled = m_registrar.GetEnabledMessages();
    // 512 numbers of the category plus CRITICAL. The list runs in id order: 510 first, then the
    // unnamed 0x2000000, then 0x2000001 with its registered name.
    ASSERT_EQ(513u, enabled.size());
    EXPECT_EQ(YString("CRITICAL"), enabled[0]);
    EXPECT_EQ(YString("UNKNOWN"), enabled[1]);
    EXPECT_EQ(YString("AGENT_TEST_TYPE"), enabled[2]);

    m_registrar.DisableMessage(YString("CORVANE"));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(0x2000001));
    EXPECT_EQ(Names({"CRITICAL"}), m_registrar.GetEnabledMessages());

    // The framework's module name sets ALL, so every category counts as enabled.
    m_registrar.EnableMessage(YString("Zyn"));
    EXPECT_TRUE(m_registrar.IsMessageEnabled(0x7000005));
    // Disabling by module name takes the whole framework category, so CRITICAL goes off with it.
    m_registrar.DisableMessage(YString("zyn"));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(510));
}

TEST_F(GlobalRegistrarTest, UnknownNamesEnableCriticalButNeverDisableIt)
{
    // CRITICAL must be off first, or the next check would pass even if the unknown name did
    // nothing.
    m_registrar.DisableMessage(510);
    m_registrar.EnableMessage(YString("no such type"));
    EXPECT_TRUE(m_registrar.IsMessageEnabled(510));
    m_registrar.DisableMessage(YString("no such type"));
    EXPECT_TRUE(m_registrar.IsMessageEnabled(510));
    m_registrar.DisableMessage(YString("critical"));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(510));
}

TEST_F(GlobalRegistrarTest, SetEnabledMessagesReplacesTheSet)
{
    m_registrar.SetEnabledMessages(Names({"TASK", "thread", "ALL"}));
    // CRITICAL is added unasked, and names return in their registered spelling and in id order.
    EXPECT_EQ(Names({"TASK", "THREAD", "CRITICAL", "ALL"}), m_registrar.GetEnabledMessages());
    m_registrar.SetEnabledMessages(Names({"ALL"}));
    // ALL makes every valid id count as enabled, yet the list holds just the types set themselves.
    EXPECT_EQ(Names({"CRITICAL", "ALL"}), m_registrar.GetEnabledMessages());
    m_registrar.SetEnabledMessages({});
    EXPECT_EQ(Names({"CRITICAL"}), m_registrar.GetEnabledMessages());
    // MEMORY_INFO is a request, never a lasting setting.
    m_registrar.SetEnabledMessages(Names({"MEMORY_INFO"}));
    EXPECT_FALSE(m_registrar.IsMessageEnabled(18));
}

TEST(YRegistrar, InvalidIdsAreNeverEnabled)
{
    YRegistrar registrar;
    // With ALL on, a false answer below can only come from the id being invalid.
    registrar.EnableMessage(511);
    // 512 and 0x2000200 have a number above 511, 0x8000000 has category 8, and the last two break
    // both limits.
    const unsigned int invalid[] = {512, 0x2000200, 0x8000000, 0xFFFFFFFF, 0x0FFFFFFF};
    for (unsigned int id : invalid)
    {
        registrar.EnableMessage(id);
        EXPECT_FALSE(registrar.IsMessageEnabled(id)) << id;
        registrar.DisableMessage(id);
    }
    // Every valid id counts as enabled under ALL, registered or not.
    const unsigned int valid[] = {0, 9, 63, 64, 509, 0x1000000, 0x70001FF};
    for (unsigned int id : valid)
        EXPECT_TRUE(registrar.IsMessageEnabled(id)) << id;
    registrar.DisableMessage(511);
    for (unsigned int id : valid)
        EXPECT_FALSE(registrar.IsMessageEnabled(id)) << id;
    // 0x70001FF is the highest valid id. Number 511 means ALL only in the framework category, so
    // category 6 stays off here.
    registrar.EnableMessage(0x70001FF);
    EXPECT_TRUE(registrar.IsMessageEnabled(0x70001FF));
    EXPECT_FALSE(registrar.IsMessageEnabled(0x60001FF));
}

TEST(YRegistrar, MemoryInfoRequestLeavesTheTypeDisabledOnlyInTheFramework)
{
    YRegistrar registrar;
    registrar.EnableMessage(18);
    EXPECT_FALSE(registrar.IsMessageEnabled(18));
    // 0x2000012 is also number 18 (0x12), but in another category, where it is an ordinary type.
    registrar.EnableMessage(0x2000012);
    EXPECT_TRUE(registrar.IsMessageEnabled(0x2000012));
}

TEST(YRegistrar, RegistrationReplacesNamesAndLowerIdsWinTies)
{
    YRegistrar registrar;
    EXPECT_EQ(YString("UNKNOWN"), registrar.TypeToString(22));
    EXPECT_EQ(510u, registrar.StringToType("TASK"));
    registrar.RegisterLogType(22, "TASK");
    registrar.RegisterLogType(22, "WORK");
    EXPECT_EQ(YString("WORK"), registrar.TypeToString(22));
    EXPECT_EQ(510u, registrar.StringToType("TASK"));
    // The higher id is registered first, which proves that the lower id wins and not the earlier
    // registration.
    registrar.RegisterLogType(0x2000005, "SAME");
    registrar.RegisterLogType(7, "same");
    EXPECT_EQ(7u, registrar.StringToType("SAME"));
    // An enabled bit without a name is listed as UNKNOWN and enables CRITICAL
    // when handed back.
    registrar.DisableMessage(510);
    registrar.EnableMessage(300);
    EXPECT_EQ(Names({"UNKNOWN"}), registrar.GetEnabledMessages());
    registrar.SetEnabledMessages(registrar.GetEnabledMessages());
    // The list looks unchanged but now stands for 510, which this registrar never gave a name; 300
    // was lost on the way.
    EXPECT_EQ(Names({"UNKNOWN"}), registrar.GetEnabledMessages());
    EXPECT_TRUE(registrar.IsMessageEnabled(510));
    EXPECT_FALSE(registrar.IsMessageEnabled(300));
}
} // namespace
