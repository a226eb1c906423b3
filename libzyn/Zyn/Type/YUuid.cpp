/*
 * Converts UUIDs between their 36-character text form and 16 bytes. The parsing constructor checks
 * the text byte by byte and raises an error quoting the whole input if it is malformed.
 */
#include "Zyn/Type/YUuid.h"

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/Util/Util.h"

namespace Zyn
{
namespace Type
{

namespace
{

bool Parse(const YString& text, boost::uuids::uuid& out)
{
    // The loop reads 32 digits and 4 dashes, positions 0 to 35, so this check keeps every index in
    // range.
    if (text.size() < 36)
        return false;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i)
    {
        // Dashes precede these bytes, at text positions 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            if (text[pos] != '-')
                return false;
            ++pos;
        }
        const int high = Util::HexDigitValue(text[pos]);
        const int low = Util::HexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0)
            return false;
        out.data[i] = static_cast<std::uint8_t>(high * 16 + low);
        pos += 2;
    }
    return true;
}

// The source line that peers see in a parse error.
const unsigned int s_parseLine = 16;

} // namespace

YUuid::YUuid()
    : m_uuid(boost::uuids::nil_uuid())
{
}

YUuid::YUuid(const YString& text)
    : m_uuid(boost::uuids::nil_uuid())
{
    boost::uuids::uuid parsed;
    // On failure the output may be partly filled, so it is used only after success.
    if (!Parse(text, parsed))
        throw Exception::MakeYError(Exception::EXCEPTION_TYPE_CCODE, 510, ZYNERR_INVALID_PARAM,
                                    s_parseLine, "libzyn/Zyn/Type/YUuid", "YUuid",
                                    YString(std::string("Failed to parse uuid string ") + text));
    m_uuid = parsed;
}

YString YUuid::GetString() const
{
    return YString(boost::uuids::to_string(m_uuid));
}

} // namespace Type
} // namespace Zyn
