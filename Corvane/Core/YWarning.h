#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/JSON/YValue.h"
#include "Zyn/String/YStream.h"
#include "Zyn/String/YString.h"
#include "zovIzizod/Core/YJobPath.h"

// A non-fatal condition met while a job works on one object: the object's job
// path, a code and the code's text parameters. A value; immutable once made
// and safe to copy between threads.
class YWarning
{
public:
    enum Code : unsigned int
    {
        DATABASE_MOVED = 0x8000,                     // 1: the new location
        MISSING_VOLUME_ON_RESTORE = 0x8001,          // 1: the path
        DATABASE_CORRUPT = 0x8002,                   // 0
        REMOVING_VOLUME = 0x8003,                    // 1: the volume
        HYPER_V_SAVED_STATE = 0x8004,                // 2: the machine, its GUID
        EXCHANGE_CANNOT_INSTANTIATE_OBJECT = 0x8005, // 3: object, its detail, the error
        SQL_SERVER_CANNOT_LOGIN = 0x8006,            // 2: the server, the error
        UNIX_CANNOT_ADD_EXTENDED_ATTRIBUTE = 0x8007, // 2: the file, the error
        UNSAFE_SQL_2008_FILESTREAM_BACKUP = 0x8008   // 1: the database
    };

    // Copies path, code and parameters, then checks the count
    // (CheckParamCount); a failed check leaves no warning.
    YWarning(Backup::YJobPath path, Code code, std::vector<Zyn::YString> params);

    // Returns when params holds exactly the code's number of parameters;
    // otherwise raises 58 "Incorrect number of parameters for ..." or, for a
    // code outside the set, 58 "Invalid warning code: <decimal>".
    static void CheckParamCount(Code code, const std::vector<Zyn::YString>& params);

    Code GetCode() const { return m_code; }
    const Backup::YJobPath& GetPath() const { return m_path; }
    const std::vector<Zyn::YString>& GetParams() const { return m_params; }
    // The parameter at index, or "<Warning Parameter Is Missing>".
    Zyn::YString GetParam(unsigned long index) const;
    // "Warning for " + the path's display form + " : " + the code's text.
    // Raises 58 "Invalid warning code: ..." for a code outside the set.
    Zyn::YString AsString() const;

private:
    Backup::YJobPath m_path;
    Code m_code;
    std::vector<Zyn::YString> m_params;
};

// Writes warning.AsString().
Zyn::YStream& operator<<(Zyn::YStream& stream, const YWarning& warning);

namespace Zyn
{
namespace JSON
{
// {"object_job_path": the job path's JSON form, "params": [texts],
// "warning_code": the code as a number}.
template <>
boost::shared_ptr<YValue> YValue::Create<YWarning>(YWarning warning);
} // namespace JSON
} // namespace Zyn
