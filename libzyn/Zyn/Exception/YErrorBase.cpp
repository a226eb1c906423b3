/*
 * Turns an original code and its type into a framework code and a description, and renders the
 * error as one text. Reads such as GetCcode and GetDescription call the virtual MapError, which
 * picks the mapping by type and fills m_ccode and m_description. Those two and m_what are mutable
 * because this happens in const methods. SetImmutable(true) stops the mapping, so the type and
 * original code must be set and mapped before it.
 */
#include "Zyn/Exception/YErrorBase.h"

#include <cstring>
#include <string>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Exception/MapErrno.h"

namespace Zyn
{
namespace Exception
{
YErrorBase::YErrorBase()
    : m_line(0)
    , m_messageMask(0)
    , m_immutable(false)
    , m_type(EXCEPTION_TYPE_CCODE)
    , m_originalCcode(0)
    , m_ccode(0)
{
    // Qualified because the derived part does not exist yet: an override of a derived class never
    // runs from here.
    YErrorBase::InitializeVariables();
    // Mapped now, so that reading an error nobody changes writes nothing.
    YErrorBase::MapError();
}

YErrorBase::YErrorBase(const YErrorBase& other)
    : std::exception(other)
    , m_file(other.m_file)
    , m_function(other.m_function)
    , m_line(other.m_line)
    , m_messageMask(other.m_messageMask)
    , m_immutable(other.m_immutable)
    , m_info(other.m_info)
    , m_stackTrace(other.m_stackTrace)
    , m_what(other.m_what)
    , m_type(other.m_type)
    , m_originalCcode(other.m_originalCcode)
    , m_description(other.m_description)
    , m_ccode(other.m_ccode)
{
}

// Replaces an immutable target too, and takes over the other error's flag and cached what() text.
YErrorBase& YErrorBase::operator=(const YErrorBase& other)
{
    if (this != &other)
    {
        m_file = other.m_file;
        m_function = other.m_function;
        m_line = other.m_line;
        m_messageMask = other.m_messageMask;
        m_immutable = other.m_immutable;
        m_info = other.m_info;
        m_stackTrace = other.m_stackTrace;
        m_what = other.m_what;
        m_type = other.m_type;
        m_originalCcode = other.m_originalCcode;
        m_description = other.m_description;
        m_ccode = other.m_ccode;
    }
    return *this;
}

YErrorBase::~YErrorBase() = default;

// The pointer refers to m_what, so it must not be used after the error is assigned to or
// destroyed.
const char* YErrorBase::what() const noexcept
{
    try
    {
        MapError();
        if (m_what.empty())
            m_what = GetSummary();
        return m_what.c_str();
    }
    catch (...)
    {
        // what() must not throw; an allocation failure leaves the cache as it was.
        return m_what.c_str();
    }
}

// Compares the stored code and description as they are, without mapping either side first.
bool YErrorBase::operator==(const YErrorBase& other) const
{
    return m_messageMask == other.m_messageMask && m_ccode == other.m_ccode &&
           m_description == other.m_description && m_type == other.m_type &&
           m_originalCcode == other.m_originalCcode && m_file == other.m_file &&
           m_function == other.m_function && m_line == other.m_line &&
           m_stackTrace == other.m_stackTrace;
}

YString YErrorBase::GetDescription() const
{
    MapError();
    return m_description;
}

YString YErrorBase::GetFile() const
{
    return m_file;
}

YString YErrorBase::GetFunction() const
{
    return m_function;
}

unsigned int YErrorBase::GetLine() const
{
    return m_line;
}

unsigned int YErrorBase::GetOriginalCcode() const
{
    return m_originalCcode;
}

// Maps first, so a mutable error follows its original code: after
// SetOriginalCcode(EXCEPTION_TYPE_ERRNO, ENOENT) this returns 24.
unsigned int YErrorBase::GetCcode() const
{
    MapError();
    return m_ccode;
}

YString YErrorBase::GetName() const
{
    return YString(GetErrorMessageName(GetCcode()));
}

void YErrorBase::SetInfo(const YString& info)
{
    m_info = info;
    MapError();
}

// Reads the stored code without mapping, so a new original code counts only after something has
// mapped it.
bool YErrorBase::IsErrorSet() const
{
    return m_ccode != 0;
}

ExceptionType YErrorBase::GetType() const
{
    return m_type;
}

unsigned int YErrorBase::GetMessageMask() const
{
    return m_messageMask;
}

void YErrorBase::SetMessageMask(unsigned int mask)
{
    m_messageMask = mask;
}

// On a mutable error the value lasts until the next mapping, which derives it again from the
// original code.
void YErrorBase::SetCcode(unsigned int code)
{
    m_ccode = code;
}

void YErrorBase::SetOriginalCcode(unsigned int type, unsigned int code)
{
    m_type = static_cast<ExceptionType>(type);
    m_originalCcode = code;
}

void YErrorBase::SetDescription(YString description) const
{
    description.TrimWhiteSpacesLeft();
    description.TrimWhiteSpacesRight();
    // Reads map again: an unchanged result is not stored, so that threads
    // reading one error (a shared "no error" among them) never write it.
    if (m_description != description)
        m_description = std::move(description);
}

YErrorBase& YErrorBase::operator=(unsigned int code)
{
    // The call is virtual, so a derived class clears its own fields too. It also makes the error
    // mutable, which lets the next read map the new code.
    InitializeVariables();
    m_originalCcode = code;
    m_type = EXCEPTION_TYPE_CCODE;
    // Stored at once because IsErrorSet does not map; the description follows at the next read.
    m_ccode = code;
    return *this;
}

// Each optional part brings its own trailing space, so a part left out leaves no gap.
YString YErrorBase::GetSummary() const
{
    std::string text("Exception - ");
    const YString description = GetDescription();
    if (!description.empty())
    {
        text += "Description: ";
        text += description;
        text += ' ';
    }
    if (!m_info.empty())
    {
        text += '(';
        text += m_info;
        text += ") ";
    }
    const unsigned int original = GetOriginalCcode();
    // An original code of 0 takes the short form: an errno error with value 0 maps to 111 and
    // reads "Ccode: 111".
    if (original != 0)
    {
        text += "Original: ";
        text += std::to_string(original);
        text += " Mapped: ";
        text += std::to_string(GetCcode());
        text += ' ';
    }
    else
    {
        text += "Ccode: ";
        text += std::to_string(GetCcode());
        text += ' ';
    }
    text += "Location: ";
    text += GetFunction();
    text += ':';
    text += GetFile();
    text += ':';
    text += std::to_string(GetLine());
    if (!m_stackTrace.empty())
    {
        text += "\nStack trace: \n";
        text += m_stackTrace;
    }
    return YString(text.c_str());
}

void YErrorBase::Copy(const YErrorBase& source)
{
    m_file = source.m_file;
    m_function = source.m_function;
    m_line = source.m_line;
    m_messageMask = source.m_messageMask;
    // The flag travels with the mapped code and description, so the copy of an immutable error is
    // not mapped again.
    m_immutable = source.m_immutable;
    m_info = source.m_info;
    m_stackTrace = source.m_stackTrace;
    m_type = source.m_type;
    m_originalCcode = source.m_originalCcode;
    m_description = source.m_description;
    m_ccode = source.m_ccode;
}

void YErrorBase::SetLine(unsigned int line)
{
    m_line = line;
}

void YErrorBase::SetFile(YString file)
{
    m_file = std::move(file);
}

void YErrorBase::SetFunction(YString function)
{
    m_function = std::move(function);
}

void YErrorBase::SetStackTrace(YString stackTrace)
{
    m_stackTrace = std::move(stackTrace);
}

void YErrorBase::MapError() const
{
    if (m_immutable)
        return;
    switch (m_type)
    {
    case EXCEPTION_TYPE_CCODE:
        StoreMappedCcode(m_originalCcode);
        MapCcode();
        break;
    case EXCEPTION_TYPE_ERRNO:
    // System error values take the errno path because MakeYError gives this type only to errors of
    // the errno categories.
    case EXCEPTION_TYPE_SYSTEM_ERROR:
        MapErrno();
        break;
    // Reached by types without a mapping in this class, EXCEPTION_TYPE_OSERR among them. The
    // description stays as it was.
    default:
        StoreMappedCcode(ZYNERR_UNEXPECTED_OS_ERROR);
        break;
    }
}

void YErrorBase::InitializeVariables()
{
    m_messageMask = 0;
    m_ccode = 0;
    m_description = YString();
    m_type = EXCEPTION_TYPE_CCODE;
    m_originalCcode = 0;
    m_file = YString();
    m_function = YString();
    m_line = 0;
    m_immutable = false;
    m_stackTrace = YString();
}

void YErrorBase::MapCcode() const
{
    if (m_immutable)
        return;
    const char* message = GetErrorMessage(m_originalCcode);
    // Written only when it differs, so that reading an error already mapped changes nothing. The
    // registry's text is stored without the trimming of SetDescription.
    if (message != nullptr && m_description != message)
        m_description = YString(message);
    StoreMappedCcode(m_originalCcode);
}

void YErrorBase::MapErrno() const
{
    // The full qualification is needed: inside the class, plain MapErrno names this method and
    // hides the free function.
    StoreMappedCcode(Zyn::Exception::MapErrno(m_originalCcode, ZYNERR_UNEXPECTED_OS_ERROR));
    // strerror's buffer may be shared between threads; strerror_r is not.
    char buffer[256];
    buffer[0] = '\0';
#if (_POSIX_C_SOURCE >= 200112L) && !defined(_GNU_SOURCE)
    // This strerror_r returns a status and writes the text to buffer; a failure gives an empty
    // description.
    const char* text =
        (strerror_r(static_cast<int>(m_originalCcode), buffer, sizeof(buffer)) == 0) ? buffer : "";
#else
    // The GNU strerror_r returns the text itself, which may be a static string with buffer left
    // unused, so the return value has to be taken.
    const char* text = strerror_r(static_cast<int>(m_originalCcode), buffer, sizeof(buffer));
#endif
    SetDescription(YString(text));
}

const YString& YErrorBase::GetInfo() const
{
    return m_info;
}

const YString& YErrorBase::GetStackTrace() const
{
    return m_stackTrace;
}

// Compares first for the same reason as SetDescription: a read must not write to an error that
// other threads are reading.
void YErrorBase::StoreMappedCcode(unsigned int code) const
{
    if (m_ccode != code)
        m_ccode = code;
}

// The flag stops only the mapping; the setters still store their values on an immutable error.
void YErrorBase::SetImmutable(bool immutable)
{
    m_immutable = immutable;
}

bool YErrorBase::GetImmutable() const
{
    return m_immutable;
}
} // namespace Exception
} // namespace Zyn
