// The built setup package: what the single file carries, the lines of the
// bundle's install.ini, and damaged packages that must change nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "PackageTest.h"
#include "Pellick/Unix/Linux/YPellick.h"
#include "Zyn/File/PathMap.h"
#include "ZynTest/OverlayMachine.h"
#include "ZynTest/TempDir.h"

namespace
{
using namespace PackageTest;

// Gives the mode as tar prints it: a type letter, then nine permission letters tested from bit
// 0400 down to 0001, so a directory of mode 0755 becomes "drwxr-xr-x". Setuid, setgid and sticky
// bits are not rendered, although tar marks them with s or t.
std::string ModeText(mode_t mode)
{
    std::string text = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

// "mode owner name" for every entry below the bundle, its own directory
// included, as tar -tv shows them (directories end in "/").
void Walk(const std::string& root, const std::string& relative, std::set<std::string>& entries)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    // lstat describes a symbolic link itself, so the walk never follows one out of the bundle.
    struct stat status;
    ASSERT_EQ(0, ::lstat(path.c_str(), &status)) << path;
    const std::string name = kBundleName + (relative.empty() ? "" : "/" + relative);
    // The owner is written as root/root whatever the files on disk have: the archive must record
    // root even when an ordinary user built the bundle.
    entries.insert(ModeText(status.st_mode) + " root/root " + name +
                   (S_ISDIR(status.st_mode) ? "/" : ""));
    if (!S_ISDIR(status.st_mode))
        return;
    DIR* directory = ::opendir(path.c_str());
    ASSERT_NE(nullptr, directory);
    // The names are gathered and the directory closed before descending, so only one directory
    // stream is open at a time however deep the tree is.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(directory);
    for (const std::string& child : names)
        Walk(root, relative.empty() ? child : relative + "/" + child, entries);
}

// The rule lines of each section of an install.ini, in order.
std::map<std::string, std::vector<std::string>> Sections(const std::string& text)
{
    // A section enters the map with its first rule line, so a header with no rules below it leaves
    // no entry.
    std::map<std::string, std::vector<std::string>> sections;
    std::string current;
    for (const std::string& line : ZynTest::Lines(text))
    {
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[')
            current = line.substr(1, line.find(']') - 1);
        else
            sections[current].push_back(line);
    }
    return sections;
}

TEST(SetupPackage, PackageListsExactlyTheBundle)
{
    // The archive cut from the single file by its trailer is bundle.tar.gz.
    const std::string single = ReadFile(kSingle);
    // The trailer is the last 32 bytes: 16 of magic, then the archive's offset and length, eight
    // bytes each with the lowest first.
    const Trailer trailer = ReadTrailer(single);
    ASSERT_TRUE(trailer.found);
    // The archive must end exactly where the trailer begins, with no bytes between them.
    ASSERT_EQ(trailer.offset + trailer.length + 32, single.size());
    ZynTest::TempDir scratch;
    WriteFile(scratch / "cut.tar.gz", single.substr(trailer.offset, trailer.length));
    EXPECT_EQ(0, ZynTest::RunProgram({"cmp", scratch / "cut.tar.gz", kArchive}).exitStatus);

    // It lists exactly the bundle: names, modes, owner root.
    const ZynTest::ProgramResult listing = ZynTest::RunProgram({"tar", "-tvzf", kArchive});
    ASSERT_EQ(0, listing.exitStatus);
    std::set<std::string> listed;
    for (const std::string& line : ZynTest::Lines(listing.output))
    {
        // The first five columns contain no spaces, but the name does ("Tarvik Backup
        // Agent.app/..."), so the rest of the line is taken whole once the blanks before it are
        // skipped.
        std::istringstream fields(line);
        std::string mode, owner, size, date, time;
        fields >> mode >> owner >> size >> date >> time;
        std::string name;
        std::getline(fields >> std::ws, name);
        listed.insert(mode + " " + owner + " " + name);
    }
    std::set<std::string> expected;
    Walk(kBundle, "", expected);
    EXPECT_EQ(expected, listed);

    // Info.plist is a property list.
    EXPECT_EQ("Tarvik Backup Agent 300021\n",
              ZynTest::RunPython("import plistlib, sys\n"
                                 "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                 "print(d['CFBundleName'], d['CFBundleVersion'])\n",
                                 "", {kBundle + "/Contents/Info.plist"}));

    // Every file has one copy line in [install] and one delete line in
    // [remove]; only rule types that undo what they did appear.
    const std::string iniPath = kBundle + "/Contents/Resources/ConfigTemplates/install.ini";
    const auto sections = Sections(ReadFile(iniPath));
    // A section counted here has at least one rule; the sections.at() calls further down would
    // throw without both.
    ASSERT_EQ(1u, sections.count("install"));
    ASSERT_EQ(1u, sections.count("remove"));
    // Keyed by the whole rule line, so a repeated line gives a count of 2 and fails the test just
    // as a missing one does.
    std::map<std::string, int> copies, deletes;
    for (const auto& section : sections)
        for (const std::string& rule : section.second)
        {
            const std::string type = rule.substr(0, rule.find('='));
            EXPECT_TRUE(type == "file" || type == "directory" || type == "service" ||
                        type == "profile")
                << rule;
            EXPECT_EQ(std::string::npos, rule.find("forcedelete")) << rule;
            EXPECT_EQ(std::string::npos, rule.find("=move,")) << rule;
            if (rule.rfind("file=copy,", 0) == 0 && section.first == "install")
                ++copies[rule];
            if (rule.rfind("file=delete,", 0) == 0 && section.first == "remove")
                ++deletes[rule];
        }
    size_t files = 0;
    for (const std::string& entry : expected)
    {
        // Only regular files need a copy and a delete line; directories and links are passed over.
        if (entry[0] != '-')
            continue;
        ++files;
        // For "-rw-r--r-- root/root Tarvik Backup Agent.app/Contents/Info.plist" this gives
        // "Contents/Info.plist", split into folder "Contents" and name "Info.plist". The split
        // relies on each file lying in some folder below the bundle's root.
        const std::string relative = entry.substr(entry.find(kBundleName) + kBundleName.size() + 1);
        const std::string folder = relative.substr(0, relative.rfind('/'));
        const std::string name = relative.substr(relative.rfind('/') + 1);
        EXPECT_EQ(1, copies["file=copy," + name + ",$pathAppRoot$/" + folder +
                            ",$pathTargetAppRoot$/" + folder])
            << relative;
        EXPECT_EQ(1, deletes["file=delete," + name + ",$pathTargetAppRoot$/" + folder]) << relative;
    }
    // The loop has looked up every file's rule, so a larger map here means a rule that names no
    // file of the bundle.
    EXPECT_EQ(files, copies.size());
    EXPECT_EQ(files, deletes.size());

    // Both sections load in the installer, every line a rule.
    for (const auto mode : {Zyn::Install::MODE_INSTALL, Zyn::Install::MODE_REMOVE})
    {
        // Each mode gets its own installer, so the rules loaded for one cannot add to the count of
        // the other.
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(kBundle)));
        Pellick::YPellick installer;
        installer.LoadConfig(Zyn::File::YPath(Zyn::YString(iniPath)));
        installer.LoadInstallerRules(mode);
        // A line that the installer did not turn into a rule would make its count differ from the
        // lines read by Sections.
        EXPECT_EQ(sections.at(mode == Zyn::Install::MODE_INSTALL ? "install" : "remove").size(),
                  installer.GetRuleProcessor().GetRuleCount());
    }

    // The single file needs no library of the project.
    const ZynTest::ProgramResult dynamic = ZynTest::RunProgram({"readelf", "-d", kSingle});
    ASSERT_EQ(0, dynamic.exitStatus);
    for (const char* library :
         {"libZyn", "libOstrel", "libPellick", "libGui", "libCorvane", "libzovIzizod"})
        EXPECT_EQ(std::string::npos, dynamic.output.find(library)) << dynamic.output;
}

TEST(SetupPackage, DamagedPackageChangesNothing)
{
    const std::string single = ReadFile(kSingle);
    const Trailer trailer = ReadTrailer(single);
    ASSERT_TRUE(trailer.found);
    ZynTest::TempDir packages;
    ASSERT_EQ(0, ::chmod(packages.Path().c_str(), 0755));
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    // Cutting 4096 bytes takes the 32-byte trailer away, along with the end of what precedes it.
    cases.push_back({"truncated", single.substr(0, single.size() - 4096)});
    std::string flipped = single;
    // Changes one byte in the middle of the archive and leaves the trailer intact, so offset and
    // length still fit the file. XOR with a nonzero value always alters the byte.
    flipped[trailer.offset + trailer.length / 2] ^= 0x5a;
    cases.push_back({"flipped", flipped});
    std::string lying = single;
    // The length fills the last eight bytes, lowest first, so this is its lowest byte: an even
    // length grows by one and an odd one shrinks by one. Offset, length and 32 then no longer add
    // up to the file's size.
    lying[lying.size() - 8] ^= 0x01; // the archive's length, one off
    cases.push_back({"lying trailer", lying});
    for (const Case& c : cases)
        WriteFile(packages / c.name, c.bytes, 0755);

    // The damaged files lie in a temporary directory outside the build tree, so that directory is
    // the one bound into the machine.
    ZynTest::OverlayMachine::Options options;
    options.boundPaths = {packages.Path()};
    options.fixedPaths = {"/opt", "/etc/opt", "/var/lib/qov", "/etc/qov",
                          "/tmp/Tarvik Backup Agent Setup Log.txt"};
    const auto outcome = ZynTest::OverlayMachine::Run(
        nullptr,
        [&](std::ostream& report) {
            for (const Case& c : cases)
            {
                // A nonzero status alone proves little, since RunDetached also gives 127 when the
                // program cannot be started; the message must be there too. Without it the full
                // output goes into the report, where the comparison below shows it.
                const Result result = RunDetached(
                    {packages / c.name, "-silent=Yes", "-install=Yes"}, {"PATH=/usr/bin:/bin"});
                report << c.name << ": " << (result.status != 0 ? "refused" : "ran") << " "
                       << (result.output.find("the package is damaged") != std::string::npos
                               ? "said damaged"
                               : result.output)
                       << "\n";
            }
            // The body succeeds whatever the packages did; the verdict lies in the report's text
            // and the list of changes.
            return 0;
        },
        options);
    // Checked first and fatally, because the other results mean nothing if the machine could not
    // be set up.
    ASSERT_EQ("", outcome.setupError);
    EXPECT_EQ(0, outcome.bodyStatus) << outcome.report;
    EXPECT_EQ("truncated: refused said damaged\n"
              "flipped: refused said damaged\n"
              "lying trailer: refused said damaged\n",
              outcome.report);
    EXPECT_TRUE(outcome.changed.empty()) << ::testing::PrintToString(outcome.changed);
}

} // namespace
