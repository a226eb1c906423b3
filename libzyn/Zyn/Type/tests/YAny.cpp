#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zyn/Exception/YError.h"
#include "Zyn/String/YString.h"
#include "Zyn/Type/YAny.h"

using Zyn::Type::YAny;

namespace
{

// Peers see the source line of a cast error: 55 for the constant form, 64
// for the mutable one.
const unsigned int kConstLine = 55;
const unsigned int kMutableLine = 64;

void ExpectCastError(const std::function<void()>& cast, unsigned int line)
{
    try
    {
        cast();
        ADD_FAILURE() << "no error";
    }
    catch (const Zyn::Exception::YError& e)
    {
        EXPECT_EQ(e.GetCcode(), Zyn::ZYNERR_INVALID_PARAM);
        EXPECT_EQ(std::string(e.GetInfo()), "Unable to cast ");
        EXPECT_EQ(std::string(e.GetFunction()), "Cast");
        EXPECT_EQ(e.GetMessageMask(), 15U);
        EXPECT_EQ(std::string(e.GetFile()), "libzyn/Zyn/Type/YAny");
        EXPECT_EQ(e.GetLine(), line);
    }
}

TEST(YAny, CastsOnlyToTheHeldType)
{
    YAny number(42ULL);
    EXPECT_EQ(number.Cast<unsigned long long>(), 42ULL);
    number.Cast<unsigned long long>() = 7ULL;
    const YAny& constNumber = number;
    EXPECT_EQ(constNumber.Cast<unsigned long long>(), 7ULL);

    ExpectCastError([&] { number.Cast<bool>(); }, kMutableLine);
    ExpectCastError([&] { constNumber.Cast<unsigned long>(); }, kConstLine);
    ExpectCastError([&] { YAny().Cast<bool>(); }, kMutableLine);
    const YAny empty;
    ExpectCastError([&] { empty.Cast<Zyn::YString>(); }, kConstLine);

    YAny text(Zyn::YString("abc"));
    EXPECT_EQ(std::string(text.Cast<Zyn::YString>()), "abc");
    ExpectCastError([&] { text.Cast<std::string>(); }, kMutableLine);
}

TEST(YAny, CopiesCloneAndMovesEmptyTheSource)
{
    YAny original(std::vector<int>{1, 2, 3});
    YAny copy(original);
    copy.Cast<std::vector<int>>().push_back(4);
    EXPECT_EQ(original.Cast<std::vector<int>>().size(), 3U);
    EXPECT_EQ(copy.Cast<std::vector<int>>().size(), 4U);

    YAny moved(std::move(copy));
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(moved.Cast<std::vector<int>>().size(), 4U);

    YAny assigned;
    EXPECT_TRUE(assigned.Empty());
    assigned = original;
    EXPECT_FALSE(original.Empty());
    assigned = true;
    EXPECT_TRUE(assigned.Cast<bool>());
    assigned = std::move(moved);
    EXPECT_TRUE(moved.Empty());
    EXPECT_EQ(assigned.Cast<std::vector<int>>().size(), 4U);
}

} // namespace
