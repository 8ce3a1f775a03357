/*
 * Pins the policy reader's behaviour with examples: comment stripping case by case, decoding of
 * every field including nulls, case-insensitive field names, exact type-error messages, syntax
 * errors that carry a position, and encoding that reads back to an equal policy. Each test goes
 * only through StripComments, ParsePolicy and EncodePolicy.
 */
#include <gtest/gtest.h>

#include "pkg/json/json.h"
#include "pkg/server/acl/acl.h"

namespace korvel::acl {
namespace {

// Each case pairs an input with its exact expected output; a failure prints the case name.
TEST(StripComments, Table) {
  struct Case {
    std::string name, in, want;
  };
  // In "crlf" the kept lines keep their '\r' while the comment line becomes empty without one, so
  // "{\r\n// c\r\n}\r\n" gives "{\r\n\n}\r\n". In "trailing comment with a quote stays" the quote
  // after "//" keeps the whole line.
  const Case cases[] = {
      {"no comments", "{\"a\": 1}\n", "{\"a\": 1}\n"},
      {"whole line", "{\n// groups\n\"a\": 1}", "{\n\n\"a\": 1}"},
      {"indented whole line", "{\n   \t// note\n}", "{\n\n}"},
      {"whole line with a quote", "{\n  // say \"hi\"\n}", "{\n\n}"},
      {"blank lines before a comment line go too", "{\n\n  \n// x\n}", "{\n\n}"},
      {"blank lines elsewhere stay", "{\n\n\n}", "{\n\n\n}"},
      {"trailing", "  \"a\": 1, // one\n", "  \"a\": 1, \n"},
      {"trailing without space", "\"a\": 1// one", "\"a\": 1"},
      {"url in a value stays", "\"u\": \"http://x/y\",\n", "\"u\": \"http://x/y\",\n"},
      {"url then trailing comment", "\"u\": \"http://x\", // note\n", "\"u\": \"http://x\", \n"},
      {"trailing comment with a quote stays", "\"a\": 1, // say \"hi\"\n", "\"a\": 1, // say \"hi\"\n"},
      {"comment at the end without line break", "{}\n// end", "{}\n"},
      {"crlf", "{\r\n// c\r\n}\r\n", "{\r\n\n}\r\n"},
      {"single slash is not a comment", "\"a\": 1 / 2", "\"a\": 1 / 2"},
      {"empty", "", ""},
      {"only a comment", "// nothing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.name;
}

// One document exercises every field: a null group list becomes empty, a null host becomes "", a
// null acls element becomes a default entry, an entry without lists keeps them empty, and the
// unknown somethingElse key is ignored.
TEST(ParsePolicy, DecodesAllFields) {
  auto p = ParsePolicy(R"({
    // Who is who.
    "groups": {"group:eng": ["alice@example.com", "tag:ci"], "group:empty": null},
    "hosts": {"db": "10.0.5.0/24", "blank": null},
    "acls": [
      {"action": "accept", "src": ["group:eng"], "dst": ["db:5432"]}, // trailing
      null,
      {"action": "deny"}
    ],
    "tagOwners": {"tag:ci": ["alice@example.com"]},
    "disableRelay": true,
    "somethingElse": {"ignored": [1, 2]}
  })");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Groups.at("group:eng"), (std::vector<std::string>{"alice@example.com", "tag:ci"}));
  EXPECT_TRUE(p->Groups.at("group:empty").empty());
  EXPECT_EQ(p->Hosts.at("db"), "10.0.5.0/24");
  EXPECT_EQ(p->Hosts.at("blank"), "");
  ASSERT_EQ(p->ACLs.size(), 3u);
  EXPECT_EQ(p->ACLs[0], (ACLEntry{"accept", {"group:eng"}, {"db:5432"}}));
  EXPECT_EQ(p->ACLs[1], ACLEntry{});
  EXPECT_EQ(p->ACLs[2], (ACLEntry{"deny", {}, {}}));
  EXPECT_TRUE(p->TagOwners.contains("tag:ci"));
  EXPECT_TRUE(p->DisableRelay);
}

// Field names match in any letter case, but keys inside maps keep their own.
TEST(ParsePolicy, KeysIgnoreCaseExactWins) {
  auto p = ParsePolicy(R"({"ACLs": [{"ACTION": "accept", "Src": ["*"], "DST": ["*:*"]}], "TAGOWNERS": {"tag:a": []},
                           "DisableRelay": true, "Groups": {"group:X": ["1.2.3.4"]}})");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->ACLs.size(), 1u);
  EXPECT_EQ(p->ACLs[0], (ACLEntry{"accept", {"*"}, {"*:*"}}));
  EXPECT_TRUE(p->TagOwners.contains("tag:a"));
  EXPECT_TRUE(p->DisableRelay);
  // Map keys are names, not fields: their case is kept.
  EXPECT_TRUE(p->Groups.contains("group:X"));

  // With two spellings present, the exact one wins wherever it stands.
  auto both = ParsePolicy(R"({"disablerelay": false, "disableRelay": true})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->DisableRelay);
}

TEST(ParsePolicy, NullAndEmpty) {
  // An empty object, a top-level null, all-null fields and a comment before the object each decode
  // to the default Policy.
  for (std::string doc : {"{}", "null", "{\"acls\": null, \"groups\": null, \"disableRelay\": null}", "// c\n{}"}) {
    auto p = ParsePolicy(doc);
    ASSERT_TRUE(p) << doc << ": " << p.error().message();
    EXPECT_EQ(*p, Policy{}) << doc;
  }
}

TEST(ParsePolicy, Refusals) {
  struct Case {
    std::string doc, want;
  };
  // The error names the innermost place being decoded. A null element inside a tagOwners list is
  // refused, though a null list would not be.
  const Case cases[] = {
      {"[]", "acl: parse policy: json: cannot unmarshal array into policy of type Policy"},
      {"\"x\"", "acl: parse policy: json: cannot unmarshal string into policy of type Policy"},
      {R"({"acls": {}})", "acl: parse policy: json: cannot unmarshal object into Policy.acls of type []ACLEntry"},
      {R"({"acls": [1]})", "acl: parse policy: json: cannot unmarshal number into Policy.acls of type ACLEntry"},
      {R"({"acls": [{"action": 1}]})",
       "acl: parse policy: json: cannot unmarshal number into ACLEntry.action of type string"},
      {R"({"acls": [{"src": "*"}]})",
       "acl: parse policy: json: cannot unmarshal string into ACLEntry.src of type []string"},
      {R"({"acls": [{"dst": [80]}]})",
       "acl: parse policy: json: cannot unmarshal number into ACLEntry.dst of type string"},
      {R"({"groups": []})",
       "acl: parse policy: json: cannot unmarshal array into Policy.groups of type map[string][]string"},
      {R"({"groups": {"group:a": "x"}})",
       "acl: parse policy: json: cannot unmarshal string into Policy.groups of type []string"},
      {R"({"hosts": {"a": 1}})", "acl: parse policy: json: cannot unmarshal number into Policy.hosts of type string"},
      {R"({"tagOwners": {"tag:a": [null]}})",
       "acl: parse policy: json: cannot unmarshal null into Policy.tagOwners of type string"},
      {R"({"disableRelay": "yes"})",
       "acl: parse policy: json: cannot unmarshal string into Policy.disableRelay of type bool"},
  };
  for (const auto& c : cases) {
    auto p = ParsePolicy(c.doc);
    ASSERT_FALSE(p) << c.doc;
    EXPECT_EQ(p.error().message(), c.want);
    // Type errors stay recognisable as json::ErrType through the wrap.
    EXPECT_TRUE(Is(p.error(), json::ErrType)) << c.doc;
  }
}

TEST(ParsePolicy, SyntaxErrorsSayWhere) {
  // A trailing comment that contains a double quote is not a comment.
  auto p = ParsePolicy("{\n  \"acls\": [] // the \"rules\"\n}");
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), json::ErrSyntax));
  EXPECT_EQ(p.error().message().rfind("acl: parse policy: json: malformed body: parse error at line 2", 0), 0u)
      << p.error().message();

  // Empty, whitespace-only, unclosed, mismatched, two top-level values and single quotes all fail
  // as syntax errors with the prefix.
  for (std::string doc : {"", "   ", "{", "{\"acls\": [}", "{} {}", "{'a': 1}"}) {
    auto q = ParsePolicy(doc);
    ASSERT_FALSE(q) << doc;
    EXPECT_EQ(q.error().message().rfind("acl: parse policy: ", 0), 0u) << q.error().message();
    EXPECT_TRUE(Is(q.error(), json::ErrSyntax)) << doc;
  }
}

// The whole-line comment is dropped despite its quotes, and the trailing one after the URL value
// is cut because no quote follows its "//".
TEST(ParsePolicy, UrlInValueSurvivesComments) {
  auto p = ParsePolicy(R"({
    // "hosts" maps names to blocks
    "hosts": {"docs": "http://example.com/x"}, // not CIDR, but a value is a value
    "acls": []
  })");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Hosts.at("docs"), "http://example.com/x");
}

TEST(EncodePolicy, RoundTrips) {
  // An empty policy writes each container key as null and omits disableRelay.
  EXPECT_EQ(EncodePolicy(Policy{}), R"({"groups":null,"hosts":null,"acls":null,"tagOwners":null})");
  auto p = ParsePolicy(R"({"disableRelay": true, "tagOwners": {"tag:b": [], "tag:a": ["x@y"]},
      "acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}, {"action": "deny"}],
      "hosts": {"z": "10.0.0.0/8", "a": "fd00::/8"}, "groups": {"group:g": ["a<b"]}})");
  ASSERT_TRUE(p) << p.error().message();
  const std::string text = EncodePolicy(*p);
  // "tag:b": [] and the deny entry's missing lists come out as null, and '<' is written escaped.
  EXPECT_EQ(text, R"({"groups":{"group:g":["a\u003cb"]},"hosts":{"a":"fd00::/8","z":"10.0.0.0/8"},)"
                  R"("acls":[{"action":"accept","src":["*"],"dst":["*:*"]},{"action":"deny","src":null,"dst":null}],)"
                  R"("tagOwners":{"tag:a":["x@y"],"tag:b":null},"disableRelay":true})");
  auto again = ParsePolicy(text);
  ASSERT_TRUE(again) << again.error().message();
  // Null decodes back to empty lists, so the reparsed policy equals the first.
  EXPECT_EQ(*again, *p);
}

}  // namespace
}  // namespace korvel::acl
