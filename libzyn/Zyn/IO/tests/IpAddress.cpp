/*
 * Checks the conversion between endpoint texts and address and port pairs in both directions.
 * Tables of texts go through ParseIpAddress, which must give the expected pair or, for a bad port,
 * raise a parse error. CreateIpAddress is compared with literal texts, and its output is then fed
 * back to ParseIpAddress to show that the two agree.
 */
#include <string>

#include <gtest/gtest.h>

#include "Zyn/Exception/ErrorCodes.h"
#include "Zyn/IO/IpAddress.h"

#include "ZynTest/ExpectYError.h"

using Zyn::IO::CreateIpAddress;
using Zyn::IO::ParseIpAddress;

namespace
{
struct ParseCase
{
    const char* text;
    const char* address;
    unsigned short port;
};

TEST(IpAddress, ParsesEndpointTexts)
{
    // A missing or empty port gives 0. The port accepts a base prefix, a leading blank and
    // trailing text, so 0x50 is 5 * 16 = 80 and 80abc is 80. Several colons without brackets are
    // one bare IPv6 address, never a port.
    const ParseCase cases[] = {
        {"10.0.0.1:5120", "10.0.0.1", 5120},
        {"0.0.0.0:5120", "0.0.0.0", 5120},
        {"10.0.0.1", "10.0.0.1", 0},
        {"10.0.0.1:", "10.0.0.1", 0},
        {"10.0.0.1:0x50", "10.0.0.1", 80},
        {"10.0.0.1: 80 ", "10.0.0.1", 80},
        {"10.0.0.1:80abc", "10.0.0.1", 80},
        {"[::1]:5120", "::1", 5120},
        {"[::1]", "::1", 0},
        {"[::1]5120", "::1", 0},
        {"::1", "::1", 0},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 0},
        {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80},
        {"localhost:5120", "localhost", 5120},
        {"localhost", "localhost", 0},
        {"host.example:80", "host.example", 80},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::pair<Zyn::YString, unsigned short> parsed = ParseIpAddress(c.text);
        EXPECT_EQ(parsed.first, c.address);
        EXPECT_EQ(parsed.second, c.port);
    }
}

TEST(IpAddress, RejectsPortsThatAreNotNumbers)
{
    // 70000 is a number but exceeds 65535, the largest port, so it fails like plain letters do.
    for (const char* text : {"10.0.0.1:abc", "10.0.0.1:70000", ":abc", "[::1]:x", "host:-"})
    {
        SCOPED_TRACE(text);
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&]() { ParseIpAddress(text); });
        EXPECT_EQ(e.code, Zyn::ZYNERR_PARSE_FAILURE);
    }
}

TEST(IpAddress, WritesEndpointTexts)
{
    EXPECT_EQ(CreateIpAddress("10.0.0.5", 5120), "10.0.0.5:5120");
    // A port already in the address text is replaced, not kept or doubled.
    EXPECT_EQ(CreateIpAddress("10.0.0.5:99", 5120), "10.0.0.5:5120");
    EXPECT_EQ(CreateIpAddress("10.0.0.5", 0), "10.0.0.5");
    EXPECT_EQ(CreateIpAddress("::1", 5120), "[::1]:5120");
    EXPECT_EQ(CreateIpAddress("::ffff:10.0.0.1", 80), "[::ffff:10.0.0.1]:80");
    EXPECT_EQ(CreateIpAddress("[::1]:7", 5120), "[::1]:5120");
    EXPECT_EQ(CreateIpAddress("::1", 0), "::1");
    // What CreateIpAddress writes, ParseIpAddress reads back.
    for (const char* address : {"10.0.0.5", "::1", "fe80::1", "::ffff:10.0.0.1"})
    {
        const std::pair<Zyn::YString, unsigned short> back =
            ParseIpAddress(CreateIpAddress(address, 443));
        EXPECT_EQ(back.first, address);
        EXPECT_EQ(back.second, 443);
    }
}
} // namespace
