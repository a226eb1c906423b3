// AES against NIST SP 800-38A and `openssl enc`, RSA against `openssl pkeyutl`,
// Base64 against `base64 -w0`.
#include "Zyn/Crypto/Base64.h"
#include "Zyn/Crypto/Keys.h"
#include "Zyn/Crypto/YAesCipher.h"
#include "Zyn/Crypto/YRsaCipher.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "Zyn/Util/Util.h"

#include "ZynTest/Bytes.h"
#include "ZynTest/ExpectYError.h"
#include "ZynTest/RunProgram.h"
#include "ZynTest/TempDir.h"

namespace
{

using namespace Zyn::Crypto;
using ZynTest::Bytes;
using ZynTest::FromHex;
using ZynTest::RandomBytes;
using ZynTest::ToBytes;
using ZynTest::ToStdString;

const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistPlain = "6bc1bee22e409f96e93d7e117393172a"
                               "ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef"
                               "f69f2445df4f9b17ad2b417be66c3710";

TEST(AesCipher, CbcMatchesNistVectors)
{
    YAesCipher cipher(ToBytes(FromHex(kNistKey)),
                      ToBytes(FromHex("000102030405060708090a0b0c0d0e0f")));
    const std::string expected = FromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"
                                         "9cfc4e967edb808d679f777bc6702c7d"
                                         "39f23369a9d9bacfa530e26304231461"
                                         "b2eb05e2c39be9fcda6c19078c6a9d1b");
    const Bytes plain = ToBytes(FromHex(kNistPlain));
    // Padding is off, so 64 bytes in give 64 bytes out and match the vector exactly; with it on, a
    // fifth block would follow the four.
    EXPECT_EQ(ToStdString(cipher.EncryptCBC(plain, false)), expected);
    // Every call starts again at the IV.
    EXPECT_EQ(ToStdString(cipher.EncryptCBC(plain, false)), expected);
    EXPECT_EQ(ToStdString(cipher.DecryptCBC(ToBytes(expected), false)), FromHex(kNistPlain));
}

TEST(AesCipher, CtrMatchesNistVectors)
{
    // The counter block f0f1...feff: the IV's first half and the counter.
    YAesCipher cipher(ToBytes(FromHex(kNistKey)), ToBytes(FromHex("f0f1f2f3f4f5f6f7"
                                                                  "0000000000000000")));
    const std::string expected = FromHex("601ec313775789a5b7a7f504bbf3d228"
                                         "f443e3ca4d62b59aca84e990cacaf5c5"
                                         "2b0930daa23de94ce87017ba2d84988d"
                                         "dfc9c58db67aada613c2dd08457941a6");
    // Goes big-endian into the last eight bytes of the counter block, in place of the IV's zeros.
    // The second block counts on to f8f9fafbfcfdff00, so the vector also covers a carry from one
    // byte to the next.
    const unsigned long long counter = 0xf8f9fafbfcfdfeffull;
    EXPECT_EQ(ToStdString(cipher.EncryptCTR(ToBytes(FromHex(kNistPlain)), counter)), expected);
    EXPECT_EQ(ToStdString(cipher.DecryptCTR(ToBytes(expected), counter)), FromHex(kNistPlain));
    // Five bytes give five bytes, the start of the same keystream.
    EXPECT_EQ(ToStdString(cipher.EncryptCTR(ToBytes(FromHex(kNistPlain).substr(0, 5)), counter)),
              expected.substr(0, 5));
}

TEST(AesCipher, CbcAgreesWithOpensslEncBothWays)
{
    const std::string key = RandomBytes(32, 1);
    const std::string iv = RandomBytes(16, 2);
    YAesCipher cipher(ToBytes(key), ToBytes(iv));
    const std::string keyHex = Zyn::Util::DataToHex(key.data(), 32);
    const std::string ivHex = Zyn::Util::DataToHex(iv.data(), 16);
    // Sizes on both sides of a block boundary, where padding changes: 15 bytes pad to 16, but 16
    // bytes gain a whole block and become 32, as the size check below computes.
    for (const std::size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 1000u, 65536u})
    {
        const std::string plain = RandomBytes(size, static_cast<unsigned int>(size));
        const ZynTest::ProgramResult openssl = ZynTest::RunProgram(
            {"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex}, plain);
        ASSERT_EQ(openssl.exitStatus, 0);
        const Bytes ours = cipher.EncryptCBC(ToBytes(plain), true);
        EXPECT_EQ(ours.Size(), 16 * (size / 16 + 1));
        EXPECT_EQ(ToStdString(ours), openssl.output) << size;
        EXPECT_EQ(ToStdString(cipher.DecryptCBC(ToBytes(openssl.output), true)), plain) << size;

        // The tool takes the whole counter block as its IV, so it is built from the IV's first
        // eight bytes (16 hex digits) and the counter 0xff. A text over 16 bytes then steps to
        // 0x100 and carries.
        const ZynTest::ProgramResult ctr =
            ZynTest::RunProgram({"openssl", "enc", "-aes-256-ctr", "-K", keyHex, "-iv",
                                 ivHex.substr(0, 16) + "00000000000000ff"},
                                plain);
        EXPECT_EQ(ToStdString(cipher.EncryptCTR(ToBytes(plain), 0xff)), ctr.output) << size;
    }
}

TEST(AesCipher, CtrCounterRunsOnAcrossBlocksAndIgnoresTheIvSecondHalf)
{
    const std::string key = RandomBytes(32, 3);
    std::string iv = RandomBytes(16, 4);
    YAesCipher cipher(ToBytes(key), ToBytes(iv));
    // Byte 12 lies in the second half, bytes 8 to 15, which CTR replaces with the counter;
    // changing it must not change the output.
    iv[12] ^= 0x55;
    YAesCipher sameHalf(ToBytes(key), ToBytes(iv));
    const Bytes zeros(32);
    const std::string first = ToStdString(cipher.EncryptCTR(zeros, 41));
    // Where the plaintext blocks are equal, equal output means equal keystream: the second block
    // of a call started at 41 uses counter 42, as does the first block of a call started at 42.
    EXPECT_EQ(first.substr(16), ToStdString(cipher.EncryptCTR(zeros, 42)).substr(0, 16));
    EXPECT_EQ(ToStdString(sameHalf.EncryptCTR(zeros, 41)), first);
    // The carry out of the counter half runs into the IV half.
    const std::string wrapped = ToStdString(cipher.EncryptCTR(zeros, 0xFFFFFFFFFFFFFFFFull));
    // After the all-ones counter the lower half is 0 again. Were the carry dropped, this second
    // block would equal the first block of a call started at 0.
    EXPECT_NE(wrapped.substr(16), ToStdString(cipher.EncryptCTR(zeros, 0)).substr(0, 16));
}

TEST(AesCipher, PassPhraseCipherEqualsRawKeyCipher)
{
    const Bytes iv = ToBytes(RandomBytes(16, 5));
    YAesCipher derived("pass phrase", iv, 0x1122334455667788ull, 100);
    YAesCipher raw(GenerateAesKey("pass phrase", 0x1122334455667788ull, 100), iv);
    // With equal keys, equal ciphertexts show that both constructors also take the IV alike. The
    // 77 bytes are no whole number of blocks, so CBC pads them to 80.
    EXPECT_EQ(ToStdString(derived.GetKey()), ToStdString(raw.GetKey()));
    const Bytes data = ToBytes(RandomBytes(77, 6));
    EXPECT_EQ(ToStdString(derived.EncryptCBC(data, true)), ToStdString(raw.EncryptCBC(data, true)));
    EXPECT_EQ(ToStdString(derived.EncryptCTR(data, 9)), ToStdString(raw.EncryptCTR(data, 9)));
}

TEST(AesCipher, WrongKeyOrCutTextFailsInsteadOfReturningGarbage)
{
    const Bytes iv = ToBytes(RandomBytes(16, 7));
    YAesCipher cipher(ToBytes(RandomBytes(32, 8)), iv);
    YAesCipher other(ToBytes(RandomBytes(32, 9)), iv);
    const Bytes text = cipher.EncryptCBC(ToBytes(RandomBytes(100, 10)), true);
    // A wrong key leaves valid padding about once in 256 tries; this key does not.
    EXPECT_EQ(ZynTest::CatchYError([&] { other.DecryptCBC(text, true); }).code, 47u);
    // 100 bytes were padded to 112; cutting 3 leaves 109, no multiple of 16. With padding on this
    // raises 47, whereas a wrong length with padding off raises 58.
    Bytes cut = text;
    cut.Resize(text.Size() - 3);
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.DecryptCBC(cut, true); }).code, 47u);
}

// A failure is reported with its own cause, whatever an earlier call left
// in the thread's OpenSSL error queue.
TEST(Crypto, FailuresNameTheirOwnCauseNotAStaleOne)
{
    const Bytes iv = ToBytes(RandomBytes(16, 7));
    YAesCipher cipher(ToBytes(RandomBytes(32, 8)), iv);
    YAesCipher other(ToBytes(RandomBytes(32, 9)), iv);
    const Bytes text = cipher.EncryptCBC(ToBytes(RandomBytes(100, 10)), true);
    const Zyn::Crypto::KeyPair pair = Zyn::Crypto::GenerateRsaKeys(2048, 65537);
    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* cause; // empty: the call succeeds
    };
    const Case cases[] = {
        {"AES decrypt with a wrong key", [&] { other.DecryptCBC(text, true); }, "bad decrypt"},
        {"AES decrypt that succeeds", [&] { cipher.DecryptCBC(text, true); }, ""},
        {"a private key that is no PEM",
         [&] { Zyn::Crypto::GetRsaPublicFromPrivate(ToBytes("not a key")); }, "unsupported"},
        {"RSA decrypt of bytes no key made",
         [&] {
             // The 256 bytes match the key's size, so the length check lets them through and
             // OpenSSL gets to judge them.
             const YRsaCipher rsa(Bytes(), pair.second);
             rsa.DecryptPrivate(ToBytes(RandomBytes(256, 3)));
         },
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts each row from an empty queue, so the two errors raised next are the only ones in
        // it and no row depends on the one before.
        ERR_clear_error();
        // What an earlier, unrelated failure of this thread left behind.
        ERR_raise(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
        // Two entries make the check catch both ways of misreading the queue: wrong tag would come
        // out if the oldest entry were reported, bad end line if the newest were.
        ERR_raise(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
        const ZynTest::CaughtError error = ZynTest::CatchYError(c.call);
        // A row without a cause may end here with no error. Should its call raise all the same, it
        // goes on to the checks below and must still not repeat a stale text.
        if (std::string(c.cause).empty() && error.code == 0)
        {
            EXPECT_EQ(ERR_peek_error(), 0u);
            continue;
        }
        EXPECT_NE(error.code, 0u);
        EXPECT_EQ(error.info.find("wrong tag"), std::string::npos) << error.info;
        EXPECT_EQ(error.info.find("bad end line"), std::string::npos) << error.info;
        if (!std::string(c.cause).empty())
        {
            EXPECT_NE(error.info.find(c.cause), std::string::npos) << error.info;
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(AesCipher, BadSizesAndEmptyDataAreRefused)
{
    const Bytes key = ToBytes(RandomBytes(32, 11));
    const Bytes iv = ToBytes(RandomBytes(16, 12));
    EXPECT_EQ(ZynTest::CatchYError([&] { YAesCipher(ToBytes(RandomBytes(31, 1)), iv); }).code, 58u);
    EXPECT_EQ(ZynTest::CatchYError([&] { YAesCipher(key, ToBytes(RandomBytes(15, 1))); }).code,
              58u);
    EXPECT_EQ(
        ZynTest::CatchYError([&] { YAesCipher("p", ToBytes(RandomBytes(17, 1)), 1, 1); }).code,
        58u);

    YAesCipher cipher(key, iv);
    const Bytes seventeen = ToBytes(RandomBytes(17, 13));
    // 17 bytes are no whole number of blocks and nothing may pad them. The 32 bytes below come out
    // as 32, where padding would make them 48.
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.EncryptCBC(seventeen, false); }).code, 58u);
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.DecryptCBC(seventeen, false); }).code, 58u);
    const Bytes thirtyTwo = ToBytes(RandomBytes(32, 14));
    EXPECT_EQ(cipher.EncryptCBC(thirtyTwo, false).Size(), 32u);
    EXPECT_EQ(ToStdString(cipher.DecryptCBC(cipher.EncryptCBC(thirtyTwo, false), false)),
              ToStdString(thirtyTwo));

    const Bytes empty;
    // Empty data has its own code, 17, and is refused even with padding on, where CBC could have
    // produced one block of padding alone.
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.EncryptCBC(empty, true); }).code, 17u);
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.DecryptCBC(empty, true); }).code, 17u);
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.EncryptCTR(empty, 1); }).code, 17u);
    EXPECT_EQ(ZynTest::CatchYError([&] { cipher.DecryptCTR(empty, 1); }).code, 17u);
}

// Generated on the first call and shared by the later ones. The size fixes the numbers used below:
// 2048 bits make blocks of 256 bytes.
const KeyPair& RsaPair()
{
    static const KeyPair s_pair = GenerateRsaKeys(2048, 65537);
    return s_pair;
}

TEST(RsaCipher, RoundTripsEveryAcceptedSize)
{
    const YRsaCipher cipher(RsaPair());
    // 244 is the longest message taken: the length must stay below 256 - 11 = 245, which a later
    // test shows refused. The block is 256 bytes whatever the message's size.
    for (const std::size_t size : {1u, 32u, 64u, 200u, 244u})
    {
        const std::string plain = RandomBytes(size, static_cast<unsigned int>(size));
        const Bytes block = cipher.EncryptPublic(ToBytes(plain));
        EXPECT_EQ(block.Size(), 256u);
        EXPECT_EQ(ToStdString(cipher.DecryptPrivate(block)), plain);
    }
    // Random padding: the same message encrypts differently each time.
    const Bytes message = ToBytes("same message");
    EXPECT_NE(ToStdString(cipher.EncryptPublic(message)),
              ToStdString(cipher.EncryptPublic(message)));
}

TEST(RsaCipher, InteroperatesWithOpensslPkeyutl)
{
    ZynTest::TempDir dir;
    ZynTest::WriteFile(dir / "pub.pem", ToStdString(RsaPair().first));
    ZynTest::WriteFile(dir / "key.pem", ToStdString(RsaPair().second));
    const YRsaCipher cipher(RsaPair());
    const std::string secret = RandomBytes(64, 21);

    // A round trip would hide a mistake that encryption and decryption share, so each direction is
    // run with the tool at the other end.
    const ZynTest::ProgramResult decrypted =
        ZynTest::RunProgram({"openssl", "pkeyutl", "-decrypt", "-inkey", dir / "key.pem",
                             "-pkeyopt", "rsa_padding_mode:pkcs1"},
                            ToStdString(cipher.EncryptPublic(ToBytes(secret))));
    EXPECT_EQ(decrypted.exitStatus, 0);
    EXPECT_EQ(decrypted.output, secret);

    const ZynTest::ProgramResult encrypted =
        ZynTest::RunProgram({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", dir / "pub.pem",
                             "-pkeyopt", "rsa_padding_mode:pkcs1"},
                            secret);
    ASSERT_EQ(encrypted.exitStatus, 0);
    EXPECT_EQ(ToStdString(cipher.DecryptPrivate(ToBytes(encrypted.output))), secret);
}

TEST(RsaCipher, RefusesMissingKeysAndWrongSizes)
{
    const YRsaCipher publicOnly(RsaPair().first, Bytes());
    const YRsaCipher privateOnly(Bytes(), RsaPair().second);
    // Braces are needed: with parentheses C++ would read this line as the declaration of a
    // function, not as an object.
    const YRsaCipher neither{Bytes(), Bytes()};
    const Bytes small = ToBytes("x");
    // A valid block made with the public key alone. As it decrypts further down, the 22 from the
    // ciphers without a private key can only come from the missing key.
    const Bytes block = publicOnly.EncryptPublic(small);
    EXPECT_EQ(ZynTest::CatchYError([&] { publicOnly.DecryptPrivate(block); }).code, 22u);
    EXPECT_EQ(ZynTest::CatchYError([&] { privateOnly.EncryptPublic(small); }).code, 22u);
    EXPECT_EQ(ZynTest::CatchYError([&] { neither.EncryptPublic(small); }).code, 22u);
    EXPECT_EQ(ZynTest::CatchYError([&] { neither.DecryptPrivate(block); }).code, 22u);
    EXPECT_EQ(ToStdString(privateOnly.DecryptPrivate(block)), "x");

    const YRsaCipher cipher(RsaPair());
    // Lengths at and past the limits: 245 is the first message length refused, and 255 and 257
    // enclose the one block length accepted. The empty info below shows that these are refused
    // without OpenSSL's text.
    const std::vector<std::function<void()>> invalid = {
        [&] { cipher.EncryptPublic(Bytes()); },
        [&] { cipher.EncryptPublic(ToBytes(RandomBytes(245, 1))); },
        [&] { cipher.EncryptPublic(ToBytes(RandomBytes(300, 1))); },
        [&] { cipher.DecryptPrivate(Bytes()); },
        [&] { cipher.DecryptPrivate(ToBytes(RandomBytes(255, 1))); },
        [&] { cipher.DecryptPrivate(ToBytes(RandomBytes(257, 1))); }};
    for (const std::function<void()>& call : invalid)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError(call);
        EXPECT_EQ(e.code, 58u);
        EXPECT_EQ(e.info, "");
    }
    // A block of the right size that is not a PKCS#1 block: OpenSSL's text.
    const ZynTest::CaughtError e =
        ZynTest::ExpectYError([&] { cipher.DecryptPrivate(ToBytes(RandomBytes(256, 2))); });
    // The code is the same 58 as for a wrong size; the function name and the filled info tell the
    // two apart.
    EXPECT_EQ(e.code, 58u);
    EXPECT_EQ(e.function, "TranslateError");
    EXPECT_FALSE(e.info.empty());
}

TEST(RsaCipher, KeysOfOtherKindsAreRefusedWithOpensslText)
{
    const KeyPair ec = GenerateEcdsaKeys();
    for (int which = 0; which < 3; ++which)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] {
            // An EC key is well-formed PEM but not RSA, and is tried in each slot; the third round
            // gives a PEM opening line with neither body nor end.
            if (which == 0)
                YRsaCipher(ec.first, Bytes());
            else if (which == 1)
                YRsaCipher(Bytes(), ec.second);
            else
                YRsaCipher(ToBytes("-----BEGIN CERTIFICATE-----\n"), Bytes());
        });
        EXPECT_EQ(e.code, 58u);
        EXPECT_FALSE(e.info.empty());
    }
}

TEST(Base64, AgreesWithCoreutilsBothWays)
{
    // The sizes 1 to 5 cover every remainder by 3, and so all endings: two padding signs, one and
    // none.
    for (const std::size_t size : {1u, 2u, 3u, 4u, 5u, 100u, 1000u, 65537u})
    {
        const std::string bytes = RandomBytes(size, static_cast<unsigned int>(size) + 100);
        const Zyn::YString ours = Base64EncodeData(ToBytes(bytes));
        const ZynTest::ProgramResult reference = ZynTest::RunProgram({"base64", "-w0"}, bytes);
        EXPECT_EQ(std::string(ours), reference.output) << size;
        EXPECT_EQ(ours.find('\n'), std::string::npos);
        const ZynTest::ProgramResult decoded =
            ZynTest::RunProgram({"base64", "-d"}, std::string(ours));
        EXPECT_EQ(decoded.output, bytes);
        EXPECT_EQ(ToStdString(Base64DecodeData(Zyn::YString(reference.output))), bytes) << size;
    }
    // 100 bytes make 34 groups of three, the last one padded, and each group gives four
    // characters: 34 * 4 = 136.
    EXPECT_EQ(Base64EncodeData(ToBytes(RandomBytes(100, 1))).size(), 136u);
    EXPECT_EQ(std::string(Base64EncodeData(Bytes())), "");
    EXPECT_EQ(Base64DecodeData("").Size(), 0u);
}

TEST(Base64, InvalidTextRaisesInsteadOfDecodingPartly)
{
    // Length alone does not expose several of these: QU=D and QUJDRA==QUJD are whole groups of
    // four with padding in the wrong place, and QUJD-_== uses the URL alphabet. The last text has
    // four characters but five bytes.
    const char* const invalid[] = {"A",         "QQ",           "QUJD\n",   "QUJ",
                                   "QU=D",      "Q===",         "====",     "QUJD*UJD",
                                   "QUJD QUJD", "QUJDRA==QUJD", "QUJD-_==", "\xC3\xA9QUJ"};
    for (const char* text : invalid)
    {
        const ZynTest::CaughtError e = ZynTest::ExpectYError([&] { Base64DecodeData(text); });
        EXPECT_EQ(e.code, 58u) << text;
        EXPECT_EQ(e.info, "Invalid Base64 text");
    }
    // The refused QQ with its padding added decodes, so the missing padding was what made it
    // invalid.
    EXPECT_EQ(ToStdString(Base64DecodeData("QQ==")), "A");
    EXPECT_EQ(ToStdString(Base64DecodeData("QUI=")), "AB");
}

} // namespace
