#pragma once

#include <exception>

#include <boost/system/system_error.hpp>

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Exception
{
// Turns any caught exception into a framework error, for catch blocks at thread,
// task and callback boundaries:
//  - a YError (or derived) comes back as a copy of its YError part, unlogged;
//  - a boost::system::system_error goes through the system-error MakeYError;
//  - anything else through the std::exception MakeYError (code 111).
YError TranslateYError(const std::exception& e, unsigned int mask, unsigned int line,
                       const char* file, const char* function, const YString& text);

// Exactly the system-error form of MakeYError.
YError TranslateYError(const boost::system::system_error& e, unsigned int mask, unsigned int line,
                       const char* file, const char* function, const YString& text);
} // namespace Exception
} // namespace Zyn
