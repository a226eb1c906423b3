// The class factory and the object infos: process-wide object numbers,
// refused kinds, the info tree's lookups and its comparison with job-path
// components.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "Corvane/Object/tests/ObjectTestSupport.h"
#include "Zyn/String/YStream.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RecordingLogger.h"

namespace
{
using namespace ObjectTest;

unsigned int NumberOf(const Zyn::YString& id)
{
    return static_cast<unsigned int>(std::stoul(std::string(id).substr(1)));
}

// Runs first in the process: the first object is o0, and the numbers go
// on across factories, jobs and kinds without a gap; a refused kind uses
// no number.
TEST(ClassFactory, ObjectNumbersCountAcrossFactoriesAndJobs)
{
    ZynTest::ScopedRecordingLogger logger({510});
    YClassFactory plain;
    const boost::shared_ptr<YRootContainer> root = plain.InstantiateRootContainer();
    EXPECT_EQ(std::string(root->GetObjectId()), "o0");
    std::vector<unsigned int> numbers;
    for (int round = 0; round < 2; ++round)
    {
        ProbeJob job(BACKUP, "numbers" + std::to_string(round));
        numbers.push_back(NumberOf(job.job->GetRootContainer()->GetObjectId()));
        numbers.push_back(NumberOf(job.Object("Files")->GetObjectId()));
        numbers.push_back(NumberOf(job.Object("Filters")->GetObjectId()));
        // Refused kinds in between.
        for (const char* className : {"", "Nope", "YFsContainerX"})
        {
            boost::shared_ptr<YObjectInfo> info = boost::make_shared<YObjectInfo>();
            info->m_className = className;
            const ZynTest::CaughtError error = ZynTest::ExpectYError(
                [&] { job.factory.InstantiateObject(nullptr, info, "x", ""); });
            EXPECT_EQ(error.code, 212u);
            EXPECT_EQ(error.function, "InstantiateObject_Internal");
            EXPECT_EQ(error.file, "Corvane/Factory/YClassFactoryBase");
            EXPECT_EQ(error.mask, 510u);
        }
    }
    numbers.push_back(NumberOf(plain.InstantiateRootContainer()->GetObjectId()));
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], i + 1) << i;
    EXPECT_EQ(logger->LinesContaining("Unknown legacy table entry ").size(), 6u);
}

// The info tree's lookups, first match in registration order, depth first;
// the info searched from is never compared itself.
TEST(ClassFactory, FindObjectInfoTable)
{
    YProbeFactory factory;
    boost::shared_ptr<YObjectInfo> nested = boost::make_shared<YObjectInfo>();
    nested->m_className = "Nested";
    nested->m_classId = 1538;
    nested->m_subClassId = 0;
    factory.GetRootInfo()->m_childInfos[0]->m_childInfos.push_back(nested);
    struct Case
    {
        unsigned int classId;
        unsigned short subClassId;
        std::string found; // the found info's name; "-" for none
    };
    const std::vector<Case> cases = {
        {1820, 7, "Files"}, {1815, 33, "Filters"}, {1815, 289, "-"},
        {384, 0, "-"},      {1538, 0, ""},         {1815, 0, "-"},
    };
    for (const Case& c : cases)
    {
        const boost::shared_ptr<YObjectInfo> info = factory.FindObjectInfo(c.classId, c.subClassId);
        EXPECT_EQ(info ? std::string(info->m_name) : std::string("-"), c.found)
            << c.classId << "," << c.subClassId;
    }
    EXPECT_EQ(factory.GetRootInfo()->FindObjectInfo("Nested"), nested);
    EXPECT_FALSE(factory.GetRootInfo()->FindObjectInfo("YRootContainer"));
    EXPECT_EQ(factory.GetRootInfo()->FindObjectInfo("Probe"),
              factory.GetRootInfo()->m_childInfos[0]);
}

// An info equals a component of its class id, subclass id and exact name,
// whatever the display name.
TEST(ClassFactory, InfoComparesWithComponents)
{
    const boost::shared_ptr<YObjectInfo> filters = YProbeFactory().GetRootInfo()->m_childInfos[1];
    struct Case
    {
        Backup::YJobPath::Component component;
        bool equal;
    };
    const std::vector<Case> cases = {
        {Backup::YJobPath::Component("Filters", "", 1815, 33), true},
        {Backup::YJobPath::Component("Filters", "Shown otherwise", 1815, 33), true},
        {Backup::YJobPath::Component("filters", "", 1815, 33), false},
        {Backup::YJobPath::Component("Filters", "", 1815, 289), false},
        {Backup::YJobPath::Component("Filters", "", 1814, 33), false},
        {Backup::YJobPath::Component("", "", 1815, 33), false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(*filters == c.component, c.equal) << std::string(c.component.m_name);
        EXPECT_EQ(*filters != c.component, !c.equal);
    }
    // A copy shares the child infos; Reset restores every default.
    YObjectInfo copy(*YProbeFactory().GetRootInfo());
    EXPECT_EQ(copy.m_childInfos.size(), 2u);
    copy.Reset();
    EXPECT_TRUE(copy.m_childInfos.empty());
    EXPECT_EQ(copy.m_classId, 1815u);
    EXPECT_EQ(copy.m_restoreOrder, 15000u);
    EXPECT_TRUE(copy.m_className.empty());
    Zyn::YStream text;
    text << filters;
    EXPECT_EQ(std::string(text).rfind("Object entry: Filters\n   Flags: 8\n   Sub class id: 33", 0),
              0u);
}
} // namespace
