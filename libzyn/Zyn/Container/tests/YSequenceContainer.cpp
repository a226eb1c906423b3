/*
 * Runs the same checks against a list-backed YSequenceContainer and a YVector, so both have to
 * behave alike as deque and as stack. CountNotifications hooks counters to the three signals of a
 * container; the tests then operate on the container and compare contents, counters and raised
 * errors. A last test, on the list variant only, hands the container a mutex owned by the caller
 * and works under that lock.
 */
#include "Zyn/Container/YSequenceContainer.h"
#include "Zyn/Container/YVector.h"
#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace
{

using StringList = Zyn::Container::YSequenceContainer<std::string, std::list<std::string>>;
using StringVector = Zyn::Container::YVector<std::string>;

// Each handler captures its counter by reference, so the counters must outlive the connections.
// The callers declare the container first, then the counters, then keep; destruction runs in
// reverse and drops the connections before the counters.
template <typename Container>
void CountNotifications(Container& container, int& adds, int& removes, int& changes,
                        std::vector<boost::shared_ptr<Zyn::Signal::YConnection>>& keep)
{
    keep.push_back(container.GetAddSignal().Connect([&adds] { ++adds; }));
    keep.push_back(container.GetRemoveSignal().Connect([&removes] { ++removes; }));
    keep.push_back(container.GetChangeSignal().Connect([&changes] { ++changes; }));
}

template <typename Container>
class YSequenceContainerTest : public ::testing::Test
{
};

using SequenceTypes = ::testing::Types<StringList, StringVector>;
TYPED_TEST_SUITE(YSequenceContainerTest, SequenceTypes);

TYPED_TEST(YSequenceContainerTest, PushAndPopAtBothEnds)
{
    TypeParam container;
    int adds = 0, removes = 0, changes = 0;
    std::vector<boost::shared_ptr<Zyn::Signal::YConnection>> keep;
    CountNotifications(container, adds, removes, changes, keep);

    container.PushBack("b");
    container.PushFront("a");
    container.PushBack("c");
    EXPECT_EQ(container.GetAll(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(container.GetFront(), "a");
    EXPECT_EQ(adds, 3);
    EXPECT_EQ(removes, 0);

    // Pops return the removed element, so the value and the shrinking contents can both be
    // checked.
    EXPECT_EQ(container.PopBack(), "c");
    EXPECT_EQ(container.PopFront(), "a");
    EXPECT_EQ(container.GetAll(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(removes, 2);
    // Every push and every pop counts as one change: 3 pushes + 2 pops = 5. GetFront and GetAll
    // add nothing.
    EXPECT_EQ(changes, 5);
}

// Used as a stack, the front is the element pushed first (the outermost).
TYPED_TEST(YSequenceContainerTest, FrontOfStackIsFirstPushed)
{
    TypeParam stack;
    stack.PushBack("outer");
    stack.PushBack("middle");
    stack.PushBack("inner");
    EXPECT_EQ(stack.GetFront(), "outer");
    EXPECT_EQ(stack.PopBack(), "inner");
    EXPECT_EQ(stack.GetFront(), "outer");
}

TYPED_TEST(YSequenceContainerTest, EmptyContainerRaisesNotFound)
{
    struct Case
    {
        const char* function;
        const char* info;
        std::function<void(TypeParam&)> operation;
    };
    // The operations are stored as std::function over TypeParam, which lets one loop body check
    // three different calls with the same expectations.
    const Case cases[] = {
        {"PopBack", "Container is empty", [](TypeParam& c) { c.PopBack(); }},
        {"PopFront", "Container is empty", [](TypeParam& c) { c.PopFront(); }},
        {"GetFront", "", [](TypeParam& c) { c.GetFront(); }},
    };
    for (const Case& c : cases)
    {
        // A fresh container for each case keeps the PushBack at the end of one round from making
        // the next case non-empty.
        TypeParam container;
        int adds = 0, removes = 0, changes = 0;
        std::vector<boost::shared_ptr<Zyn::Signal::YConnection>> keep;
        CountNotifications(container, adds, removes, changes, keep);
        try
        {
            c.operation(container);
            // Reached only when the operation returns normally; without it a missing error would
            // go unnoticed.
            ADD_FAILURE() << c.function << " raised nothing";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_NOT_FOUND) << c.function;
            EXPECT_EQ(e.GetType(), Zyn::Exception::EXCEPTION_TYPE_CCODE);
            EXPECT_EQ(e.GetMessageMask(), 15u);
            EXPECT_EQ(e.GetFunction(), c.function);
            // The expected file is the same for both container types, so YVector too must raise
            // its error under the name of the shared sequence code.
            EXPECT_EQ(e.GetFile(), "libzyn/Zyn/Container/YSequenceContainer");
            EXPECT_EQ(e.GetInfo(), c.info) << c.function;
        }
        EXPECT_EQ(changes, 0);
        // The lock was given up with the error.
        std::thread other([&] { container.PushBack("x"); });
        // The push runs on another thread because the pool test below shows that the owning thread
        // can re-enter the lock; a push from here would succeed even with the lock still held. A
        // leaked lock would make this join hang.
        other.join();
        EXPECT_EQ(container.GetSize(), 1u);
    }
}

TEST(YSequenceContainerSharedMutexTest, PoolMovesAtomicallyUnderOwnerLock)
{
    Zyn::Thread::YMutex instanceMutex;
    StringList freeList(instanceMutex);
    freeList.Initialize();
    freeList.PushBack("connection");
    {
        // The container was given this very mutex, so PopBack, GetSize and PushFront lock it again
        // while the thread already holds it. Other threads cannot see the moment when the list is
        // empty.
        auto lock = instanceMutex.Lock();
        const std::string taken = freeList.PopBack();
        EXPECT_EQ(freeList.GetSize(), 0u);
        freeList.PushFront(taken);
    }
    EXPECT_EQ(freeList.GetFront(), "connection");
}

} // namespace
