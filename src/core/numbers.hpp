#pragma once
// Numbers from outside made into integers. Every JSON number that the agent uses as a count, an
// index, an id or a field of a rule passes here first, so that none is ever converted out of
// range: 1e300, 2**63 or 4294967296 for a 32-bit index is simply not a number of that range.
#include <cstdint>
#include <limits>
#include <optional>

#include "core/pyjson.hpp"

namespace pemrox::core {

inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// d as an integer when it is whole and within [lo, hi]; nothing for a fraction, NaN, an infinity
// or a value out of bounds.
std::optional<std::int64_t> whole_number(double d, std::int64_t lo = kInt64Min,
                                         std::int64_t hi = kInt64Max);

// A JSON integer literal within [lo, hi] (of any size in the text: one beyond 64 bits is out of
// bounds). Nothing for a float (even 5.0), a boolean, text, null, or a value out of bounds.
std::optional<std::int64_t> json_integer(const Json& v, std::int64_t lo = kInt64Min,
                                         std::int64_t hi = kInt64Max);

// As json_integer, and also a float without a fractional part (5.0, 1e2): the number that such a
// value equals. Nothing for 1.5, 1e300 or -1e19 with 64-bit bounds, booleans and text.
std::optional<std::int64_t> json_whole_number(const Json& v, std::int64_t lo = kInt64Min,
                                              std::int64_t hi = kInt64Max);

// The same with the bounds of an integer type.
template <class Int>
std::optional<Int> json_integer_as(const Json& v) {
  static_assert(std::numeric_limits<Int>::is_integer && sizeof(Int) <= sizeof(std::int64_t));
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  constexpr auto hi = std::numeric_limits<Int>::max() > static_cast<std::uint64_t>(kInt64Max)
                          ? kInt64Max
                          : static_cast<std::int64_t>(std::numeric_limits<Int>::max());
  if (auto n = json_integer(v, lo, hi)) return static_cast<Int>(*n);
  return std::nullopt;
}

}  // namespace pemrox::core
