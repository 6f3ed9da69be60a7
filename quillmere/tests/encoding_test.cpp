/*
 * Tests the encoders, the strict decoders and hex-printed digests from util/encoding.h against
 * fixed inputs and their expected outputs.
 */
#include <gtest/gtest.h>

#include "util/encoding.h"

TEST(Base64, EncodesBothAlphabets) {
    EXPECT_EQ(util::base64(""), "");
    // "f" is 0x66 = 01100110, split into 011001 and a zero-filled 100000, giving "Zg"; the
    // standard form pads to four characters, while the URL form drops the padding.
    EXPECT_EQ(util::base64("f"), "Zg==");
    EXPECT_EQ(util::base64("fo"), "Zm8=");
    EXPECT_EQ(util::base64("foo"), "Zm9v");
    // These bytes split into 111110 111111 111110 111111, that is indexes 62 and 63, the only two
    // where the alphabets differ.
    EXPECT_EQ(util::base64("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(util::base64url("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(util::base64url("f"), "Zg");
    EXPECT_EQ(util::base64url("fo"), "Zm8");
}

TEST(Base64, DecodersAreStrict) {
    EXPECT_EQ(util::base64url_decode("Zm8"), "fo");
    EXPECT_EQ(util::base64url_decode("-_-_"), "\xfb\xff\xbf");
    EXPECT_EQ(util::base64url_decode(""), "");
    EXPECT_FALSE(util::base64url_decode("Zm8="));   // padding
    EXPECT_FALSE(util::base64url_decode("+/+/"));   // other alphabet
    // Three characters hold 18 bits but two bytes need only 16; the last two bits of '9' (61,
    // 111101) are 01, not zero.
    EXPECT_FALSE(util::base64url_decode("Zm9"));    // spare bits set
    EXPECT_FALSE(util::base64url_decode("Zm9vY"));  // one character left over

    EXPECT_EQ(util::base64_decode("Zm8="), "fo");
    EXPECT_EQ(util::base64_decode("Zm8"), "fo");
    EXPECT_EQ(util::base64_decode("+/+/"), "\xfb\xff\xbf");
    EXPECT_FALSE(util::base64_decode("Zm8=="));
    EXPECT_FALSE(util::base64_decode("Zg=a"));
    EXPECT_FALSE(util::base64_decode("-_-_"));
}

TEST(Sha256, KnownDigestsInHex) {
    EXPECT_EQ(util::hex_text(util::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(util::hex_text(util::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
