// Warnings: the parameter counts and texts of every code, and the JSON form
// read by Python's json module.
#include "Corvane/Core/YWarning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zyn/JSON/YValue.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"

namespace
{
using Backup::YJobPath;

// The first component's display name "Disks" differs from its name "File Systems", and the second
// has an empty display name. Texts therefore read "Disks/home", falling back to the name, while
// the JSON names read "File Systems/home".
YJobPath SamplePath()
{
    YJobPath path;
    path.AppendComponent(YJobPath::Component("File Systems", "Disks", 1814, 7));
    path.AppendComponent(YJobPath::Component("home", "", 1538, 0));
    return path;
}

struct CodeCase
{
    YWarning::Code code;
    unsigned int count;
    // Compared in full with the raised error's info, so each row holds the exact wording for its
    // own code.
    const char* countError;
    const char* text; // with the parameters "P0", "P1", "P2"
};

const CodeCase kCodes[] = {
    {YWarning::DATABASE_MOVED, 1, "Incorrect number of parameters for DATABASE_MOVED warning",
     "The agent database was moved to: P0"},
    {YWarning::MISSING_VOLUME_ON_RESTORE, 1,
     "Incorrect number of parameters for MISSING_VOLUME_ON_RESTORE warning",
     "Unable to restore files under P0 (The volume does not exist on the system)."},
    {YWarning::DATABASE_CORRUPT, 0, "Incorrect number of parameters for DATABASE_CORRUPT warning",
     "The agent database is corrupt, forcing a database rebuild."},
    {YWarning::REMOVING_VOLUME, 1, "Incorrect number of parameters for REMOVING_VOLUME warning",
     "Removing volume P0 because it no longer exists"},
    {YWarning::HYPER_V_SAVED_STATE, 2,
     "Incorrect number of parameters for HYPER_V_SAVED_STATE warning",
     "Saved state backup may be inconsistent for Hyper-V VM P0. It is powered off, running a "
     "non-Windows OS, or is missing Hyper-V integration services. (The GUID for this VM is: P1)"},
    {YWarning::EXCHANGE_CANNOT_INSTANTIATE_OBJECT, 3,
     "Incorrect number of parameters for EXCHANGE_CANNOT_INSTANTIATE_OBJECT warning",
     "Cannot instantiate Exchange object P0(P1) due to error: P2"},
    {YWarning::SQL_SERVER_CANNOT_LOGIN, 2,
     "Incorrect number of parameters for SQL_SERVER_CANNOT_LOGIN",
     "Cannot log into SQL Server P0 due to error: P1 It is probably offline, or you have an "
     "incorrect password. Some SQL-owned files may be backed up under  FileSystems instead of "
     "SQL. "},
    {YWarning::UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE, 2,
     "Incorrect number of parameters for UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE warning",
     "Cannot set extended attribute for file: P0 due to error: P1"},
    {YWarning::UNSAFE_SQL_2008_FILESTREAM_BACKUP, 1,
     "Incorrect number of parameters for UNSAFE_SQL_2008_FILESTREAM_BACKUP warning",
     "Potentially unsafe backup of FILESTREAM database on SQL Server 2008. Upgrade to SQL Server "
     "2012 or later to ensure safety. database: P0"},
};

// Params(2) gives "P0" and "P1", and Params(0) an empty list, so each text in kCodes shows which
// parameter landed where.
std::vector<Zyn::YString> Params(unsigned int count)
{
    std::vector<Zyn::YString> params;
    for (unsigned int i = 0; i < count; ++i)
        params.push_back("P" + std::to_string(i));
    return params;
}

TEST(Warnings, CountsAndTextsOfEveryCode)
{
    for (const CodeCase& c : kCodes)
    {
        // Names the failing row, since the expectations below are shared by the whole table.
        SCOPED_TRACE(c.countError);
        const YWarning warning(SamplePath(), c.code, Params(c.count));
        EXPECT_EQ(std::string(warning.AsString()),
                  std::string("Warning for Disks/home : ") + c.text);
        EXPECT_EQ(warning.GetCode(), c.code);
        // Valid indexes end at count - 1, so this asks one past the last and expects the
        // placeholder rather than an exception.
        EXPECT_EQ(std::string(warning.GetParam(c.count)), "<Warning Parameter Is Missing>");
        // Tries one parameter too many and one too few: 3 gives 4 and 2. For a count of 0 the
        // unsigned subtraction would wrap to a huge number, so 2 stands in and the row tries 1 and
        // 2.
        for (unsigned int wrong : {c.count + 1, c.count == 0 ? 2u : c.count - 1})
        {
            // The constructor itself must throw; the function name expected below shows that it
            // checks through CheckParamCount.
            const ZynTest::CaughtError error =
                ZynTest::ExpectYError([&] { YWarning(SamplePath(), c.code, Params(wrong)); });
            EXPECT_EQ(error.code, 58u);
            EXPECT_EQ(error.info, c.countError);
            EXPECT_EQ(error.function, "CheckParamCount");
            EXPECT_EQ(error.file, "Corvane/Core/YWarning");
            EXPECT_EQ(error.mask, 510u);
        }
    }
}

TEST(Warnings, CodesOutsideTheSetAreRefused)
{
    // The message carries the value in decimal, so 0x8009 is expected as 32777 and 0x7FFF as
    // 32767.
    for (unsigned int value : {0x8009u, 0x7FFFu, 0u})
    {
        // Calls the check directly with a cast value and no parameters; the error must be about
        // the code, not about the count.
        const ZynTest::CaughtError error = ZynTest::ExpectYError(
            [&] { YWarning::CheckParamCount(static_cast<YWarning::Code>(value), {}); });
        EXPECT_EQ(error.code, 58u);
        EXPECT_EQ(error.info, "Invalid warning code: " + std::to_string(value));
    }
}

TEST(Warnings, JsonFormReadByPython)
{
    std::string input;
    for (const CodeCase& c : kCodes)
    {
        const YWarning warning(SamplePath(), c.code, Params(c.count));
        // The script parses line by line, so each warning must stay on a single line, ended by
        // this newline.
        input += Zyn::JSON::YValue::Create<YWarning>(warning)->Stringify(false) + "\n";
    }
    // The sorted key comparison fails on an extra key as well as on a missing one, so a new JSON
    // field needs a change here.
    const char* const script = R"PY(
import json, sys
for line in sys.stdin:
    w = json.loads(line)
    assert sorted(w.keys()) == ['object_job_path', 'params', 'warning_code'], w
    assert type(w['warning_code']) is int and type(w['params']) is list
    names = [c['name'] for c in w['object_job_path']['components']]
    print(w['warning_code'], json.dumps(w['params']), '/'.join(names))
)PY";
    const std::vector<std::string> lines = ZynTest::Lines(ZynTest::RunPython(script, input));
    // Must stop the test on a mismatch, because the loop uses the line index to read kCodes.
    ASSERT_EQ(lines.size(), sizeof kCodes / sizeof *kCodes);
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        // Rebuilds the list as json.dumps prints it, with a comma and a space between items: two
        // parameters give ["P0", "P1"] and none gives [].
        std::string params = "[";
        for (unsigned int k = 0; k < kCodes[i].count; ++k)
            params += (k ? ", \"P" : "\"P") + std::to_string(k) + "\"";
        params += "]";
        EXPECT_EQ(lines[i], std::to_string(static_cast<unsigned int>(kCodes[i].code)) + " " +
                                params + " File Systems/home");
    }
}
} // namespace
