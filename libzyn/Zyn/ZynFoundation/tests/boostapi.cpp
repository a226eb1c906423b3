/*
 * Checks that errors coming out of casts, boost exceptions and empty callbacks all reach the
 * caller as a YError with the expected code and origin. The tests provoke a failure, catch the
 * YError and compare it with literal values, and ExpectHookLocation holds the part that the
 * converted errors have in common. The last test also needs a live task manager, so it starts the
 * task layer first and takes everything down in reverse order at its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/function.hpp>

#include "Zyn/Thread/TaskLayer.h"
#include "Zyn/Thread/YTask.h"
#include "Zyn/Thread/YTaskManager.h"
#include "Zyn/ZynFoundation/boostapi.h"

using Zyn::YString;
using Zyn::Exception::YError;

namespace
{
// The origin is compared as literal values, so an error raised from another place, or with another
// mask, fails here even when its code is right.
void ExpectHookLocation(const YError& error)
{
    EXPECT_EQ(510u, error.GetMessageMask());
    EXPECT_EQ(12u, error.GetLine());
    EXPECT_EQ(YString("libzyn/Zyn/ZynFoundation/boostapi"), error.GetFile());
    EXPECT_EQ(YString("throw_exception"), error.GetFunction());
}

TEST(BoostApi, CheckedCastsReturnFittingValues)
{
    // The values sit on the edge of the target range: 255 is the largest unsigned char, and 256 is
    // the first to fail in the next test.
    EXPECT_EQ(255, Zyn::Util::NumericCast<unsigned char>(255));
    EXPECT_EQ(-5, Zyn::Util::NumericCast<int>(-5LL));
    EXPECT_EQ(4294967295u, Zyn::Util::NumericCast<unsigned int>(4294967295ULL));
    EXPECT_EQ(42, Zyn::Util::LexicalCast<int>(std::string("42")));
    EXPECT_EQ(std::string("17"), Zyn::Util::LexicalCast<std::string>(17));
}

TEST(BoostApi, FailedCastsRaiseCode111)
{
    // The unary plus turns each captureless lambda into a plain function pointer. Without it every
    // lambda has its own type and the braced list has no common element type to deduce.
    const auto cases = {
        +[] { Zyn::Util::NumericCast<unsigned char>(256); },
        +[] { Zyn::Util::NumericCast<unsigned int>(-1); },
        +[] { Zyn::Util::NumericCast<unsigned int>(4294967296ULL); },
        +[] { Zyn::Util::LexicalCast<int>(std::string("12abc")); },
        +[] { Zyn::Util::LexicalCast<unsigned char>(std::string("")); },
    };
    int index = 0;
    for (auto call : cases)
    {
        SCOPED_TRACE(index++);
        try
        {
            call();
            ADD_FAILURE() << "no error";
        }
        catch (const YError& error)
        {
            EXPECT_EQ(111u, error.GetCcode());
            EXPECT_FALSE(error.GetInfo().empty());
            ExpectHookLocation(error);
        }
    }
}

TEST(BoostApi, ThrowAsYErrorKeepsYErrorsAndMapsSystemErrors)
{
    const YError original(15, 66, 0, "info", 5, "file", "fn");
    try
    {
        Zyn::Exception::ThrowAsYError(original);
    }
    catch (const YError& error)
    {
        EXPECT_TRUE(error == original);
    }
    try
    {
        // The errno value decides the code here: EACCES becomes 79, while the out_of_range below
        // ends as 111 with its what() text as the info.
        Zyn::Exception::ThrowAsYError(
            boost::system::system_error(EACCES, boost::system::system_category()));
    }
    catch (const YError& error)
    {
        EXPECT_EQ(79u, error.GetCcode());
        ExpectHookLocation(error);
    }
    try
    {
        Zyn::Exception::ThrowAsYError(std::out_of_range("index"));
    }
    catch (const YError& error)
    {
        EXPECT_EQ(111u, error.GetCcode());
        EXPECT_EQ(YString("index"), error.GetInfo());
        ExpectHookLocation(error);
    }
}
TEST(BoostApi, EveryEmptyFunctionCallRaisesTheSameError)
{
    // The framework's own checks for empty callbacks must raise exactly what
    // the function library's own failure becomes.
    Zyn::Thread::InitializeTaskLayer();
    // Filled by a real bad_function_call sent through ThrowAsYError, so the cases below are
    // measured against the library's own failure and not only a literal.
    YError reference;
    try
    {
        boost::function<void()> empty;
        empty();
    }
    catch (const boost::bad_function_call& e)
    {
        try
        {
            Zyn::Exception::ThrowAsYError(e);
        }
        catch (const YError& error)
        {
            reference = error;
        }
    }
    // An ASSERT, because comparing against a reference that was never filled would prove nothing.
    ASSERT_EQ(111u, reference.GetCcode());

    // The manager checks its callbacks as it meets a task.
    Zyn::Thread::YTaskManager manager("empty callbacks", Zyn::Thread::YTaskManager::Param());
    // The holder task captures both flags by reference, and they are destroyed before the manager,
    // so the task must be joined before the test returns.
    std::atomic<bool> running(false);
    std::atomic<bool> release(false);
    Zyn::Thread::YTaskManager::TaskPtr task = manager.Submit(
        "holder",
        [&]() {
            running = true;
            while (!release.load())
                std::this_thread::yield();
        },
        Zyn::Thread::YTask::Param());
    // Waits until the holder is really running, so that AnyOfTask and IterateTasks have a task to
    // meet and therefore reach their callback check.
    while (!running.load())
        std::this_thread::yield();
    // Two of these lambdas capture the manager and cannot become function pointers, hence
    // std::function as the common type.
    const std::function<void()> cases[] = {
        [] { Zyn::Exception::RequireFunction(boost::function<void()>()); },
        [] { Zyn::Exception::RequireFunction(std::function<void(int)>()); },
        [] { Zyn::Exception::ThrowEmptyFunctionCall(); },
        [&manager] { manager.AnyOfTask(Zyn::Thread::YTaskManager::TaskPredicate()); },
        [&manager] { manager.IterateTasks(Zyn::Thread::YTaskManager::TaskFunction()); },
    };
    int index = 0;
    for (const auto& call : cases)
    {
        SCOPED_TRACE(index++);
        try
        {
            call();
            ADD_FAILURE() << "no error";
        }
        catch (const YError& error)
        {
            EXPECT_EQ(reference.GetCcode(), error.GetCcode());
            EXPECT_EQ(YString("call to empty boost::function"), error.GetInfo());
            ExpectHookLocation(error);
        }
    }
    // The holder spins until it reads true, so this has to come before Join.
    release = true;
    task->Join(Zyn::Time::YDuration::Zero());
    manager.Deinitialize();
    Zyn::Thread::DeinitializeTaskLayer();
}
} // namespace
