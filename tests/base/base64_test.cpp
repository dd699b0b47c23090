/*
 * Round-trips padded standard Base64, including a NUL and a 0xff byte among the inputs. Decoding
 * skips line breaks but reports any other bad input by the offset of its first bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodesAndDecodesWithPadding) {
  struct Row {
    std::string bytes, text;
  } rows[] = {{"", ""},
              {"a", "YQ=="},
              {"ab", "YWI="},
              {"abc", "YWJj"},
              {"abcd", "YWJjZA=="},
              {std::string("\0\xff\x10", 3), "AP8Q"},
              {"v=0\r\n", "dj0wDQo="}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(base::Base64Encode(r.bytes), r.text);
    auto back = base::Base64Decode(r.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r.bytes);
  }
  EXPECT_EQ(base::Base64Decode("YW\r\nJj\n").value_or("?"), "abc") << "line breaks are skipped";
}

TEST(Base64, RejectsWhatIsNotPaddedStandardBase64) {
  struct Row {
    std::string text;
    int at;
  } rows[] = {{"not base64!", 3}, {"YQ", 0},   {"YWJjZ", 4}, {"Y===", 1},
              {"YQ==YQ==", 4},    {"YW-j", 2}, {"YW_j", 2},  {"YQ=a", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = base::Base64Decode(r.text);
    ASSERT_FALSE(got) << *got;
    // The offset points at a bad character ("YW-j" at 2) or at the start of an incomplete or
    // post-padding group ("YWJjZ" at 4).
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(r.at));
  }
}

}  // namespace
