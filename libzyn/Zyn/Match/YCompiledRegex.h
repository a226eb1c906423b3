#pragma once

#include <boost/regex.hpp>

namespace Zyn
{
namespace Match
{

// A regular expression compiled once and shared, read-only, by the copies of
// a descriptor.
class YCompiledRegex
{
public:
    explicit YCompiledRegex(const boost::regex& regex)
        : m_regex(regex)
    {
    }
    const boost::regex& Get() const { return m_regex; }

private:
    boost::regex m_regex;
};

} // namespace Match
} // namespace Zyn
