/*
 * Checks the two shared-pointer makers of the library, AllocateShared and AllocateSharedCompact,
 * by counting what they take from an allocator and which objects they leave alive. The counting
 * allocators write block sizes and returns into a record, while the tracked object raises and
 * lowers a counter owned by the test. Comparing the two shows the object ending with its last
 * owner and its block going back only after the last weak reference. Each maker is also run with a
 * constructor that throws, where the block must come back and the counter must stay at zero.
 */
#include "Zyn/Memory/AllocateShared.h"

#include <gtest/gtest.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// What the counting allocator saw: the size of every block taken, and how
// many were given back.
struct YAllocations
{
    std::vector<std::size_t> taken;
    std::size_t returned = 0;
};

template <typename T>
class YCountingAllocator
{
public:
    typedef T value_type;

    // The record is borrowed: it must outlive every block, since giving one back writes to it.
    explicit YCountingAllocator(YAllocations& record) noexcept
        : m_record(&record)
    {
    }
    // A shared pointer's maker rebinds the allocator to its own block type, so the converted copy
    // has to keep pointing at the same record.
    template <typename U>
    YCountingAllocator(const YCountingAllocator<U>& other) noexcept
        : m_record(other.m_record)
    {
    }

    T* allocate(std::size_t n)
    {
        // Bytes, not elements, are recorded, with T being the type the allocator was rebound to; a
        // block of counts plus object thus shows its full size.
        m_record->taken.push_back(n * sizeof(T));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept
    {
        ++m_record->returned;
        ::operator delete(static_cast<void*>(p));
    }
    template <typename U>
    bool operator==(const YCountingAllocator<U>& other) const noexcept
    {
        return m_record == other.m_record;
    }
    template <typename U>
    bool operator!=(const YCountingAllocator<U>& other) const noexcept
    {
        return m_record != other.m_record;
    }

    YAllocations* m_record;
};

// Counts its constructions and destructions; the constructor fails on request.
struct YTracked : boost::enable_shared_from_this<YTracked>
{
    YTracked(int& alive, std::string name, bool fail)
        : m_alive(alive)
        , m_name(std::move(name))
    {
        // Throws before the count goes up. No destructor runs for an object whose constructor
        // threw, so the counter stays balanced.
        if (fail)
            throw std::runtime_error("refused");
        ++m_alive;
    }
    ~YTracked() { --m_alive; }

    int& m_alive;
    std::string m_name;
};

// Has no shared_from_this base, so it covers the making of an object without a self reference.
struct YPlain
{
    int first;
    double second;
};

TEST(AllocateShared, MakesOneBlockLikeBoostAndGivesTheObjectItsSelfReference)
{
    int alive = 0;
    YAllocations ours;
    YAllocations boosts;
    {
        boost::shared_ptr<YTracked> made =
            Zyn::Memory::AllocateShared<YTracked>(YCountingAllocator<YTracked>(ours), alive,
                                                  std::string("a name too long for SSO"), false);
        const boost::shared_ptr<YTracked> reference = boost::allocate_shared<YTracked>(
            YCountingAllocator<YTracked>(boosts), alive, std::string("other"), false);
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(made->m_name, "a name too long for SSO");
        // One block holding counts and object, of the size boost's own takes.
        EXPECT_EQ(ours.taken, boosts.taken);
        ASSERT_EQ(ours.taken.size(), 1u);

        // The self reference held in the object's base is weak and does not count as an owner.
        EXPECT_EQ(made.use_count(), 1);
        boost::shared_ptr<YTracked> self = made->shared_from_this();
        EXPECT_EQ(self.get(), made.get());
        EXPECT_EQ(made.use_count(), 2);

        // The block outlives the object while a weak reference remains.
        const boost::weak_ptr<YTracked> weak = made;
        const boost::weak_ptr<YTracked> weakSelf = made->weak_from_this();
        made.reset();
        // Still two: self owns the first object, and reference owns boost's.
        EXPECT_EQ(alive, 2);
        self.reset();
        EXPECT_EQ(alive, 1);
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(weakSelf.expired());
        // Both weak references still need the counts, which share the object's block, so nothing
        // has been returned.
        EXPECT_EQ(ours.returned, 0u);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(ours.returned, 1u);
    EXPECT_EQ(boosts.returned, 1u);

    const boost::shared_ptr<YPlain> plain =
        Zyn::Memory::AllocateShared<YPlain>(std::allocator<YPlain>(), YPlain{7, 2.5});
    EXPECT_EQ(plain->first, 7);
    EXPECT_EQ(plain->second, 2.5);
    EXPECT_EQ(plain.use_count(), 1);
}

TEST(AllocateShared, FailingConstructorGivesTheBlockBackAndDestroysNothing)
{
    int alive = 0;
    YAllocations record;
    EXPECT_THROW(Zyn::Memory::AllocateShared<YTracked>(YCountingAllocator<YTracked>(record), alive,
                                                       std::string("x"), true),
                 std::runtime_error);
    // Would be -1 if the destructor had run on the object that was never finished.
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(record.taken.size(), 1u);
    EXPECT_EQ(record.returned, 1u);
}

// A stateless allocator that records in one static record.
YAllocations s_compactRecord;
template <typename T>
struct YStaticCountingAllocator
{
    typedef T value_type;
    YStaticCountingAllocator() noexcept = default;
    template <typename U>
    YStaticCountingAllocator(const YStaticCountingAllocator<U>&) noexcept
    {
    }
    // A temporary allocator over the static record does the counting, so this type carries no
    // state of its own.
    T* allocate(std::size_t n) { return YCountingAllocator<T>(s_compactRecord).allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        YCountingAllocator<T>(s_compactRecord).deallocate(p, n);
    }
};

TEST(AllocateShared, CompactBlockHoldsTheCountsAndTheObjectAlone)
{
    // The record is static and would otherwise carry counts over when the test is repeated in one
    // process.
    s_compactRecord = YAllocations();
    int alive = 0;
    {
        boost::shared_ptr<YTracked> made = Zyn::Memory::AllocateSharedCompact<YTracked>(
            YStaticCountingAllocator<YTracked>(), alive, std::string("a name too long for SSO"),
            false);
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(made->m_name, "a name too long for SSO");
        ASSERT_EQ(s_compactRecord.taken.size(), 1u);
        // The exact sum leaves no room for a stored allocator or object pointer, nor for padding.
        EXPECT_EQ(s_compactRecord.taken[0],
                  sizeof(boost::detail::sp_counted_base) + sizeof(YTracked));
        EXPECT_EQ(made.use_count(), 1);

        boost::shared_ptr<YTracked> self = made->shared_from_this();
        EXPECT_EQ(self.get(), made.get());
        EXPECT_EQ(made.use_count(), 2);
        const boost::weak_ptr<YTracked> weak = made;
        made.reset();
        self.reset();
        EXPECT_EQ(alive, 0);
        EXPECT_TRUE(weak.expired());
        // The block stays while the weak reference does.
        EXPECT_EQ(s_compactRecord.returned, 0u);
    }
    EXPECT_EQ(s_compactRecord.returned, 1u);

    EXPECT_THROW(Zyn::Memory::AllocateSharedCompact<YTracked>(YStaticCountingAllocator<YTracked>(),
                                                              alive, std::string("x"), true),
                 std::runtime_error);
    EXPECT_EQ(alive, 0);
    // The record runs on from above: one block from the successful call and one from the failed
    // call, both returned.
    EXPECT_EQ(s_compactRecord.taken.size(), 2u);
    EXPECT_EQ(s_compactRecord.returned, 2u);
}

} // namespace
