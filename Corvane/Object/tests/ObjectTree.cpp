// The starting classes of the object tree: the factory's numbering, the root
// container, and the container operations the jobs use.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>

#include "Corvane/Core/YJobBackupBase.h"
#include "Corvane/Core/YObjectLockManager.h"
#include "Corvane/Core/tests/JobTestSupport.h"
#include "Corvane/Object/YRootContainer.h"
#include "ZynTest/ExpectYError.h"

namespace
{
using namespace JobTest;

// The expected ids are absolute, so this holds only while nothing earlier in the process has made
// an object. Both factories draw on one count: the first root takes o0, the second o1. gtest runs
// a suite's tests in order of definition, so a test placed above this one that makes objects would
// shift the numbers.
TEST(ObjectTree, FactoryNumbersObjectsAcrossFactoriesAndMakesTheRoot)
{
    YClassFactory first;
    YClassFactory second;
    const boost::shared_ptr<YRootContainer> a = first.InstantiateRootContainer();
    const boost::shared_ptr<YRootContainer> b = second.InstantiateRootContainer();
    EXPECT_EQ(std::string(a->GetObjectId()), "o0");
    EXPECT_EQ(std::string(b->GetObjectId()), "o1");
    EXPECT_EQ(a->GetClassId(), 384u);
    EXPECT_EQ(a->GetSubClassId(), 0u);
    EXPECT_EQ(a->GetRestoreOrder(), 15000u);
    EXPECT_EQ(a->GetObjectInfoFlags(), 0u);
    EXPECT_EQ(a->GetParentObject(), nullptr);
    EXPECT_TRUE(a->IsVisibleToUser());
    EXPECT_EQ(std::string(a->GetName()), "");
    EXPECT_EQ(std::string(a->GetDisplayName()), "");
    EXPECT_TRUE(a->GetPath().IsEmpty());
    // Same layout as for a child: job id, object id, display name, then the name in brackets. With
    // no owning job and empty names, <NULL> and ROOT fill the gaps.
    EXPECT_EQ(std::string(a->GetLogDisplayName()), "<NULL>: o0: ROOT ()");
    EXPECT_EQ(std::string(a->GetLogPrefix()), "<NoOwningJob>: o0");
    // The agent's own kinds below the root: file systems, then OS filters.
    const boost::shared_ptr<YObjectInfo> files = first.FindObjectInfo(1814, 7);
    // ASSERT ends the test here on a failed lookup, since the lines below dereference the pointer.
    ASSERT_TRUE(files);
    EXPECT_EQ(std::string(files->m_className), "YFsContainer");
    EXPECT_EQ(std::string(files->m_name), "File Systems");
    EXPECT_EQ(files->m_flags, 2u);
    EXPECT_TRUE(files->m_recoverableErrors);
    const boost::shared_ptr<YObjectInfo> filters = first.FindObjectInfo(1815, 33);
    ASSERT_TRUE(filters);
    EXPECT_EQ(std::string(filters->m_className), "YOsFilterObject");
    EXPECT_EQ(std::string(filters->m_name), "Os Filters");
    EXPECT_EQ(filters->m_flags, 8u);
    EXPECT_FALSE(filters->m_recoverableErrors);
    EXPECT_EQ(first.GetRootInfo()->m_childInfos.size(), 2u);
    // Compares pointers: the lookup hands out the very info held in the root's list, not an equal
    // copy.
    EXPECT_EQ(first.GetRootInfo()->m_childInfos[0], files);
    // 289 is 256 + 33, so a subclass id cut to eight bits would become 33 and wrongly find the
    // filters.
    EXPECT_FALSE(first.FindObjectInfo(1815, 289));
    // The root's own ids match nothing, although the root object carries them.
    EXPECT_FALSE(first.FindObjectInfo(384, 0));
    // An info the factory cannot build uses no number.
    boost::shared_ptr<YObjectInfo> unknown = boost::make_shared<YObjectInfo>();
    const ZynTest::CaughtError error =
        ZynTest::ExpectYError([&] { first.InstantiateObject(nullptr, unknown, "x", ""); });
    EXPECT_EQ(error.code, 212u);
    EXPECT_EQ(error.function, "InstantiateObject_Internal");
    // The two roots above took o0 and o1; had the failed call used up a number, this would be o3.
    EXPECT_EQ(std::string(first.InstantiateRootContainer()->GetObjectId()), "o2");
}

TEST(ObjectTree, ContainerFindsSortsAndEnumerates)
{
    Kind late = MakeKind("Late", 1815, 60);
    // 20000 and 100 lie on either side of the order that the other two kinds keep from MakeKind,
    // so sorting must move both Late and Early from where they are stored.
    late.restoreOrder = 20000;
    Kind early = MakeKind("Early", 1815, 61);
    early.restoreOrder = 100;
    YTestClassFactory factory(
        {late, MakeKind("Hidden", 1815, 62, INVISIBLE), early, MakeKind("", 1815, 63)});
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c", YJobBase::SNAP_MODE_FULL);
    job.SetupRootContainer();
    const boost::shared_ptr<YRootContainer> root = job.GetRootContainer();
    // An empty path selects every kind, so four children exist from here on, the invisible one
    // included.
    root->SetSelection(Backup::YJobPath());
    std::string order;
    for (const auto& child : root->Iterate(false))
        order += std::string(child->GetName()) + ",";
    // Sorted by restore order; equal orders keep the order of storing.
    EXPECT_EQ(order, "Early,Hidden,,Late,");
    const boost::shared_ptr<YObjectInfo> anyName = factory.GetRootInfo()->m_childInfos[3];
    const boost::shared_ptr<YObject> named =
        root->FindOrInstantiateChildObjectFromInfo(anyName, "n", "N");
    // The lookup goes by info and name, so an empty display name neither makes a second child nor
    // replaces "N". The count below is the four selected children plus this one.
    EXPECT_EQ(root->FindOrInstantiateChildObjectFromInfo(anyName, "n", ""), named);
    EXPECT_EQ(root->GetChildrenCount(), 5u);
    EXPECT_EQ(std::string(named->GetDisplayName()), "N");
    EXPECT_EQ(std::string(named->GetLogDisplayName()),
              job.GetJobId() + ": " + named->GetObjectId() + ": N (n)");
    // The display name is never compared; the name is, byte for byte.
    EXPECT_EQ(root->FindObject(Backup::YJobPath::Component("n", "other", 1815, 63)), named);
    EXPECT_FALSE(root->FindObject(Backup::YJobPath::Component("N", "", 1815, 63)));
    // A limit of 0 still gives the first visible child.
    const auto page = root->Enumerate(Backup::YJobPath(), 0, 0);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(std::string(page[0].m_name), "Early");
    // Walk: the named child and its children (none).
    const auto walked = root->Walk(PathOf({{"n", 1815, 63}}));
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0], named);
    // A component that matches no child gives an empty result, not an error.
    EXPECT_TRUE(root->Walk(PathOf({{"x", 1815, 63}})).empty());
    EXPECT_EQ(root->Walk(Backup::YJobPath()).size(), 5u);
}

TEST(ObjectTree, WarningsAreRecordedWithThePathAndDrainedOnce)
{
    YTestClassFactory factory({MakeKind("Alpha", 1815, 40)});
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c", YJobBase::SNAP_MODE_FULL);
    job.SetupRootContainer();
    job.SetSelection(PathOf({{"Alpha", 1815, 40}}));
    const boost::shared_ptr<YObject> alpha = job.GetRootContainer()->Iterate(false)[0];
    alpha->AddWarning(YWarning::DATABASE_MOVED, {"/new"});
    // This code takes no parameters, so passing one raises 58 and records nothing. The valid call
    // below is therefore the second warning, not the third.
    EXPECT_EQ(
        ZynTest::CatchYError([&] { alpha->AddWarning(YWarning::DATABASE_CORRUPT, {"x"}); }).code,
        58u);
    alpha->AddWarning(YWarning::DATABASE_CORRUPT, {});
    const std::vector<YWarning> warnings = alpha->GetAndClearBackupWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(std::string(warnings[0].AsString()),
              "Warning for Alpha : The agent database was moved to: /new");
    EXPECT_EQ(warnings[1].GetCode(), YWarning::DATABASE_CORRUPT);
    // Asked after the drain above, the restore side has nothing to hand out: neither warning is
    // reported twice.
    EXPECT_TRUE(alpha->GetAndClearRestoreWarnings().empty());
}
} // namespace
