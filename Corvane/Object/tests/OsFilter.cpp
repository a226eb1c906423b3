// The OS filter object: exclusions from the filter section of the system
// profile and of kvfilter.ini, both written by Python's configparser.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "Corvane/Object/tests/LeafObjectSupport.h"
#include "Zyn/Match/GlobDescriptor.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Profile/SharedProfiles.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/Privileges.h"
#include "ZynTest/RunProgram.h"

namespace
{
using namespace JobTest;
using namespace LeafTest;

// Writes an ini file with configparser: sections given as a JSON object of
// objects, in order.
void WriteIni(const std::string& path, const std::string& sectionsJson)
{
    // Setting optionxform to str keeps the case of the option names, which configparser would
    // otherwise lower, and without interpolation the values are written just as given. Mode 'w'
    // replaces a file that is already there.
    ZynTest::RunPython("import configparser,json,sys\n"
                       "c=configparser.ConfigParser(interpolation=None)\n"
                       "c.optionxform=str\n"
                       "c.read_dict(json.loads(sys.argv[2]))\n"
                       "with open(sys.argv[1],'w') as f:\n"
                       "    c.write(f)\n",
                       "", {path, sectionsJson});
}

// Points the configuration directory (path id 6) at a directory of the
// test's own for its lifetime; the agent's other directories stay. The
// directory is made under /tmp with mode 0755, so that an ordinary user
// reaches the files in it.
class ConfigDirectory
{
public:
    // The previous directory is saved in the initializer list, before the body changes the map. If
    // mkdtemp fails, the constructor throws with the map still untouched, which matters because
    // the destructor does not run then.
    ConfigDirectory()
        : m_previous(Zyn::File::GetPathMap(6))
    {
        // mkdtemp writes the final name over the six X characters, so it needs a writable buffer
        // rather than a literal.
        std::string pattern = "/tmp/corvane-osfilter-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
        Zyn::File::SetPathMap(6, Zyn::File::YPath(Zyn::YString(m_path)));
    }
    // The map is restored first, so a profile opened after the clearing resolves path id 6 to the
    // previous directory again. The two files must go before rmdir, which removes only an empty
    // directory; a test that writes a third file would leave the directory behind.
    ~ConfigDirectory()
    {
        Zyn::File::SetPathMap(6, m_previous);
        Zyn::Profile::ClearShared();
        ::unlink(File("config.ini").c_str());
        ::unlink(File("kvfilter.ini").c_str());
        ::rmdir(m_path.c_str());
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    Zyn::File::YPath m_previous;
};

boost::shared_ptr<YOsFilterObject> MakeFilterObject(YJobBase& job)
{
    return ObjectOf<YOsFilterObject>(job, "Os Filters", kOsFiltersClass, kOsFiltersSubClass);
}

// Feeds the object's descriptors, in their order, to a fresh selection manager, so no rule from
// elsewhere affects the answer. The tests below expect 3 for a path that an exclusion covers and 0
// for one that no descriptor matches.
unsigned int SelectionOf(const boost::shared_ptr<YOsFilterObject>& object, const std::string& path)
{
    const auto descriptors = object->GetHandledDescriptors();
    Backup::File::YSelectionManager manager;
    for (const auto& descriptor : descriptors)
        manager.Add(descriptor);
    return manager.GetPathSelectionType(Zyn::File::YPath(Zyn::YString(path)));
}

TEST(OsFilter, WithoutTheSectionTheObjectExistsWithoutExclusions)
{
    ConfigDirectory config;
    WriteIni(config.File("config.ini"),
             R"({"configuration": {"x": "1"}, "Mac Corvane.Other": {"a": "/srv/*"}})");
    WriteIni(config.File("kvfilter.ini"), R"({"Mac Corvane.File Systems": {"a": "/srv/*"}})");
    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    const boost::shared_ptr<YOsFilterObject> object = MakeFilterObject(job);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->GetHandledDescriptors().empty());
    EXPECT_FALSE(object->IsVisibleToUser());
    EXPECT_EQ(std::string(object->GetProfileSectionName()), "Mac Corvane.Os Filters");
    // Not listed for the user.
    for (const Backup::YJobPath::Component& component :
         job.GetRootContainer()->Enumerate(Backup::YJobPath(), 0, 100))
        EXPECT_NE(component.m_name, "Os Filters");
}

TEST(OsFilter, EntriesOfBothFilesBecomeExclusionsInFileOrder)
{
    ConfigDirectory config;
    WriteIni(config.File("config.ini"),
             R"({"Mac Corvane.Os Filters": {"temp": "$pathTemp$/*.tmp", "db": "$pathDatabase$",
                 "other": "/srv/$other$/x", "plain": "core"},
                 "Mac Corvane.Other": {"z": "/nope/*"}})");
    // The section name is in lower case here, yet its two entries are expected below: the lookup
    // must ignore case.
    WriteIni(config.File("kvfilter.ini"),
             R"({"first": {"q": "/q/*"},
                 "mac corvane.os filters": {"again": "$pathTemp$/*.tmp", "logs": "$pathLog$/*.gz"}})");
    // Cleared after both files are written, so that the object does not work from a profile loaded
    // earlier.
    Zyn::Profile::ClearShared();
    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobListing job(factory, locks, "c1");
    const boost::shared_ptr<YOsFilterObject> object = MakeFilterObject(job);
    ASSERT_TRUE(object);

    // The expected directories come from the path map, ids 5, 9 and 7, so the test holds wherever
    // the agent's directories lie.
    const std::string temp = Zyn::File::GetPathMap(5).AsUnixPath();
    const std::string database = Zyn::File::GetPathMap(9).AsUnixPath();
    const std::string log = Zyn::File::GetPathMap(7).AsUnixPath();
    // An expanded value is split at its last slash, even when it names a directory: "/a/db" would
    // give directory "/a" and pattern "db".
    const std::string databaseParent = database.substr(0, database.rfind('/'));
    const std::string databaseName = database.substr(database.rfind('/') + 1);
    const auto exclusion = [](const std::string& directory, const std::string& pattern) {
        return Backup::File::YSelectionPathDescriptor(
            Zyn::File::YPath(Zyn::YString(directory)),
            Zyn::Match::GlobDescriptor(Zyn::YString(pattern), true),
            Backup::File::YSelectionDescriptor::RECURSION_DIRECTORY,
            Backup::File::YSelectionDescriptor::SELECTION_EXCLUDE, true);
    };
    // The four entries of config.ini come before the two of kvfilter.ini, and the repeated temp
    // entry is kept twice. An unknown placeholder such as $other$ stays as text, and "core",
    // having no slash, gets an empty directory.
    EXPECT_EQ(DescriptorLines(object->GetHandledDescriptors()),
              DescriptorLines({exclusion(temp, "*.tmp"), exclusion(databaseParent, databaseName),
                               exclusion("/srv/$other$", "x"), exclusion("", "core"),
                               exclusion(temp, "*.tmp"), exclusion(log, "*.gz")}));

    // The rules as the selections apply them.
    EXPECT_EQ(SelectionOf(object, temp + "/a.tmp"), 3u);
    // Patterns are case-sensitive.
    EXPECT_EQ(SelectionOf(object, temp + "/a.TMP"), 0u);
    EXPECT_EQ(SelectionOf(object, temp + "/a.txt"), 0u);
    // The pattern covers only direct children of its directory, not files further down.
    EXPECT_EQ(SelectionOf(object, temp + "/sub/a.tmp"), 0u);
    EXPECT_EQ(SelectionOf(object, database), 3u);
    // Excluding a directory also excludes what lies beneath it.
    EXPECT_EQ(SelectionOf(object, database + "/c1 - x.db"), 3u);
    EXPECT_EQ(SelectionOf(object, "/nope/a"), 0u);
    EXPECT_EQ(SelectionOf(object, "/q/a"), 0u);

    // The file-systems object of a listing takes them over.
    const boost::shared_ptr<YFsContainer> fileSystems = FileSystemsOf(job);
    // The selection is set and the listing begun before the combined selections are read.
    fileSystems->SetSelection(Backup::YJobPath());
    fileSystems->ListingBegin();
    const Backup::File::YSelectionManager& all = fileSystems->GetAllSchedulesSelections();
    EXPECT_EQ(all.GetPathSelectionType(Zyn::File::YPath(Zyn::YString(log + "/old.gz"))), 3u);
    // This is 2 and not 0 as with the filter object alone, because the container's own selection
    // counts here too.
    EXPECT_EQ(all.GetPathSelectionType(Zyn::File::YPath(Zyn::YString(log + "/new.txt"))), 2u);
}

TEST(OsFilter, AnUnreadableFilterFileTimesOutAfterTenSecondsForAnOrdinaryUser)
{
    ConfigDirectory config;
    WriteIni(config.File("config.ini"), R"({"Mac Corvane.Os Filters": {"a": "/srv/*.tmp"}})");
    WriteIni(config.File("kvfilter.ini"), R"({"Mac Corvane.Os Filters": {"b": "/srv/*.bak"}})");
    // Mode 0600 shuts out everyone but the owner, while config.ini stays readable, so only
    // kvfilter.ini can cause the failure.
    ASSERT_EQ(::chmod(config.File("kvfilter.ini").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(config.File("config.ini").c_str(), 0644), 0);
    Zyn::Profile::ClearShared();
    // The system profile is opened and the root container set up before the user changes, leaving
    // just the making of the object to be timed.
    Zyn::Profile::OpenSystem();
    YLeafClassFactory factory;
    YObjectLockManager locks;
    YJobBackup job(factory, locks, "c1", YJobBase::SNAP_MODE_FULL);
    job.SetupRootContainer();

    ZynTest::CaughtError error;
    std::chrono::steady_clock::duration took{};
    ZynTest::AsNobody([&] {
        const auto start = std::chrono::steady_clock::now();
        // The error is caught inside the timed block, so the duration is recorded even though
        // making the object throws.
        error = ZynTest::CatchYError([&] { MakeFilterObject(job); });
        took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_EQ(error.code, 103u) << error.summary;
    EXPECT_EQ(error.info, "Timed out opening profile " + config.File("kvfilter.ini"));
    // The lower bound shows that the open waits its full ten seconds; the upper one leaves room
    // for a slow machine but fails if the wait happens twice.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(20));
    // The object was not made.
    EXPECT_EQ(job.GetRootContainer()->GetChildrenCount(), 0u);

    // Root reads it.
    const boost::shared_ptr<YOsFilterObject> object = MakeFilterObject(job);
    // The same job can make the object after the failed attempt, with one exclusion from each
    // file.
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetHandledDescriptors().size(), 2u);
}
} // namespace
