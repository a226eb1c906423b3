/*
 * Checks when a YScope runs its actions: the entry action inside the constructor, the exit action
 * at Release or at destruction, whichever comes first. Captured counters and a trace string record
 * the runs. The error tests show that Release lets the exit action's YError out, while the
 * destructor swallows a YError but ends the process on a foreign exception.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/Util/YScope.h"

using Zyn::Util::YScope;

namespace
{

Zyn::Exception::YError MakeError()
{
    return Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                      Zyn::ZYNERR_NOT_FOUND, __LINE__,
                                      "libzyn/Zyn/Util/tests/YScope", "MakeError", "exit failed");
}

TEST(YScope, ExitActionRunsExactlyOnce)
{
    int runs = 0;
    {
        YScope scope([&] { ++runs; });
        EXPECT_TRUE(scope.IsArmed());
    }
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        YScope scope([&] { ++runs; });
        scope.Release();
        EXPECT_FALSE(scope.IsArmed());
        // The scope is already disarmed, so neither this call nor the destructor may raise the
        // count above 1.
        scope.Release();
    }
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        YScope scope([&] { ++runs; });
        scope.Cancel();
    }
    EXPECT_EQ(runs, 0);

    runs = 0;
    {
        YScope source([&] { ++runs; });
        // Both scopes end at the brace, but only the target is still armed, hence one run.
        YScope target(std::move(source));
        EXPECT_FALSE(source.IsArmed());
    }
    EXPECT_EQ(runs, 1);
}

TEST(YScope, EntryActionRunsAtOnce)
{
    std::string trace;
    {
        YScope scope([&] { trace += "in "; }, [&] { trace += "out"; });
        EXPECT_EQ(trace, "in ");
    }
    EXPECT_EQ(trace, "in out");

    // An entry action that fails leaves nothing armed.
    bool exited = false;
    // The constructor itself throws, so no object exists whose destructor could run the exit
    // action.
    EXPECT_THROW(YScope([] { throw MakeError(); }, [&] { exited = true; }), Zyn::Exception::YError);
    EXPECT_FALSE(exited);
}

TEST(YScope, ReleasePassesErrorsOnAndDestructionSwallowsThem)
{
    int runs = 0;
    YScope scope([&] {
        ++runs;
        throw MakeError();
    });
    EXPECT_THROW(scope.Release(), Zyn::Exception::YError);
    // Disarmed although the action threw; otherwise the next Release would run it again.
    EXPECT_FALSE(scope.IsArmed());
    EXPECT_NO_THROW(scope.Release());
    EXPECT_EQ(runs, 1);

    EXPECT_NO_THROW({
        YScope failing([&] {
            ++runs;
            throw MakeError();
        });
    });
    EXPECT_EQ(runs, 2);
}

TEST(YScopeDeathTest, ForeignExceptionFromDestructorEndsTheProcess)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH({ YScope scope([] { throw std::runtime_error("foreign"); }); }, "");
}

} // namespace
