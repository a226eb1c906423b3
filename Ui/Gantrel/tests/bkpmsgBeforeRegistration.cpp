#include <gtest/gtest.h>

#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Log/YRegistrar.h"

using Zyn::YString;

namespace
{
// One process from start to end: the types are unknown by name until the
// program registers them, and only the module name reaches them before that.
TEST(SystemLogTypesBeforeRegistration, OnlyTheModuleNameEnablesThemUntilRegistered)
{
    Zyn::Log::YRegistrar& registrar = Zyn::Log::GetGlobalRegistrar();
    ASSERT_EQ(YString("UNKNOWN"), registrar.TypeToString(0x200000a))
        << "the types must not be registered before this test";

    registrar.SetEnabledMessages({"INS_EXC"});
    EXPECT_FALSE(registrar.IsMessageEnabled(0x200000a));
    EXPECT_FALSE(registrar.IsMessageEnabled(0x2000009));

    registrar.SetEnabledMessages({"Corvane"});
    EXPECT_TRUE(registrar.IsMessageEnabled(0x200000a));
    EXPECT_TRUE(registrar.IsMessageEnabled(0x2000009));

    // An enabled type is logged whether or not it has a name; registering
    // changes no enable bit.
    bkp_msg_register();
    EXPECT_TRUE(registrar.IsMessageEnabled(0x200000a));
    EXPECT_EQ(YString("INS_EXC"), registrar.TypeToString(0x200000a));

    registrar.SetEnabledMessages({"INS_EXC"});
    EXPECT_TRUE(registrar.IsMessageEnabled(0x200000a));
    EXPECT_FALSE(registrar.IsMessageEnabled(0x2000009));
    registrar.SetEnabledMessages({});
}
} // namespace
