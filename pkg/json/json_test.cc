/*
 * Checks Encode's key order, escaping and number forms, Reader's key matching, type and null
 * rules, and Parse's size cap and syntax errors.
 */
#include "pkg/json/json.h"

#include <gtest/gtest.h>

namespace korvel::json {
namespace {

TEST(Encode, MapsSortedRecordsInFieldOrder) {
  Map m;
  m["zeta"] = 1;
  m["Alpha"] = true;
  m["alpha"] = nullptr;
  // Map keys sort by bytes, so "Alpha" (0x41) comes before "alpha" and "zeta".
  EXPECT_EQ(Encode(m), R"({"Alpha":true,"alpha":null,"zeta":1})");
  Record r;
  r["id"] = "x";
  r["label"] = "y";
  r["created_at"] = TimeText(Time());
  // A default Time is the zero time, written as year 1.
  EXPECT_EQ(Encode(r), R"({"id":"x","label":"y","created_at":"0001-01-01T00:00:00Z"})");
}

TEST(Encode, EscapesHtmlAndControlCharacters) {
  Map m = "<a href='x'>&</a>\n\x01\"\\";
  EXPECT_EQ(Encode(m), R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e\n\u0001\"\\")");
  // A lone 0xFF byte is no UTF-8 lead and becomes U+FFFD.
  EXPECT_EQ(Encode(Map(std::string("ok\xff"))), R"("ok\ufffd")");
  EXPECT_EQ(Encode(Map("\xe2\x80\xa8")), R"("\u2028")");
  EXPECT_EQ(Encode(Map("ñ")), "\"ñ\"");
}

TEST(Encode, Numbers) {
  EXPECT_EQ(Encode(Map(1.5)), "1.5");
  EXPECT_EQ(Encode(Map(100.0)), "100");
  EXPECT_EQ(Encode(Map(1e21)), "1e+21");
  // to_chars gives "1e-07"; Encode drops the exponent's leading zero.
  EXPECT_EQ(Encode(Map(1e-7)), "1e-7");
  EXPECT_EQ(Encode(Map(-3)), "-3");
  EXPECT_EQ(Encode(Map(18446744073709551615ull)), "18446744073709551615");
}

TEST(Reader, CaseInsensitiveKeysTypesAndNull) {
  // Holds both "Label" and "label", an explicit null, a whole float, and an unknown key that
  // Reader ignores.
  auto v = Parse(R"({"Label":"a","label":"exact","Reusable":true,"days":null,"Tags":["x","y"],"n":3.0,"junk":1})");
  ASSERT_TRUE(v);
  Reader r(*v, "req");
  std::string label;
  ASSERT_TRUE(r.Get("label", label));
  EXPECT_EQ(label, "exact");
  bool reusable = false;
  ASSERT_TRUE(r.Get("reusable", reusable));
  EXPECT_TRUE(reusable);
  int64_t days = 7;
  ASSERT_TRUE(r.Get("days", days));
  EXPECT_EQ(days, 7) << "null leaves the field as it was";
  std::vector<std::string> tags;
  ASSERT_TRUE(r.Get("tags", tags));
  EXPECT_EQ(tags.size(), 2u);
  int64_t n = 0;
  // No key is exactly "N", so case folding finds "n", and its 3.0 converts to 3.
  ASSERT_TRUE(r.Get("N", n));
  EXPECT_EQ(n, 3);
  std::string wrong;
  auto st = r.Get("reusable", wrong);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrType));
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal bool into field req.reusable of type string");
}

TEST(Parse, CapAndSyntax) {
  // The quotes make the body kMaxBody + 2 bytes, just over the cap.
  std::string big = "\"" + std::string(kMaxBody, 'a') + "\"";
  auto r = Parse(big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
  // Truncated JSON parses to a discarded value.
  auto s = Parse("{\"a\":");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrSyntax));
}

}  // namespace
}  // namespace korvel::json
