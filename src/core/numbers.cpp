/*
 * Narrows doubles and JSON numbers to 64-bit integers within given bounds, testing the range
 * before each conversion that could overflow.
 */
#include "core/numbers.hpp"

#include <cmath>

namespace pemrox::core {

std::optional<std::int64_t> whole_number(double d, std::int64_t lo, std::int64_t hi) {
  // [-2^63, 2^63) is exactly the doubles that convert to a 64-bit integer; NaN fails both tests.
  if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return std::nullopt;
  const auto n = static_cast<std::int64_t>(d);
  // Compared as integers: as a double, 2^63 - 1 would round up to 2^63.
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::int64_t> json_integer(const Json& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t n = 0;
  // Tested first because is_number_integer is true for unsigned values as well.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Without this test 2^63 would turn into a negative number and could pass the bounds below.
    if (u > static_cast<std::uint64_t>(kInt64Max)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::int64_t> json_whole_number(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_float()) return whole_number(v.get<double>(), lo, hi);
  return json_integer(v, lo, hi);
}

}  // namespace pemrox::core
