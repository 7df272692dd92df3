// Outside JSON numbers made into integers: whole and within bounds, or nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/numbers.hpp"

namespace pemrox::core {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Case {
  std::string text;                     // as the agent reads it from outside
  std::optional<std::int64_t> whole;    // json_whole_number, 64-bit bounds
  std::optional<std::int64_t> integer;  // json_integer, 64-bit bounds
};

TEST(JsonNumbers, WholeAndIntegerFormsOfOutsideTexts) {
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"-1", -1, -1},
      {"23", 23, 23},
      {"5.0", 5, std::nullopt},
      {"1e2", 100, std::nullopt},
      {"-0.0", 0, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"-0.5", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt},
      {"-1e19", std::nullopt, std::nullopt},
      {"1e-300", std::nullopt, std::nullopt},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"9223372036854775808", std::nullopt, std::nullopt},   // 2**63: unsigned in the tree
      {"18446744073709551615", std::nullopt, std::nullopt},  // 2**64 - 1
      {"18446744073709551616", std::nullopt, std::nullopt},  // 2**64: a float in the tree
      {"777777777777777777777777770", std::nullopt, std::nullopt},
      // A float in the tree, rounded to -2**63 exactly by the parser: that number is in range.
      {"-9223372036854775809", kMin, std::nullopt},
      {"9223372036854775807.0", std::nullopt, std::nullopt},  // rounds to 2**63 as a double
      {"-9223372036854775808.0", kMin, std::nullopt},         // -2**63 is a double exactly
      {"4294967296", 4294967296, 4294967296},
      {"true", std::nullopt, std::nullopt},
      {"false", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{\"n\": 1}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json v = parse_json(c.text);
    EXPECT_EQ(json_whole_number(v), c.whole) << c.text;
    EXPECT_EQ(json_integer(v), c.integer) << c.text;
  }
}

TEST(JsonNumbers, BoundsAreInclusiveAndApplyToEveryForm) {
  struct Bounded {
    std::string text;
    std::int64_t lo, hi;
    bool inside;
  };
  const std::vector<Bounded> cases = {
      {"0", 0, 23, true},       {"23", 0, 23, true},
      {"24", 0, 23, false},     {"-1", 0, 23, false},
      {"23.0", 0, 23, true},    {"24.0", 0, 23, false},
      {"-1.0", -1, 5, true},    {"-2", -1, 5, false},
      {"1e19", 0, kMax, false}, {"9223372036854775808", 0, kMax, false},
      {"7", 7, 7, true},
  };
  for (const Bounded& c : cases) {
    const Json v = parse_json(c.text);
    EXPECT_EQ(json_whole_number(v, c.lo, c.hi).has_value(), c.inside) << c.text;
    if (v.is_number_integer())
      EXPECT_EQ(json_integer(v, c.lo, c.hi).has_value(), c.inside) << c.text;
  }
}

TEST(JsonNumbers, TypedBoundsCutNothing) {
  // 4294967296 is no int: it must never become 0 by a cut to 32 bits.
  EXPECT_EQ(json_integer_as<int>(Json(4294967296LL)), std::nullopt);
  EXPECT_EQ(json_integer_as<int>(Json(-2147483649LL)), std::nullopt);
  EXPECT_EQ(json_integer_as<int>(Json(2147483647)), 2147483647);
  EXPECT_EQ(json_integer_as<int>(Json(-2147483647 - 1)), -2147483647 - 1);
  EXPECT_EQ(json_integer_as<std::uint16_t>(Json(65535)), 65535);
  EXPECT_EQ(json_integer_as<std::uint16_t>(Json(65536)), std::nullopt);
  EXPECT_EQ(json_integer_as<std::uint16_t>(Json(-1)), std::nullopt);
  EXPECT_EQ(json_integer_as<std::uint64_t>(Json(std::numeric_limits<std::uint64_t>::max())),
            std::nullopt);  // beyond the 64-bit signed range every reader here shares
  EXPECT_EQ(json_integer_as<std::uint64_t>(Json(kMax)), static_cast<std::uint64_t>(kMax));
}

TEST(WholeNumber, DoublesAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(whole_number(inf), std::nullopt);
  EXPECT_EQ(whole_number(-inf), std::nullopt);
  EXPECT_EQ(whole_number(nan), std::nullopt);
  EXPECT_EQ(whole_number(0x1p63), std::nullopt);
  EXPECT_EQ(whole_number(-0x1p63), kMin);
  EXPECT_EQ(whole_number(std::nextafter(0x1p63, 0.0)), 9223372036854774784);
  EXPECT_EQ(whole_number(0x1p53 + 2), 9007199254740994);
  EXPECT_EQ(whole_number(2.5), std::nullopt);
  EXPECT_EQ(whole_number(59.0, 0, 59), 59);
  EXPECT_EQ(whole_number(60.0, 0, 59), std::nullopt);
}

}  // namespace
}  // namespace pemrox::core
