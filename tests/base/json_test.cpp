/*
 * Checks the JSON text written for floats, strings and nested values, compact and indented, then
 * parsing and the lookup of members by name.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace quelvox {
namespace {

// Plain notation runs from 0.000001 up to below 1e21, and exponents are not padded: 1e-7, where
// FormatG would write 1e-07.
TEST(EncodeJSON, FloatsUseGoShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {1.234, "1.234"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e-10, "2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.in), c.want) << c.in;
}

// Members come out in the order they were added, not sorted: "type" stays before "a". U+2028 is
// escaped like the HTML characters, but é is kept.
TEST(EncodeJSON, KeepsFieldOrderAndEscapesHTML) {
  Json j;
  j["type"] = "done";
  j["a"] = 1;
  j["text"] = "<b>&\"\\\n\x01\xe2\x80\xa8 é";
  j["list"] = Json::array({1.5, true, nullptr});
  j["empty"] = Json::object();
  EXPECT_EQ(
      EncodeJSON(j),
      R"({"type":"done","a":1,"text":"\u003cb\u003e\u0026\"\\\n\u0001\u2028 é","list":[1.5,true,null],"empty":{}})");
}

TEST(EncodeJSON, ReplacesInvalidUTF8) {
  EXPECT_EQ(EncodeJSON(Json("a\xff"
                            "b\xc3")),
            R"("a\ufffdb\ufffd")");
}

TEST(EncodeJSON, IndentedForm) {
  Json j;
  j["a"] = Json::array({1, 2});
  j["b"] = Json::array();
  EXPECT_EQ(EncodeJSONIndent(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": []\n}");
}

// Lookup ignores case, so "word" finds "Word". A missing name and a value that is not an object
// both give a null pointer.
TEST(ParseJSON, ReportsErrorsAndFindsMembersLeniently) {
  EXPECT_FALSE(ParseJSON("{\"a\":").has_value());
  auto j = ParseJSON(R"({"Word":"x","word2":1,"START":2})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*FindMember(*j, "word"), "x");
  EXPECT_EQ(*FindMember(*j, "start"), 2);
  EXPECT_EQ(FindMember(*j, "end"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "a"), nullptr);
}

}  // namespace
}  // namespace quelvox
