#pragma once

#include <exception>

#include "Zyn/Exception/ExceptionType.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Exception
{
// Holds every field of an error and maps its original code (framework code,
// errno value, system error value or OS status) to a framework code and a
// description. A mutable error is mapped again at each read; an immutable one
// keeps what it was mapped to. One object is used by one thread at a time;
// errors cross threads by copy.
class YErrorBase : public std::exception
{
public:
    YErrorBase();
    YErrorBase(const YErrorBase& other);
    YErrorBase& operator=(const YErrorBase& other);
    ~YErrorBase() override;

    // The summary text, built once per object and kept.
    const char* what() const noexcept override;
    // Compares mask, code, description, type, original code, location and stack
    // trace; info, immutability and the cached what() text take no part.
    virtual bool operator==(const YErrorBase& other) const;
    virtual YString GetDescription() const;
    virtual YString GetFile() const;
    virtual YString GetFunction() const;
    virtual unsigned int GetLine() const;
    virtual unsigned int GetOriginalCcode() const;
    virtual unsigned int GetCcode() const;
    // The registry's symbolic name of GetCcode(), or "UNKNOWN".
    virtual YString GetName() const;
    // Stores the info text, then maps (a no-op when immutable).
    virtual void SetInfo(const YString& info);
    virtual bool IsErrorSet() const;
    virtual ExceptionType GetType() const;
    virtual unsigned int GetMessageMask() const;
    virtual void SetMessageMask(unsigned int mask);
    virtual void SetCcode(unsigned int code);
    virtual void SetOriginalCcode(unsigned int type, unsigned int code);
    // Moves the text in and trims white space at both ends.
    virtual void SetDescription(YString description) const;
    // Resets the error to the framework code given; the error is mutable after.
    virtual YErrorBase& operator=(unsigned int code);
    virtual YString GetSummary() const;
    // Copies every field but the cached what() text.
    virtual void Copy(const YErrorBase& source);
    // Throws a copy of the error when it is set; returns otherwise.
    virtual void ThrowIfSet() const = 0;
    virtual void SetLine(unsigned int line);
    virtual void SetFile(YString file);
    virtual void SetFunction(YString function);
    virtual void SetStackTrace(YString stackTrace);
    virtual void MapError() const;
    virtual void InitializeVariables();
    virtual void MapCcode() const;
    virtual void MapErrno() const;

    const YString& GetInfo() const;
    const YString& GetStackTrace() const;
    void SetImmutable(bool immutable);
    bool GetImmutable() const;

protected:
    // Stores the mapped framework code; mapping runs on const objects.
    void StoreMappedCcode(unsigned int code) const;

private:
    YString m_file;
    YString m_function;
    unsigned int m_line;
    unsigned int m_messageMask;
    bool m_immutable;
    YString m_info;
    YString m_stackTrace;
    mutable YString m_what;
    ExceptionType m_type;
    unsigned int m_originalCcode;
    mutable YString m_description;
    mutable unsigned int m_ccode;
};
} // namespace Exception
} // namespace Zyn
