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

void ExpectCastError(const std::function<void()>& cast)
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
    }
}

TEST(YAny, CastsOnlyToTheHeldType)
{
    YAny number(42ULL);
    EXPECT_EQ(number.Cast<unsigned long long>(), 42ULL);
    number.Cast<unsigned long long>() = 7ULL;
    const YAny& constNumber = number;
    EXPECT_EQ(constNumber.Cast<unsigned long long>(), 7ULL);

    ExpectCastError([&] { number.Cast<bool>(); });
    ExpectCastError([&] { constNumber.Cast<unsigned long>(); });
    ExpectCastError([&] { YAny().Cast<bool>(); });
    const YAny empty;
    ExpectCastError([&] { empty.Cast<Zyn::YString>(); });

    YAny text(Zyn::YString("abc"));
    EXPECT_EQ(std::string(text.Cast<Zyn::YString>()), "abc");
    ExpectCastError([&] { text.Cast<std::string>(); });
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
