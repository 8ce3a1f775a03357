/*
 * Table-driven unit tests for the string and crypto helpers. Each case pairs an input with the
 * expected output, and a failing case prints its input, or the input's hex form, so that it can be
 * found. The cases fix edge behaviour that callers rely on: escaping of invalid bytes, empty
 * pieces, strict Base64 padding and UTF-8 cut points.
 */
#include "pkg/base/strings.h"

#include <gtest/gtest.h>

#include "pkg/base/crypto.h"

namespace korvel {
namespace {

TEST(Quote, EscapesLikeMessagesNeed) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"default", "\"default\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"ñandú", "\"ñandú\""},
      {std::string("\xff"), "\"\\xff\""},
      {"", "\"\""},
  };
  // Covers quote and backslash escapes, C escapes, \x escapes for control bytes, DEL and the
  // invalid byte FF, raw pass-through of valid UTF-8, and the empty string.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Strings, SplitAndTrimKeepsOrderAndDuplicates) {
  // Blank pieces are dropped and the repeated "a" is kept; plain Split keeps the empty middle
  // piece.
  EXPECT_EQ(SplitAndTrim(" a, b ,,a , "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(SplitAndTrim("").empty());
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, Base64RoundTripsAndIsStrict) {
  // Lengths 0 to 4 reach every leftover case of the encoder, and the 0xFE run sets high bits.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string(32, '\xfe')}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64URLDecodeRaw(Base64URLEncodeRaw(s)), s);
  }
  EXPECT_EQ(Base64URLEncodeRaw("\xfb\xff"), "-_8");
  // A newline, a length that is not a multiple of four, non-zero bits under the padding, and '='
  // in the unpadded form are each refused.
  EXPECT_FALSE(Base64Decode("Zm9v\n"));
  EXPECT_FALSE(Base64Decode("Zm8"));
  EXPECT_FALSE(Base64Decode("Zm9="));  // non-zero padding bits
  EXPECT_FALSE(Base64URLDecodeRaw("Zm9v="));
}

TEST(Strings, HexAndInts) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_FALSE(ParseInt("4 2"));
  EXPECT_FALSE(ParseInt(""));
  // Twenty digits exceed int64, so the parse reports out of range.
  EXPECT_FALSE(ParseInt("99999999999999999999"));
}

TEST(Crypto, HashesAndComparisons) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 holds the version digit of the 36-character text.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(NewUUID(), u);
  auto k = RandomHex32();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Strings, CapTextKeepsShortTextAndCutsLongTextOnCharacterBoundaries) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"", 0, ""},
      {"abcdef", 3, "abc ...(cut from 6 bytes)"},
      // "é" is two bytes; cutting after its first byte backs up before it.
      {"a\xC3\xA9z", 2, "a ...(cut from 4 bytes)"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC ...(cut from 6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapText(c.in, c.max), c.want) << c.in;
  // A run of 1 << 20 one-byte characters cut at 256 leaves exactly 256 bytes plus the suffix.
  EXPECT_EQ(CapText(std::string(1 << 20, 'x'), 256).size(), 256 + std::string(" ...(cut from 1048576 bytes)").size());
}

TEST(Strings, ValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // two-, three- and four-byte forms
      {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF, the last code point
      {"\x80", false},                                      // a continuation byte alone
      {"\xC3", false},                                      // a sequence cut short
      {"\xC3(", false},                                     // a sequence broken by ASCII
      {"\xC0\xAF", false},                                  // an overlong "/"
      {"\xE0\x80\xAF", false},                              // another overlong "/"
      {"\xED\xA0\x80", false},                              // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},                          // above U+10FFFF
      {"\xFF", false},
  };
  // Failures print hex because most of these inputs are not printable.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << HexEncode(c.in);
}

TEST(Strings, HTMLEscapeNeutralisesMarkupAndQuotes) {
  EXPECT_EQ(HTMLEscape("/a?x=\"><script>alert('1')</script>&y"),
            "/a?x=&#34;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;y");
  EXPECT_EQ(HTMLEscape("plain/path"), "plain/path");
}

TEST(Strings, PercentDecodeLenientAndStrict) {
  struct Case {
    std::string in;
    bool plus, strict;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2bc", false, true, "a/b+c"}, {"a+b", true, true, "a b"},          {"a+b", false, true, "a+b"},
      {"100%", false, false, "100%"},      {"100%", false, true, std::nullopt}, {"%zz%41", false, false, "%zzA"},
      {"%zz", false, true, std::nullopt},  {"%4", false, true, std::nullopt},
  };
  // Lenient mode keeps a bad '%' and the text after it, strict mode refuses it, and a '%' followed
  // by one digit is malformed.
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus, c.strict), c.want) << c.in;
}

}  // namespace
}  // namespace korvel
