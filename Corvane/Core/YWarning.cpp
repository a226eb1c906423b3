/*
 * Makes job warnings and turns them into text or JSON. The constructor and CheckParamCount look a
 * code up in one table, whose rows hold the parameter count to expect and the message for a wrong
 * count, and raise an invalid-parameter error when the code or the count does not fit. AsString
 * fills the code's sentence through GetParam, and the stream operator writes that result. The JSON
 * form skips the sentences and stores the path, the numeric code and the parameters instead.
 */
#include "Corvane/Core/YWarning.h"

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/JobPathJson.h"
#include "Zyn/JSON/YObject.h"

namespace
{
const char kSourceFile[] = "Corvane/Core/YWarning";

struct CodeEntry
{
    unsigned long count;
    const char* countError;
};

// The parameter count and count error of a code; nullptr outside the set.
const CodeEntry* FindCode(YWarning::Code code)
{
    // Rows stand in the order of the enum, because a row is found by its distance from
    // DATABASE_MOVED: 0x8005 gives row 5, which expects 3 parameters. A code added to the enum
    // needs its row at the same place, and the upper bound below has to move with it.
    static const CodeEntry kEntries[] = {
        {1, "Incorrect number of parameters for DATABASE_MOVED warning"},
        {1, "Incorrect number of parameters for MISSING_VOLUME_ON_RESTORE warning"},
        {0, "Incorrect number of parameters for DATABASE_CORRUPT warning"},
        {1, "Incorrect number of parameters for REMOVING_VOLUME warning"},
        {2, "Incorrect number of parameters for HYPER_V_SAVED_STATE warning"},
        {3, "Incorrect number of parameters for EXCHANGE_CANNOT_INSTANTIATE_OBJECT warning"},
        {2, "Incorrect number of parameters for SQL_SERVER_CANNOT_LOGIN"},
        {2, "Incorrect number of parameters for UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE warning"},
        {1, "Incorrect number of parameters for UNSAFE_SQL_2008_FILESTREAM_BACKUP warning"},
    };
    const unsigned int value = static_cast<unsigned int>(code);
    // An enum with a fixed underlying type can hold any unsigned int, so the range is tested
    // before the subtraction; 0x7FFF would otherwise wrap round to a huge index.
    if (value < YWarning::DATABASE_MOVED || value > YWarning::UNSAFE_SQL_2008_FILESTREAM_BACKUP)
        return nullptr;
    return &kEntries[value - YWarning::DATABASE_MOVED];
}

// The caller passes its own line and function, so the error names the place that met the code and
// not this helper. Because it does not return, CheckParamCount may dereference its entry after the
// call and the default branch of AsString needs no break.
[[noreturn]] void RaiseInvalidCode(YWarning::Code code, unsigned int line, const char* function)
{
    Zyn::YStream text;
    text << "Invalid warning code: " << static_cast<unsigned int>(code);
    throw Corvane::Jobs::MakeJobError(Corvane::Jobs::kErrorInvalidParam, kSourceFile, line,
                                      function, Zyn::YString(text));
}
} // namespace

YWarning::YWarning(Backup::YJobPath path, Code code, std::vector<Zyn::YString> params)
    : m_path(std::move(path))
    , m_code(code)
    , m_params(std::move(params))
{
    // Checks the members, as the arguments have been moved from by now and params would look
    // empty.
    CheckParamCount(m_code, m_params);
}

void YWarning::CheckParamCount(Code code, const std::vector<Zyn::YString>& params)
{
    const CodeEntry* entry = FindCode(code);
    if (entry == nullptr)
        RaiseInvalidCode(code, __LINE__, "CheckParamCount");
    // The match is exact, so a surplus parameter is refused just like a missing one.
    if (params.size() != entry->count)
        throw Corvane::Jobs::MakeJobError(Corvane::Jobs::kErrorInvalidParam, kSourceFile, __LINE__,
                                          "CheckParamCount", entry->countError);
}

Zyn::YString YWarning::GetParam(unsigned long index) const
{
    if (index < m_params.size())
        return m_params[index];
    return "<Warning Parameter Is Missing>";
}

Zyn::YString YWarning::AsString() const
{
    Zyn::YStream text;
    text << "Warning for " << m_path.GetDisplayPath() << " : ";
    switch (m_code)
    {
    case DATABASE_MOVED:
        text << "The agent database was moved to: " << GetParam(0);
        break;
    case MISSING_VOLUME_ON_RESTORE:
        text << "Unable to restore files under " << GetParam(0)
             << " (The volume does not exist on the system).";
        break;
    case DATABASE_CORRUPT:
        text << "The agent database is corrupt, forcing a database rebuild.";
        break;
    case REMOVING_VOLUME:
        text << "Removing volume " << GetParam(0) << " because it no longer exists";
        break;
    case HYPER_V_SAVED_STATE:
        text << "Saved state backup may be inconsistent for Hyper-V VM " << GetParam(0)
             << ". It is powered off, running a non-Windows "
                "OS, or is missing Hyper-V integration services. (The GUID "
                "for this VM is: "
             << GetParam(1) << ")";
        break;
    case EXCHANGE_CANNOT_INSTANTIATE_OBJECT:
        text << "Cannot instantiate Exchange object " << GetParam(0) << "(" << GetParam(1)
             << ") due to error: " << GetParam(2);
        break;
    case SQL_SERVER_CANNOT_LOGIN:
        text << "Cannot log into SQL Server " << GetParam(0) << " due to error: " << GetParam(1)
             << " It is probably offline, or you have an incorrect password."
                " Some SQL-owned files may be backed up under "
                " FileSystems instead of SQL. ";
        break;
    case UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE:
        text << "Cannot set extended attribute for file: " << GetParam(0)
             << " due to error: " << GetParam(1);
        break;
    case UNSAFE_SQL_2008_FILESTREAM_BACKUP:
        text << "Potentially unsafe backup of FILESTREAM database on SQL Server 2008. "
                "Upgrade to SQL Server 2012 or later to ensure safety. "
                "database: "
             << GetParam(0);
        break;
    // The constructor has already refused codes outside the table, so this branch catches a code
    // that has a row there but no sentence here.
    default:
        RaiseInvalidCode(m_code, __LINE__, "AsString");
    }
    return Zyn::YString(text);
}

Zyn::YStream& operator<<(Zyn::YStream& stream, const YWarning& warning)
{
    // The text is built in full first, so an error raised by AsString leaves the stream unwritten.
    stream << warning.AsString();
    return stream;
}

namespace Zyn
{
namespace JSON
{
template <>
boost::shared_ptr<YValue> YValue::Create<YWarning>(YWarning warning)
{
    YArray params;
    params.reserve(warning.GetParams().size());
    // The stored order is kept because position gives a parameter its meaning: for 0x8004 the
    // machine comes first and its GUID second.
    for (const YString& param : warning.GetParams())
        params.push_back(Create<YString>(param));
    YObject object;
    object.Put("object_job_path", Create<Backup::YJobPath>(warning.GetPath()));
    // Goes out as a plain number, so 0x8004 reads 32772 in the JSON.
    object.Set<unsigned int>("warning_code", static_cast<unsigned int>(warning.GetCode()));
    object.Put("params", Create<YArray>(std::move(params)));
    return Create<YObject>(std::move(object));
}
} // namespace JSON
} // namespace Zyn
