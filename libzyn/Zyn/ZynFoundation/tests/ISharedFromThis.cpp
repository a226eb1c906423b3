/*
 * Checks that an object's self pointer shares ownership with its owner, and that asking for one
 * without an owner raises the translated error. It also checks that progress percentages round
 * down, stop at 100 and hold up near the 64-bit limit.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/YError.h"
#include "Zyn/Util/YProgress.h"
#include "Zyn/ZynFoundation/ISharedFromThis.h"

namespace
{

class Node : public Zyn::Foundation::ISharedFromThis<Node>
{
public:
    int m_value = 0;
};

TEST(SharedFromThis, OwnedObjectHandsOutItsOwningPointer)
{
    boost::shared_ptr<Node> made = boost::make_shared<Node>();
    EXPECT_EQ(made, made->GetThisPtr());
    // The handed-out pointer shares the owner's count.
    boost::shared_ptr<Node> again = made->GetThisPtr();
    EXPECT_EQ(2, made.use_count());

    // Adopted by a shared pointer after plain construction.
    boost::shared_ptr<Node> adopted(new Node);
    // GetThisPtr is const yet returns a pointer to a non-const Node, so it can be called through a
    // const reference.
    const Node& constRef = *adopted;
    EXPECT_EQ(adopted, constRef.GetThisPtr());
}

TEST(SharedFromThis, UnownedObjectRaisesTheTranslatedWeakPointerError)
{
    const auto check = [](const Node& node) {
        try
        {
            node.GetThisPtr();
            ADD_FAILURE() << "GetThisPtr returned for an object no shared pointer owns";
        }
        catch (const Zyn::Exception::YError& e)
        {
            EXPECT_EQ(Zyn::ZYNERR_UNEXPECTED_OS_ERROR, e.GetCcode());
            EXPECT_EQ(510u, e.GetMessageMask());
            EXPECT_EQ(Zyn::YString("GetThisPtr"), e.GetFunction());
        }
    };
    Node onStack;
    check(onStack);

    // A copy belongs to whoever owns the copy, not to the original's owner.
    boost::shared_ptr<Node> owned = boost::make_shared<Node>();
    // The base's copy constructor starts with an empty weak reference, so the copy has no owner
    // even while the original has one.
    Node copy(*owned);
    check(copy);

    // Once the last owner is gone the weak reference no longer locks.
    Node* raw = new Node;
    {
        // The empty deleter lets the count fall to zero without freeing the node, so it can still
        // be asked afterwards and must be deleted by hand.
        boost::shared_ptr<Node> shortLived(raw, [](Node*) {});
    }
    check(*raw);
    delete raw;
}

TEST(Progress, StartsAtZeroAndReportsWholePercentWithoutOverflow)
{
    Zyn::Util::YProgress progress;
    EXPECT_EQ(0u, progress.GetDone());
    EXPECT_EQ(0u, progress.GetTotal());
    EXPECT_EQ(0u, progress.GetPercent());

    // Here 2/3 gives 66, not 67, and 7/5 stops at 100. In the last two rows done times 100 would
    // not fit in 64 bits.
    const struct
    {
        unsigned long long done;
        unsigned long long total;
        unsigned int percent;
    } cases[] = {
        {1, 3, 33},
        {2, 3, 66},
        {5, 5, 100},
        {7, 5, 100},
        {~0ULL / 2, ~0ULL, 49},
        {~0ULL - 1, ~0ULL, 99},
    };
    for (const auto& c : cases)
    {
        progress.SetProgress(c.done, c.total);
        EXPECT_EQ(c.percent, progress.GetPercent()) << c.done << "/" << c.total;
    }
    progress.SetProgress(10, 100);
    progress.AddDone(15);
    EXPECT_EQ(25u, progress.GetDone());
    EXPECT_EQ(25u, progress.GetPercent());
}

} // namespace
