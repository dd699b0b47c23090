/*
 * Checks how api::ApiClientResponse decodes the backend's JSON answer, where Decode returns an
 * error that is true on failure. It also checks the typed lookups TextOf, NumberOf and ObjectOf on
 * the data object. Keys match whatever their letter case, and the type of each known field is
 * enforced.
 */
#include "backend/answer.h"

#include <gtest/gtest.h>

namespace {

TEST(ApiClientResponse, DecodesKeysRegardlessOfCase) {
  api::ApiClientResponse r;
  ASSERT_FALSE(r.Decode(R"({"CODE":200,"Status":1,"message":"ok","Data":{"b":1.5,"a":"x"}})"));
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Message, "ok");
  // In the %v form the data keys print sorted, so a comes before b even though b came first in the
  // answer.
  EXPECT_EQ(base::Sprintf("%v", r), "{200 1 ok  map[a:x b:1.5]}");
}

TEST(ApiClientResponse, UndecodableAnswers) {
  // Each body breaks the expected shape in one way. These are: not JSON, a code as text or a
  // fraction, a status as a bool, data as an array or a text, a message as a number, a top-level
  // array, and nothing at all.
  const char* bodies[] = {
      "<html><body>502 Bad Gateway</body></html>",
      R"({"code":"200"})",
      R"({"status":true})",
      R"({"code":200.5})",
      R"({"data":[1,2]})",
      R"({"data":"x"})",
      R"({"message":5})",
      R"([1,2])",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    api::ApiClientResponse r;
    EXPECT_TRUE(r.Decode(body));
  }
}

TEST(ApiClientResponse, LenientWhereTheWireIs) {
  api::ApiClientResponse r;
  // A bare null decodes without error and leaves every field at its default.
  EXPECT_FALSE(r.Decode("null"));
  // Text after the object and unknown keys are accepted, and a null data stays null, printing as
  // map[].
  EXPECT_FALSE(r.Decode(R"({"code":200,"data":null,"extra":[1]} trailing)"));
  EXPECT_TRUE(r.Data.is_null());
  EXPECT_EQ(base::Sprintf("%v", r), "{200 0   map[]}");
}

TEST(DataValues, TypedLookups) {
  const auto data = nlohmann::json::parse(
      R"({"plate_number":"B1","lpr_detected":0.5,"image":{"vehicle":"v"},"n":null,"t":5})");
  EXPECT_EQ(api::TextOf(data, "plate_number"), "B1");
  // Each lookup returns nothing when the value has another type or is null, rather than converting
  // it.
  EXPECT_EQ(api::TextOf(data, "t"), std::nullopt) << "a number is not a text";
  EXPECT_EQ(api::NumberOf(data, "lpr_detected"), 0.5);
  EXPECT_EQ(api::NumberOf(data, "n"), std::nullopt);
  ASSERT_NE(api::ObjectOf(data, "image"), nullptr);
  EXPECT_EQ(api::ObjectOf(data, "plate_number"), nullptr);
}

}  // namespace
