// Deferred replies: one completion however many threads race to complete, a
// dropped reply completing with 68, and the reply's command id and method.
#include "Corvane/Core/YDeferredReply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Zyn/IO/YCommand.h"

namespace
{
// Drives a deferred reply to each of its ends: completed by one of several threads, dropped
// unanswered, or completed with a null reply. A request goes in together with the recorder's
// callback, which keeps the reply it is handed and counts its calls. The counts are read after the
// deferred reply is released, because the release itself can complete it.
Zyn::IO::YCommand::Ptr MakeRequest()
{
    Zyn::IO::YCommand::Ptr request = Zyn::IO::YCommand::CreateRequest("agent_tool_system_info");
    request->SetCommandId("17");
    request->SetSessionId("s-1");
    return request;
}

// Bind captures this object by address, so a Recorder is declared before the deferred reply that
// calls it and outlives it.
struct Recorder
{
    std::atomic<int> calls{0};
    Zyn::IO::YCommand::Ptr reply;

    YDeferredReply::Completion Bind()
    {
        return [this](const Zyn::IO::YCommand::Ptr&, const Zyn::IO::YCommand::Ptr& r) {
            reply = r;
            ++calls;
        };
    }
};
} // namespace

TEST(DeferredReply, RacingCompletionsHandOnExactlyOne)
{
    for (int round = 0; round < 50; ++round)
    {
        Recorder recorder;
        YDeferredReply::Ptr deferred = YDeferredReply::Create(MakeRequest(), recorder.Bind());
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                Zyn::IO::YCommand::Ptr reply =
                    Zyn::IO::YCommand::CreateReply(deferred->GetRequest(), true);
                // Complete tells the caller whether its reply won; of the four threads one gets
                // true and three get false.
                if (deferred->Complete(reply))
                    ++winners;
            });
        // The threads use deferred by reference, so they must end before the reset. The reset then
        // shows that releasing a completed reply does not call back again.
        for (std::thread& t : threads)
            t.join();
        deferred.reset();
        EXPECT_EQ(1, winners.load());
        EXPECT_EQ(1, recorder.calls.load());
        ASSERT_TRUE(recorder.reply);
        EXPECT_EQ("17", recorder.reply->GetCommandId());
        EXPECT_EQ("s-1", recorder.reply->GetSessionId());
        // Code 0 shows that a thread's reply was handed on, not the 68 of a dropped one.
        EXPECT_EQ(0u, recorder.reply->GetError().GetCcode());
    }
}

TEST(DeferredReply, DroppedReplyCompletesWithOperatorCancel)
{
    Recorder recorder;
    {
        // The block holds the only reference, so leaving it is what completes the reply.
        YDeferredReply::Ptr deferred = YDeferredReply::Create(MakeRequest(), recorder.Bind());
        EXPECT_FALSE(deferred->IsCompleted());
    }
    EXPECT_EQ(1, recorder.calls.load());
    ASSERT_TRUE(recorder.reply);
    EXPECT_EQ(68u, recorder.reply->GetError().GetCcode());
    EXPECT_EQ("agent_tool_system_info", recorder.reply->GetMethod());
}

TEST(DeferredReply, NullReplyBecomesAnEmptyFinalReplyAndLaterCallsDoNothing)
{
    Recorder recorder;
    YDeferredReply::Ptr deferred = YDeferredReply::Create(MakeRequest(), recorder.Bind());
    EXPECT_TRUE(deferred->Complete(Zyn::IO::YCommand::Ptr()));
    // The null reply already counted as the completion, so this error returns false and the
    // recorded reply keeps code 0.
    EXPECT_FALSE(deferred->CompleteWithError(Zyn::Exception::YError()));
    deferred.reset();
    EXPECT_EQ(1, recorder.calls.load());
    ASSERT_TRUE(recorder.reply);
    EXPECT_EQ("reply", recorder.reply->GetCommandType());
    EXPECT_EQ(0u, recorder.reply->GetFlags());
}
