#include <gtest/gtest.h>

#include <string>

#include "Zyn/Exception/ErrorMap.h"
#include "Zyn/Exception/YError.h"

// Built twice: with the system's error-code unit linked as an object file
// (ZYN_TEST_TABLES_LINKED 1) and without it (0). Nothing here names a symbol of
// the unit, so only the link decides whether its codes are registered.

namespace
{
const bool s_linked = ZYN_TEST_TABLES_LINKED != 0;

TEST(TablesLinked, RegistrationFollowsTheLinkAlone)
{
    EXPECT_STREQ(s_linked ? "BKPERR_OBJECT_RESERVED" : "UNKNOWN", Zyn::GetErrorMessageName(311));
    EXPECT_STREQ(s_linked ? "Object is currently reserved by another job" : "UNKNOWN",
                 Zyn::GetErrorMessage(311));
    EXPECT_EQ(s_linked ? 311u : 3u, Zyn::GetErrorCcodeFromName("BKPERR_OBJECT_RESERVED"));
    // The framework's own codes are there either way.
    EXPECT_STREQ("ZYNERR_FILE_NOT_FOUND", Zyn::GetErrorMessageName(24));
}

TEST(TablesLinked, ARaisedCodeKeepsItsNumberWithOrWithoutItsEntry)
{
    try
    {
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15, 194, __LINE__,
                                         __FILE__, "RaisedCode", Zyn::YString());
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(194u, e.GetCcode());
        EXPECT_EQ(std::string(s_linked ? "File not found" : "UNKNOWN"),
                  std::string(e.GetDescription()));
        EXPECT_EQ(std::string(s_linked ? "BKPERR_FILE_NOT_FOUND" : "UNKNOWN"),
                  std::string(e.GetName()));
        return;
    }
    FAIL() << "nothing raised";
}
} // namespace
