#include <array>
#include <functional>
#include <stdexcept>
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

// Counts live instances; Size pads it so that it is kept inline or allocated,
// and a copy throws when asked to.
template <std::size_t Size>
struct Counted
{
    static int s_live;
    static bool s_throwOnCopy;
    std::array<char, Size> pad{};
    int value;

    explicit Counted(int v)
        : value(v)
    {
        ++s_live;
    }
    Counted(const Counted& other)
        : value(other.value)
    {
        if (s_throwOnCopy)
            throw std::runtime_error("copy refused");
        ++s_live;
    }
    Counted(Counted&& other) noexcept
        : value(other.value)
    {
        other.value = -1;
        ++s_live;
    }
    ~Counted() { --s_live; }
};
template <std::size_t Size>
int Counted<Size>::s_live = 0;
template <std::size_t Size>
bool Counted<Size>::s_throwOnCopy = false;

template <typename T>
class YAnyStorage : public ::testing::Test
{
};
typedef ::testing::Types<Counted<8>, Counted<200>> StorageKinds;
TYPED_TEST_SUITE(YAnyStorage, StorageKinds);

// Values kept inside the holder and allocated values behave alike: every copy
// is its own value, moves hand the value over, and each value ends once.
TYPED_TEST(YAnyStorage, EveryValueIsMadeAndEndedOnce)
{
    typedef TypeParam T;
    EXPECT_EQ(YAny::IsInline<T>(), sizeof(T) <= YAny::InlineSize);
    {
        YAny a(T(1));
        EXPECT_EQ(T::s_live, 1);
        YAny b(a);
        EXPECT_EQ(T::s_live, 2);
        b.Cast<T>().value = 2;
        EXPECT_EQ(a.Cast<T>().value, 1);

        YAny c(std::move(b));
        EXPECT_TRUE(b.Empty());
        EXPECT_EQ(c.Cast<T>().value, 2);
        EXPECT_EQ(T::s_live, 2);

        c = a; // the old value ends, a copy takes its place
        EXPECT_EQ(T::s_live, 2);
        EXPECT_EQ(c.Cast<T>().value, 1);
        c = std::move(a);
        EXPECT_TRUE(a.Empty());
        EXPECT_EQ(T::s_live, 1);
        c = c;
        EXPECT_EQ(c.Cast<T>().value, 1);

        // A copy that throws leaves the target as it was.
        YAny d(T(4));
        T::s_throwOnCopy = true;
        EXPECT_THROW(d = c, std::runtime_error);
        EXPECT_THROW(YAny e(c), std::runtime_error);
        T::s_throwOnCopy = false;
        EXPECT_EQ(d.Cast<T>().value, 4);
        EXPECT_EQ(T::s_live, 2);

        d = 7ULL; // another type replaces the value
        EXPECT_EQ(T::s_live, 1);
        EXPECT_EQ(d.Cast<unsigned long long>(), 7ULL);
        ExpectCastError([&] { d.Cast<T>(); }, kMutableLine);
        d.Clear();
        EXPECT_TRUE(d.Empty());
        EXPECT_EQ(&d.Type(), &typeid(void));
    }
    EXPECT_EQ(T::s_live, 0);
}

TEST(YAny, FrameworkValuesAreKeptInline)
{
    EXPECT_TRUE(YAny::IsInline<Zyn::YString>());
    EXPECT_TRUE(YAny::IsInline<std::vector<int>>());
    EXPECT_TRUE(YAny::IsInline<unsigned long long>());
    EXPECT_TRUE(YAny::IsInline<bool>());
    // A vector of texts moved between holders keeps its elements in place.
    YAny texts(std::vector<Zyn::YString>{"a", "b"});
    const Zyn::YString* first = &texts.Cast<std::vector<Zyn::YString>>()[0];
    YAny moved(std::move(texts));
    EXPECT_EQ(&moved.Cast<std::vector<Zyn::YString>>()[0], first);
}

} // namespace
