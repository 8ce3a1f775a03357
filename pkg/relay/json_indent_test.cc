#include "pkg/relay/json_indent.h"

#include <gtest/gtest.h>

namespace korvel::relay {
namespace {

// Checks that empty containers stay inline and that commas, colons, braces and escaped quotes
// inside strings pass through unchanged.
TEST(IndentJSON, Shapes) {
  EXPECT_EQ(IndentJSON(R"({"a":[],"b":{},"c":[1,{"d":"x,y:{"}]})"),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,y:{\"\n    }\n  ]\n}");
  EXPECT_EQ(IndentJSON(R"({"e":"q\"}"})"), "{\n  \"e\": \"q\\\"}\"\n}");
}

}  // namespace
}  // namespace korvel::relay
