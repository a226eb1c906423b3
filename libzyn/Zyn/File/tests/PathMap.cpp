/*
 * Walks the process-wide path map from empty to filled and checks what lookups and macro expansion
 * give at each stage. An id with no path of its own is answered with the path of id 3, and macros
 * read the same map once Initialize has run.
 */
#include "Zyn/File/PathMap.h"

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Util/YMacroManager.h"
#include "ZynTest/ExpectYError.h"

namespace
{

using Zyn::YString;
using Zyn::File::YPath;

// The map lives for the whole process, so the cases run in one order.
TEST(PathMapTest, IdsFallBackToTheRootAndFeedTheMacros)
{
    for (unsigned int id : {3u, 7u})
    {
        // Looking up 7 falls back to 3, so the message names 3 for both ids.
        const auto error = ZynTest::ExpectYError([&] { Zyn::File::GetPathMap(id); });
        EXPECT_EQ(error.code, Zyn::ZYNERR_NOT_FOUND);
        EXPECT_EQ(error.info, "No path map for path id 3");
    }
    Zyn::File::Initialize();
    EXPECT_TRUE(ZynTest::ExpectYError([] { Zyn::Util::ExpandMacros("$lc_root$/x"); }).raised);

    Zyn::File::SetPathMap(3, YPath(YString("/opt/app/")));
    EXPECT_EQ(Zyn::File::GetPathMap(10).AsUnixPath(), "/opt/app");
    EXPECT_FALSE(Zyn::File::IsPathMapSet(10));
    EXPECT_TRUE(Zyn::File::IsPathMapSet(3));

    Zyn::File::SetPathMap(9, YPath(YString("/var/lib/db")));
    Zyn::File::Initialize();
    EXPECT_EQ(Zyn::Util::ExpandMacros("$lc_database$/x.db"), "/var/lib/db/x.db");
    EXPECT_EQ(Zyn::Util::ExpandMacros("$lc_root$ $lc_user_home$"), "/opt/app /opt/app");
    // No further Initialize is needed: setting a path afterwards reaches the macro at once.
    Zyn::File::SetPathMap(9, YPath(YString("/srv/db")));
    EXPECT_EQ(Zyn::Util::ExpandMacros("$lc_database$"), "/srv/db");
    EXPECT_EQ(Zyn::File::GetPathMap(9).AsUnixPath(), "/srv/db");
}

} // namespace
