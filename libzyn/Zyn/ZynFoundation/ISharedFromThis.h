#pragma once

#include <exception>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "Zyn/Exception/TranslateYError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Foundation
{

// Base of objects owned by a boost::shared_ptr that hand out further shared
// pointers to themselves. The weak self reference is set when the object is
// made with boost::make_shared or first given to a shared pointer; copying an
// object never copies it.
template <typename T>
class ISharedFromThis : public boost::enable_shared_from_this<T>
{
public:
    // A shared pointer to the object. Raises the YError translated from the
    // bad-weak-pointer failure (code 111, log type 510, function "GetThisPtr")
    // when no shared pointer owns the object.
    boost::shared_ptr<T> GetThisPtr() const
    {
        try
        {
            return boost::const_pointer_cast<T>(this->shared_from_this());
        }
        catch (const std::exception& e)
        {
            throw Zyn::Exception::TranslateYError(e, 510, __LINE__,
                                                  "libzyn/Zyn/ZynFoundation/ISharedFromThis",
                                                  "GetThisPtr", Zyn::YString());
        }
    }

protected:
    ISharedFromThis() = default;
    ISharedFromThis(const ISharedFromThis&)
        : boost::enable_shared_from_this<T>()
    {
    }
    ISharedFromThis& operator=(const ISharedFromThis&) { return *this; }
    ~ISharedFromThis() = default;
};

} // namespace Foundation
} // namespace Zyn
