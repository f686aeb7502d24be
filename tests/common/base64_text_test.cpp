/*
 * Checks base64, white-space trimming and percent-encoding against fixed strings, plus a base64
 * round trip over generated bytes. The tests share no state, so they can run in any order. A
 * decode result is tested for success before its value is read, since a refusal carries none.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    // Encoding comes before the push, so lengths 0 to 39 are covered, with every padding case.
    auto enc = common::base64_encode(bytes);
    auto dec = common::base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, bytes);
    // The cast keeps the low eight bits: i = 2 gives 274, stored as 18.
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
  EXPECT_EQ(common::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(common::base64_encode("fo"), "Zm8=");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"Zm8=", "fo"},
      {"  Zm9v\n", "foo"},      // surrounding white space is removed
      {"\u3000Zg==\u3000", "f"},  // also Unicode blanks
      {"", ""},
      {"Zm8", nullptr},         // missing pad
      {"Zg=", nullptr},
      {"Zm9v\nYmFy", nullptr},  // line break inside
      {"Zm9=", nullptr},        // non-canonical: unused bits set
      {"Zh==", nullptr},
      {"Zg==Zg==", nullptr},    // padding in the middle
      {"Z===", nullptr},
      {"Zm-v", nullptr},        // URL-safe alphabet is not standard
      {"Zm9v YmFy", nullptr},
  };
  for (const auto& c : cases) {
    auto got = common::base64_decode(c.text);
    // An empty expected string is not null, so empty text must decode successfully to nothing.
    if (c.expected) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.expected) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(TrimUnicodeSpace, TrimsOnlyWhiteSpace) {
  EXPECT_EQ(common::trim_unicode_space(" \t tasks.json \r\n"), "tasks.json");
  EXPECT_EQ(common::trim_unicode_space("\u00a0\u3000a b\u2029\u0085"), "a b");
  EXPECT_EQ(common::trim_unicode_space("   "), "");
  EXPECT_EQ(common::trim_unicode_space("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_EQ(common::trim_unicode_space("你好\u3000"), "你好");
  // A byte that is invalid UTF-8 stays, while the space after it goes.
  EXPECT_EQ(common::trim_unicode_space("\xff "), "\xff");
}

}  // namespace

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(common::percent_encode("12 34"), "12%2034");
  EXPECT_EQ(common::percent_encode("密"), "%E5%AF%86");
  EXPECT_EQ(common::percent_encode("a-._~Z9"), "a-._~Z9");
  EXPECT_EQ(common::percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // Passing false encodes the tilde too.
  EXPECT_EQ(common::percent_encode("a-._~Z9", false), "a-._%7EZ9");
}
