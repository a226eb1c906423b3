// A process committing groups is killed with SIGKILL: the file it leaves is
// sound, holds every commit it reported and never a group without its
// commit row.

#include <string>

#include <gtest/gtest.h>

#include "DatabaseTestSupport.h"
#include "ZynTest/BackgroundProgram.h"

namespace
{
using DatabaseTest::IntegrityCheck;

class DatabaseCrashTest : public DatabaseTest::DatabaseFixture
{
};

TEST_F(DatabaseCrashTest, AKilledCommitterLeavesEveryReportedCommitAndNoOrphanGroup)
{
    const std::string name = NewName("crash");
    unsigned int reported = 0;
    {
        ZynTest::BackgroundProgram child(
            {std::string(ZYN_TEST_HELPER_DIR) + "/corvane_Database_helper_CommitLoop", m_dir.Path(),
             name});
        while (reported < 25)
        {
            const std::string line = child.ReadLine();
            ASSERT_EQ(0u, line.find("committed ")) << line;
            reported = static_cast<unsigned int>(std::stoul(line.substr(10)));
        }
    } // SIGKILL, in the middle of a later commit more often than not.

    const std::string file = FileOf(name);
    EXPECT_EQ("ok", IntegrityCheck(file));
    const std::string verdict = ZynTest::RunPython(
        "import sqlite3,sys\n"
        "c=sqlite3.connect(sys.argv[1])\n"
        "reported=int(sys.argv[2])\n"
        "last=int(c.execute('SELECT commitId FROM commit_info').fetchone()[0][-12:])\n"
        "groups={}\n"
        "for (p,) in c.execute('SELECT path FROM file_info'):\n"
        "  g=int(p.split('/')[1][1:]); groups[g]=groups.get(g,0)+1\n"
        "assert last>=reported, (last,reported)\n"
        "assert all(groups.get(g)==50 for g in range(1,last+1)), 'missing rows'\n"
        "assert max(groups)==last, ('orphan group',max(groups),last)\n"
        "print('ok',end='')\n",
        std::string(), {file, std::to_string(reported)});
    EXPECT_EQ("ok", verdict);
}

} // namespace
