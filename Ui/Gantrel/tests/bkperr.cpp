/*
 * Checks the registry of error codes that the framework and the system share, through its lookups
 * from code to message, code to name and name to code. Two hand-written tables state which name
 * prefix each code from 181 to 535 must carry, and the tests hold the registry against them and
 * against literal rows. One test samples exact texts, one walks the whole range for gaps, repeats
 * and wrong prefixes, and one compares names with those of the framework. The last raises an error
 * from a bare code to see that its texts come from the registry. The tests only read the registry,
 * so they may run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "Ui/Gantrel/bkperr.h"
#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Exception/YError.h"

namespace
{
// What both lookups give for a code without an entry. The rows below reuse this very pointer,
// which lets a test recognise such a row by comparing addresses.
const char* const s_unknown = "UNKNOWN";

struct Range
{
    // Both ends are included, so {181, 309} covers 129 codes and a single code is written with the
    // same number twice.
    unsigned int first;
    unsigned int last;
};

// The name groups of the system's codes and the ranges each covers.
const struct
{
    const char* prefix;
    // The ranges of different groups must not overlap; the test that expands them stops at the
    // first code claimed twice.
    std::initializer_list<Range> ranges;
    // Written by hand as a second statement of the ranges, so a mistyped bound shows up. For
    // DRERR_ the ranges hold 21 + 2 + 1 = 24 codes.
    unsigned int count;
} s_groups[] = {
    {"BKPERR_", {{181, 309}, {311, 312}, {508, 508}, {511, 511}, {513, 527}, {529, 535}}, 155},
    {"SEERR_", {{313, 313}}, 1},
    {"ODERR_",
     {{314, 409},
      {431, 451},
      {454, 463},
      {465, 475},
      {501, 507},
      {509, 510},
      {512, 512},
      {528, 528}},
     149},
    {"DRERR_", {{410, 430}, {452, 453}, {464, 464}}, 24},
    {"CRERR_", {{476, 477}}, 2},
    {"INSERR_", {{478, 478}}, 1},
    {"OSCERR_", {{479, 481}}, 3},
    {"MGERR_", {{482, 483}}, 2},
};

// Sub-groups of ODERR_ whose codes carry a longer prefix.
const struct
{
    const char* prefix;
    // Each range lies inside those of ODERR_ above and no two sub-groups share a code. ODERR_
    // codes not listed here, such as 340, keep the plain prefix.
    std::initializer_list<Range> ranges;
} s_subGroups[] = {
    {"ODERR_ZEF_",
     {{381, 381},
      {446, 451},
      {454, 463},
      {465, 475},
      {502, 503},
      {505, 507},
      {509, 510},
      {512, 512},
      {528, 528}}},
    {"ODERR_SNAP_", {{431, 445}}},
    {"ODERR_SQL_", {{351, 361}, {363, 373}, {402, 402}, {404, 404}}},
    {"ODERR_EDB_", {{376, 377}, {390, 390}}},
    {"ODERR_EX2_", {{389, 389}, {393, 398}}},
    {"ODERR_EXCH_", {{403, 403}, {405, 409}}},
    {"ODERR_OFS_", {{336, 336}, {391, 392}}},
    {"ODERR_SYS_", {{375, 375}}},
};

// Tells the gaps inside 181 to 535 only: 1 + 17 = 18 codes, which leaves 355 - 18 = 337 assigned.
// It gives false for 536, though that code has no entry either.
bool IsUnassigned(unsigned int code)
{
    return code == 310 || (code >= 484 && code <= 500);
}

// strncmp stops at the end of the shorter string, so a text shorter than the prefix does not match
// and is not read past its end.
bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Compares literal rows with the registry in both directions, then tries names alone, including
// ones that must not be found. Spellings in the rows are the registry's own and have to match it
// letter for letter.
TEST(SystemErrorCodes, LookupsGiveTheTableEntries)
{
    const struct
    {
        // The first rows probe the gaps at both ends (484 and 500), inside (490) and just past the
        // last code (536).
        unsigned int code;
        const char* name;    // nullptr: not looked up
        const char* message; // nullptr: not looked up
    } rows[] = {
        {310, s_unknown, s_unknown},
        {490, s_unknown, s_unknown},
        {500, s_unknown, s_unknown},
        {484, s_unknown, s_unknown},
        {536, s_unknown, s_unknown},
        {181, "BKPERR_END", "End of data"},
        {182, "BKPERR_INVALID_COMMAND", "Invalid Command"},
        {194, "BKPERR_FILE_NOT_FOUND", "File not found"},
        {212, "BKPERR_INVALID_PARAM", "Parameter is invalid"},
        {237, "BKPERR_OPERATOR_CANCEL", "Operator cancelled"},
        {250, "BKPERR_OUT_OF_SLOTS", "SBERR_OUT_OF_SLOTS"},
        {251, "BKPERR_OVERFLOW", "SBERR_OVERFLOW"},
        {275, "BKPERR_OUT_OF_DISK_SPACE", "Out of disk space"},
        {293, "BKPERR_PACK_INVALID_HEADEAR", nullptr},
        {311, "BKPERR_OBJECT_RESERVED", "Object is currently reserved by another job"},
        {312, "BKPERR_CORVANE_DELETED",
         "Corvane was destroyed while jobs still in progress or object reservations still held"},
        {313, "SEERR_TYPE_MISMATCH", nullptr},
        {340, "ODERR_WRITE_EXTATTR", "The following error has occurred: ODERR_WRITE_EXTATTR."},
        {376, "ODERR_EDB_INFOMRATION_STORE_SERVICE_NOT_ACTIVE", nullptr},
        {456, "ODERR_ZEF_EXCHANGE_DATABASE_PROTECTED",
         "The Exchange database is protected from restore. To complete this restore, enable "
         "\"This database can be overwritten by a restore\" in the Exchange Management Console."},
        {462, "ODERR_ZEF_EXCHANGE_BACKUP_NEVER_PERFORMED",
         "A Full backup of this database has never been performed with Tarvik Backup Agent"},
        {473, "ODERR_ZEF_DEBUG_MESSAGE", "Agent Debug Message:"},
        {478, "INSERR_INVALID_RULE", nullptr},
        {481, "OSCERR_UNKNOWN_CIPHER_TYPE", nullptr},
        {483, "MGERR_INVALID_LOGON", nullptr},
        {501, "ODERR_USNJOURNAL_FAILURE", nullptr},
        {504, "ODERR_INVALID_BACKUP_COMPONENTS_DOCUMENT",
         "No backup component document was restored"},
        {513, "BKPERR_INVALID_JOB_ID", "Invalid Job ID"},
        {514, "BKPERR_JOB_CANCELLED", "The job has been cancelled."},
        {515, "BKPERR_AGENT_SHUTTING_DOWN", "The agent is shutting down"},
        {516, "BKPERR_AGENT_DB_OUT_OF_SYNC",
         "Agent database out of sync with QOV. Database rebuild required."},
        {517, "BKPERR_AGENT_AUTH_REQUIRED", "Client must authenticate itself to the agent."},
        {518, "BKPERR_AGENT_AUTH_FAILED",
         "The agent could not verify the client's identity.  Make sure the serial number of the "
         "QOV is listed in the trustedQovList line in the [configuration] section of the agent's "
         "config.ini file."},
        {519, "BKPERR_STALE_COMMAND_ID_REFUSED",
         "The agent received a commmand with a stale command id and refused it.  If this message "
         "appears only in the agent log and not the QOV log there is likely nothing to worry "
         "about."},
        {520, "BKPERR_SKIPPED_COMMAND_ID",
         "The agent received a commmand with a higher command id than expected"},
        {521, "BKPERR_DATABASE_NOT_FLUSHED",
         "The agent database contains entries that have not been flushed to disk"},
        {523, "BKPERR_STREAM_ERRORED",
         "At least one stream errored.  Refusing commands on all streams."},
        {525, "BKPERR_ALREADY_BEING_UPGRADED", "The agent is already being upgraded"},
        {526, "BKPERR_SELECTED_ITEM_NO_LONGER_EXISTS", "The selected item no longer exists"},
        {527, "BKPERR_SELECTED_AS_DIR_EXISTS_AS_FILE",
         "The item was selected as a directory but exists as a file, symlink or junction"},
        {528, "ODERR_ZEF_SQL_INVALID_BASE_FULL",
         "An external full backup of this database has occurred. Differential backups cannot "
         "continue until another full backup is performed by the QOV."},
        {529, "BKPERR_TOO_MUCH_DATA_RESTORED",
         "The agent received too much data for one of the streams in a file during the restore.  "
         "It is likely the QOV sent too many data parts."},
        {530, "BKPERR_NOT_ENOUGH_DATA_RESTORED",
         "The agent did not receive enough data for one of the streams in  a file during the "
         "restore.  It is likely the QOV did not send  enough data parts."},
        {532, "BKPERR_SQL_UNEXPECTED_WRITE_LIKELY_FILESTREAM",
         "SQL VDI tried to write more data when the agent did not expect more data. This is "
         "likely a FILESTREAM database, please apply SQL Server update to enable VDC_Complete "
         "command (https://example.com/en-us/help/3188454/"
         "improvement-enhance-vdi-protocol-with-vdc-complete-command-in-sql-serv)"},
        {534, "BKPERR_EXCHANGE_RESTORE_VSS_UNREACHABLE",
         "Unable to connect with Exchange VSS writer"},
        {535, "BKPERR_VSS_ASYNC_OP_FAILURE", nullptr},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.code);
        // Rows without a message check the name alone.
        if (row.message != nullptr)
        {
            EXPECT_STREQ(row.message, Zyn::GetErrorMessage(row.code));
        }
        EXPECT_STREQ(row.name, Zyn::GetErrorMessageName(row.code));
        // This compares pointers, not text, and works because the rows without an entry hold
        // s_unknown itself. They are left out since many codes share that text, so it cannot lead
        // back to one of them.
        if (row.name != s_unknown)
        {
            EXPECT_EQ(row.code, Zyn::GetErrorCcodeFromName(row.name));
        }
    }

    const struct
    {
        const char* name;
        // A name that is not found gives 3, so the rows expecting 3 are the failed lookups.
        unsigned int code;
    } names[] = {
        {"BKPERR_FILE_NOT_FOUND", 194},
        {"ZYNERR_FILE_NOT_FOUND", 24},
        {"BKPERR_LIST_ITEM_NOT_FOUND", 191},
        {"ODERR_OBJECT_NOT_FOUND", 329},
        {"ODERR_UNKNOWN_ERROR", 335},
        {"MGERR_UNKNOWN_ERROR", 482},
        // A message that reads like a name is no name.
        {"SBERR_OUT_OF_SLOTS", 3},
        {"SBERR_OVERFLOW", 3},
        // Exact and case-sensitive.
        {"bkperr_file_not_found", 3},
        {"BKPERR_FILE_NOT_FOUND ", 3},
        {"BKPERR_PACK_INVALID_HEADER", 3},
    };
    // Lookup goes by name only: SBERR_OUT_OF_SLOTS is the message of code 250, yet it gives 3.
    for (const auto& row : names)
        EXPECT_EQ(row.code, Zyn::GetErrorCcodeFromName(row.name)) << row.name;

    // Two pairs of codes share a message while their names differ, which is why there is no way
    // back from a message to one code.
    EXPECT_STREQ("Object not found", Zyn::GetErrorMessage(191));
    EXPECT_STREQ(Zyn::GetErrorMessage(191), Zyn::GetErrorMessage(329));
    EXPECT_STREQ("Unknown error", Zyn::GetErrorMessage(335));
    EXPECT_STREQ(Zyn::GetErrorMessage(335), Zyn::GetErrorMessage(482));
}

// Expands the tables into one expected prefix per code, then walks 181 to 535 and checks each name
// and message against it. Names are collected on the way to find repeats, and messages to find
// which codes share one.
TEST(SystemErrorCodes, EveryAssignedCodeHasANameOfItsGroupAndNoNameRepeats)
{
    std::map<unsigned int, std::string> expectedPrefix;
    for (const auto& group : s_groups)
    {
        unsigned int count = 0;
        for (const Range& range : group.ranges)
        {
            // emplace leaves an existing entry alone and reports false, so a code listed in two
            // groups ends the test here instead of silently taking the later prefix.
            for (unsigned int code = range.first; code <= range.last; ++code, ++count)
                ASSERT_TRUE(expectedPrefix.emplace(code, group.prefix).second) << code;
        }
        EXPECT_EQ(group.count, count) << group.prefix;
    }
    for (const auto& group : s_subGroups)
    {
        for (const Range& range : group.ranges)
        {
            // Assignment replaces the group's prefix with the longer one: 381 goes from ODERR_ to
            // ODERR_ZEF_. This has to come after the groups are expanded.
            for (unsigned int code = range.first; code <= range.last; ++code)
                expectedPrefix[code] = group.prefix;
        }
    }
    // The sub-groups must add no code of their own. One outside every group would create a new
    // entry above and raise the size past 337.
    ASSERT_EQ(337u, expectedPrefix.size());

    // Codes up to 180 are the framework's; their names are gathered to show that none is used
    // again from 181 on.
    std::set<std::string> frameworkNames;
    for (unsigned int code = 0; code <= 180; ++code)
        frameworkNames.insert(Zyn::GetErrorMessageName(code));

    std::set<std::string> names;
    std::map<std::string, std::set<unsigned int>> codesOfMessage;
    for (unsigned int code = 181; code <= 535; ++code)
    {
        SCOPED_TRACE(code);
        const char* name = Zyn::GetErrorMessageName(code);
        const char* message = Zyn::GetErrorMessage(code);
        if (IsUnassigned(code))
        {
            // The gaps are stated twice, in IsUnassigned and by omission from the groups, and the
            // two must agree.
            EXPECT_EQ(0u, expectedPrefix.count(code));
            EXPECT_STREQ(s_unknown, name);
            EXPECT_STREQ(s_unknown, message);
            continue;
        }
        // Must come before the indexing below, which would insert an empty prefix for a missing
        // code, and any name starts with an empty prefix.
        ASSERT_EQ(1u, expectedPrefix.count(code));
        const std::string& prefix = expectedPrefix[code];
        EXPECT_TRUE(StartsWith(name, prefix.c_str())) << name << " lacks " << prefix;
        // A code outside a sub-group carries none of the sub-group prefixes.
        for (const auto& group : s_subGroups)
        {
            // Catches a code missing from its sub-group: were 381 listed only under ODERR_, its
            // name would still pass the check above but fail here on ODERR_ZEF_.
            if (prefix != group.prefix)
            {
                EXPECT_FALSE(StartsWith(name, group.prefix)) << name;
            }
        }
        for (const char* c = name; *c != '\0'; ++c)
            EXPECT_TRUE((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_') << name;
        EXPECT_TRUE(names.insert(name).second) << "repeated " << name;
        EXPECT_EQ(0u, frameworkNames.count(name)) << name;
        // The way back from the name must reach the same code, which a repeated name could not do
        // for both of its codes.
        EXPECT_EQ(code, Zyn::GetErrorCcodeFromName(name));
        // Stops the test on a null message, since the next lines read its first character and
        // build a string from it.
        ASSERT_NE(nullptr, message);
        EXPECT_NE('\0', message[0]);
        // Keyed by the text, not the pointer, so equal messages meet even if they are stored
        // apart.
        codesOfMessage[message].insert(code);
    }
    EXPECT_EQ(337u, names.size());

    // Exactly two messages serve two codes each; every other message is one code's.
    std::map<std::string, std::set<unsigned int>> shared;
    for (const auto& entry : codesOfMessage)
    {
        if (entry.second.size() > 1)
            shared.insert(entry);
    }
    // Comparing whole maps checks the texts and the codes together, so a third shared message
    // fails as surely as a missing one.
    const std::map<std::string, std::set<unsigned int>> expectedShared = {
        {"Object not found", {191, 329}}, {"Unknown error", {335, 482}}};
    EXPECT_EQ(expectedShared, shared);
}

TEST(SystemErrorCodes, BkpRepeatsOfFrameworkNamesAreDistinctCodes)
{
    // 81 names of the table repeat a framework name after the prefix; each pair is
    // two codes, and both names stay in the registry.
    unsigned int repeats = 0;
    for (unsigned int code = 181; code <= 535; ++code)
    {
        // Codes in the gaps give UNKNOWN here and drop out at the prefix check.
        const std::string name = Zyn::GetErrorMessageName(code);
        if (name.compare(0, 7, "BKPERR_") != 0)
            continue;
        // Seven is the length of BKPERR_. Code 194 becomes ZYNERR_FILE_NOT_FOUND, which is code
        // 24, so it counts as a repeat.
        const std::string frameworkName = "ZYNERR_" + name.substr(7);
        const unsigned int frameworkCode = Zyn::GetErrorCcodeFromName(frameworkName.c_str());
        // 3 normally means the framework has no such name. ZYNERR_UNKNOWN is the exception, for
        // which 3 is accepted as a real match.
        if (frameworkCode == 3 && frameworkName != "ZYNERR_UNKNOWN")
            continue;
        ++repeats;
        EXPECT_LE(frameworkCode, 180u) << name;
        EXPECT_NE(code, frameworkCode) << name;
    }
    EXPECT_EQ(81u, repeats);
}

// Ties the constants that callers raise to the numbers in the registry, then follows one of them
// through an exception object.
TEST(SystemErrorCodes, RaisedCodesTakeTheirMessageAndName)
{
    const struct
    {
        unsigned int constant;
        unsigned int code;
    } constants[] = {{BKPERR_END, 181},
                     {BKPERR_FILE_NOT_FOUND, 194},
                     {BKPERR_INVALID_PARAM, 212},
                     {BKPERR_OBJECT_RESERVED, 311},
                     {SEERR_TYPE_MISMATCH, 313},
                     {ODERR_ZEF_SQL_INVALID_BASE_FULL, 528},
                     {BKPERR_VSS_ASYNC_OP_FAILURE, 535}};
    for (const auto& c : constants)
        EXPECT_EQ(c.code, c.constant);

    // Neither text is passed in, so the description and the name checked below can only come from
    // the entry for code 194.
    const Zyn::Exception::YError error(15, BKPERR_FILE_NOT_FOUND,
                                       Zyn::Exception::EXCEPTION_TYPE_CCODE, 1, nullptr, nullptr);
    EXPECT_EQ(194u, error.GetCcode());
    EXPECT_EQ(std::string("File not found"), std::string(error.GetDescription()));
    EXPECT_EQ(std::string("BKPERR_FILE_NOT_FOUND"), std::string(error.GetName()));
}
} // namespace
