#pragma once
// What the fuzz targets share: a check that holds in every build (a failed one aborts, which the
// fuzzer reports as a crash with its input) and the splitting of an input into fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace pemrox::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at the first `count - 1` occurrences of `separator`: `count` fields at most (the
// last holds the rest, separators included).
inline std::vector<std::string_view> fields(std::string_view text, char separator,
                                            std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

// A small deterministic generator, for piece sizes drawn from the input itself.
class Pieces {
 public:
  explicit Pieces(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // A size in [1, max].
  std::size_t next(std::size_t max) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<std::size_t>(state_ % (max ? max : 1));
  }

 private:
  std::uint64_t state_;
};

// A seed that depends on every byte of the input.
inline std::uint64_t seed_of(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace pemrox::fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : ::pemrox::fuzz::check_failed(#cond, __FILE__, __LINE__))
