/*
 * Checks the strict version parser and its ordering. The first test parses well-formed texts into
 * major, minor, patch, pre-release and build parts and requires text() to give each input back
 * exactly; the second feeds malformed texts that parse must refuse; the third runs compare over
 * every ordered pair of a sorted list.
 */
#include "core/update/semver.h"

#include <gtest/gtest.h>

namespace qv::semver {
namespace {

TEST(Semver, ParsesAndPrintsCanonically) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Build identifiers may keep leading zeros (001), but numeric pre-release ones may not; the last
  // case is the largest value a 64-bit field holds.
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.4.0", 1, 4, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0+001.build-7", 1, 0, 0, {}, {"001", "build-7"}},
      {"1.0.0-rc.1+sha.5114f85", 1, 0, 0, {"rc", "1"}, {"sha", "5114f85"}},
      {"1.0.0-a+b-c", 1, 0, 0, {"a"}, {"b-c"}},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Nothing is normalised: printing must reproduce the exact input text.
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(Semver, RejectsWhatIsNotStrict) {
  for (const char* text :
       {"", "v1.0.0", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.00", "1.0.0-", "1.0.0+", "1.0.0-01",
        "1.0.0-a..b", "1.0.0-a.", "1.0.0+a..b", "1.0.0+.a", "1.0.0-a_b", "1.0.0+a+b", " 1.0.0", "1.0.0 ",
        "1.0.0\n", "-1.0.0", "+1.0.0", "1.-1.0", "1.0.x", "1..0", "18446744073709551616.0.0",
        "1.0.0-\xC3\xA9"})
    EXPECT_FALSE(parse(text)) << text;
  // The string_view counts the embedded NUL in its length, so parse must reject it rather than
  // stop there as a C string would.
  EXPECT_FALSE(parse(std::string_view("1.0.0\0", 6)));
  EXPECT_FALSE(parse(std::string_view("1.0.0-a\0", 8)));
}

// Gives compare's result, or 0 after a recorded failure when either text does not parse.
int cmp(const char* a, const char* b) {
  const auto va = parse(a), vb = parse(b);
  EXPECT_TRUE(va && vb) << a << " " << b;
  return va && vb ? compare(*va, *vb) : 0;
}

// Build metadata breaks ties here (rc.1 before rc.1+b, +0 before +00 before +1), so no two
// distinct texts compare equal.
TEST(Semver, PrecedenceIsATotalOrder) {
  // Ascending; every pair is checked both ways.
  const std::vector<const char*> order = {
      "0.9.99",        "1.0.0-0",         "1.0.0-2",       "1.0.0-10",         "1.0.0-18446744073709551616",
      "1.0.0-alpha",   "1.0.0-alpha.1",   "1.0.0-alpha.beta", "1.0.0-beta",    "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0-rc.1+b",  "1.0.0",            "1.0.0+0",
      "1.0.0+00",      "1.0.0+1",         "1.0.0+1.0",     "1.0.0+007",        "1.0.0+7",
      "1.0.0+a",       "1.0.0+b",         "1.0.1",         "1.2.0",            "1.10.0",
      "2.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = 0; j < order.size(); ++j) {
      const int c = cmp(order[i], order[j]);
      // want is the sign of i minus j: for i=3, j=0 it is 1, so order[3] must compare greater;
      // only the sign of compare is checked.
      const int want = (i > j) - (i < j);
      EXPECT_EQ((c > 0) - (c < 0), want) << order[i] << " vs " << order[j];
    }
}

}  // namespace
}  // namespace qv::semver
