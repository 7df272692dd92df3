// Base64 (core::base64_*): the strict and URL-safe decoders, the lenient decoder and the encoders.
// Properties:
//  - every decoder either gives bytes or throws std::invalid_argument;
//  - bytes encoded and decoded again are the same bytes (strict, lenient, URL-safe with and
//    without its padding);
//  - text the strict decoder accepts is re-encoded to itself, but for the bits of the last data
//    character that the padding drops (which need not be zero), and the lenient decoder reads it
//    the same way;
//  - the lenient decoder skips every character outside the alphabet: dropping them all does not
//    change what it gives or whether it refuses.
#include "core/base64.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "driver/check.hpp"

namespace {

namespace core = pemrox::core;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <class Decode>
std::optional<std::string> decoded(Decode decode, std::string_view text) {
  try {
    return decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

int value_of(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = pemrox::fuzz::text_of(data, size);

  // The input as bytes.
  const std::string encoded = core::base64_encode(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
  FUZZ_CHECK(core::base64_decode(encoded) == input);
  FUZZ_CHECK(core::base64_decode_lenient(encoded) == input);
  const std::string url = core::base64url_encode(input);
  FUZZ_CHECK(url.find_first_of("+/") == std::string::npos);
  FUZZ_CHECK(core::base64url_decode(url) == input);
  const std::string unpadded = url.substr(0, url.find('='));
  FUZZ_CHECK(core::base64url_decode(unpadded) == input);

  // The input as text.
  const auto strict = decoded(core::base64_decode, input);
  const auto lenient = decoded(core::base64_decode_lenient, input);
  (void)decoded(core::base64url_decode, input);
  if (strict) {
    FUZZ_CHECK(lenient == strict);
    const std::string again = core::base64_encode(*strict);
    FUZZ_CHECK(again.size() == input.size());
    std::size_t pad = 0;
    while (pad < input.size() && input[input.size() - 1 - pad] == '=') ++pad;
    FUZZ_CHECK(pad <= 2);
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (pad > 0 && i == input.size() - pad - 1) {
        // 2 of its 6 bits are dropped with one '=', 4 with two.
        const int dropped = pad == 1 ? 2 : 4;
        FUZZ_CHECK(value_of(again[i]) >> dropped == value_of(input[i]) >> dropped);
      } else {
        FUZZ_CHECK(again[i] == input[i]);
      }
    }
  }

  std::string kept;
  for (char c : input)
    if (c == '=' || value_of(c) >= 0) kept += c;
  FUZZ_CHECK(decoded(core::base64_decode_lenient, kept) == lenient);
  return 0;
}
