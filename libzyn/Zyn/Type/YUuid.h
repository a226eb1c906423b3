#pragma once

#include <boost/uuid/uuid.hpp>

#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Type
{

// A UUID: 16 bytes in the standard byte order; the nil UUID when made empty.
class YUuid
{
public:
    YUuid();
    explicit YUuid(const boost::uuids::uuid& uuid)
        : m_uuid(uuid)
    {
    }
    // Parses the text form: 32 hexadecimal digits of either case in groups of
    // 8, 4, 4, 4 and 12 separated by "-"; characters after the 36th are not
    // examined. Raises YError 58 "Failed to parse uuid string " + text.
    explicit YUuid(const YString& text);

    // 36 characters, lower-case digits, groups separated by "-".
    YString GetString() const;
    bool IsNil() const { return m_uuid.is_nil(); }
    const boost::uuids::uuid& Get() const { return m_uuid; }

    bool operator==(const YUuid& other) const { return m_uuid == other.m_uuid; }
    bool operator!=(const YUuid& other) const { return m_uuid != other.m_uuid; }
    bool operator<(const YUuid& other) const { return m_uuid < other.m_uuid; }

private:
    boost::uuids::uuid m_uuid;
};

} // namespace Type
} // namespace Zyn
