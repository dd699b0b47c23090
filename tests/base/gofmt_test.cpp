/*
 * Tests base::Sprintf and base::Sprint against fixed expected strings. A record takes part by
 * returning a tuple of base::Field name-value pairs from goFields. %v prints those as values in
 * braces, %+v prints them as name:value pairs, and nested records print inside. Mistakes such as a
 * missing argument or a wrong verb appear inline as %! markers instead of failing. Check runs a
 * table and names the failing row.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace {

struct Inner {
  int A = 1;
  std::string B = "x";
  // The field order in the tuple is the print order.
  auto goFields() const { return std::tuple{base::Field("A", A), base::Field("B", B)}; }
};

struct Answer {
  int Code = 200;
  int Status = 1;
  std::string Message = "success";
  std::string Token;
  Inner Data;
  auto goFields() const {
    return std::tuple{base::Field("Code", Code), base::Field("Status", Status),
                      base::Field("Message", Message), base::Field("Token", Token),
                      base::Field("Data", Data)};
  }
};

struct Row {
  const char* name;
  std::string got;
  std::string want;
};

void Check(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

TEST(Sprintf, PrintfVerbsAndFlags) {
  Check({
      {"text", base::Sprintf("%s:%s.txt", "2024-05-01", "G1"), "2024-05-01:G1.txt"},
      {"int", base::Sprintf("%d ms", 500), "500 ms"},
      {"negative", base::Sprintf("%d", -42), "-42"},
      {"zero pad", base::Sprintf("%02d:%03d", 7, 5), "07:005"},
      {"zero pad negative", base::Sprintf("%05d", -42), "-0042"},
      {"width", base::Sprintf("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]"},
      {"fixed", base::Sprintf("%.2f", 3.14159), "3.14"},
      {"fixed no fraction", base::Sprintf("%.0f", 2.5), "2"},
      {"fixed default", base::Sprintf("%f", 1.5), "1.500000"},
      {"hex", base::Sprintf("%x %X %02x", 255, 255, 10), "ff FF 0a"},
      {"bool", base::Sprintf("%t %t", true, false), "true false"},
      {"percent", base::Sprintf("100%%"), "100%"},
      {"unsigned 64", base::Sprintf("%d", std::uint64_t{18446744073709551615u}),
       "18446744073709551615"},
      {"precision truncates text", base::Sprintf("%.3s", "abcdef"), "abc"},
      {"quoted", base::Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
  });
}

TEST(Sprintf, DefaultForms) {
  const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  Check({
      {"v of text and number", base::Sprintf("%v|%v|%v", "x", 12500, true), "x|12500|true"},
      {"float shortest", base::Sprintf("%v", 0.1), "0.1"},
      {"float whole", base::Sprintf("%v", 12500.0), "12500"},
      {"float exponent from 1e6", base::Sprintf("%v %v", 1e6, 1234567.0), "1e+06 1.234567e+06"},
      {"float below 1e-4", base::Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {"float32 shortest", base::Sprintf("%v", 0.1f), "0.1"},
      {"float specials",
       base::Sprintf("%v %v %v", std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), std::nan("")),
       "+Inf -Inf NaN"},
      {"nil error", base::Sprintf("%v", base::Error()), "<nil>"},
      {"error", base::Sprintf("%v", base::Error("read timeout")), "read timeout"},
      {"error with empty text", base::Sprintf("[%v]", base::Error("")), "[]"},
      {"sequence", base::Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {"empty sequence", base::Sprintf("%v", std::vector<int>{}), "[]"},
      {"map sorted", base::Sprintf("%v", m), "map[a:1 b:2]"},
  });
}

TEST(Sprintf, Records) {
  const Answer a;
  Answer empty;
  empty.Message = "";
  Check({
      {"values in braces", base::Sprintf("%v", a), "{200 1 success  {1 x}}"},
      {"field names", base::Sprintf("%+v", a),
       "{Code:200 Status:1 Message:success Token: Data:{A:1 B:x}}"},
      {"pointer at top", base::Sprintf("%v", &a), "&{200 1 success  {1 x}}"},
      {"null pointer", base::Sprintf("%v", static_cast<const Answer*>(nullptr)), "<nil>"},
      {"empty texts keep their place", base::Sprintf("%v", empty), "{200 1   {1 x}}"},
  });
}

TEST(Sprintf, MistakesAreVisibleNotFatal) {
  Check({
      {"missing", base::Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", base::Sprintf("%s", "a", 3), "a%!(EXTRA int=3)"},
      {"wrong verb", base::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"bool as number", base::Sprintf("%d", true), "%!d(bool=true)"},
      {"no verb", base::Sprintf("50%"), "50%!(NOVERB)"},
      {"nil with s", base::Sprintf("%s", base::Error()), "%!s(<nil>)"},
  });
}

TEST(Sprint, SpaceOnlyBetweenTwoNonTexts) {
  // A space goes only between two neighbours that are both not texts: in "1 2a3 4.5" only 1,2 and
  // 3,4.5 are separated. An Error counts as a non-text.
  Check({
      {"text then number", base::Sprint("Frame size: ", 480), "Frame size: 480"},
      {"number then text", base::Sprint(480, "x"), "480x"},
      {"two numbers", base::Sprint(1, 2, "a", 3, 4.5), "1 2a3 4.5"},
      {"texts", base::Sprint("a", "b"), "ab"},
      {"error is not text", base::Sprint(base::Error("e"), 5), "e 5"},
      {"bool", base::Sprint("Show ads: ", true), "Show ads: true"},
  });
}

}  // namespace
