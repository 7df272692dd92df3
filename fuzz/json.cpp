// The agent's one JSON entry point (core::parse_json, try_parse_json) and its Python-form writer.
// Properties:
//  - parse_json either gives a value or throws JsonError, and try_parse_json agrees with it;
//  - it accepts exactly what the unbounded library parser accepts, less what nests deeper than
//    the depth limit (refused as Kind::depth), and gives the same value;
//  - what it gives is never deeper than the limit;
//  - the value written back by python_dumps (ASCII escapes or not, on one line or indented)
//    parses to the same value, and writing that again gives the same text.
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "driver/check.hpp"

namespace {

using pemrox::Json;
namespace core = pemrox::core;

// Small enough that the fuzzer reaches it within its input sizes.
constexpr int kDepthLimit = 24;

int depth_of(const Json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::set_json_depth_limit(kDepthLimit);
  const std::string_view text = pemrox::fuzz::text_of(data, size);

  std::optional<Json> parsed;
  std::optional<core::JsonError::Kind> refused;
  try {
    parsed = core::parse_json(text);
  } catch (const core::JsonError& e) {
    refused = e.kind;
  }
  FUZZ_CHECK(parsed.has_value() != refused.has_value());
  const std::optional<Json> tried = core::try_parse_json(text);
  FUZZ_CHECK(tried.has_value() == parsed.has_value());
  if (tried) FUZZ_CHECK(*tried == *parsed);

  // The library's own parser, without a depth bound, as the reference.
  const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) {
    FUZZ_CHECK(refused.has_value());  // for a text both malformed and too deep, either reason
    return 0;
  }
  if (depth_of(reference) > kDepthLimit) {
    FUZZ_CHECK(refused == core::JsonError::Kind::depth);
    return 0;
  }
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(*parsed == reference);
  FUZZ_CHECK(depth_of(*parsed) <= kDepthLimit);

  for (const bool ensure_ascii : {true, false})
    for (const int indent : {-1, 0, 2}) {
      const std::string written = core::python_dumps(*parsed, ensure_ascii, indent);
      const Json again = core::parse_json(written);
      FUZZ_CHECK(again == *parsed);
      FUZZ_CHECK(core::python_dumps(again, ensure_ascii, indent) == written);
      if (ensure_ascii)
        for (unsigned char c : written) FUZZ_CHECK(c < 0x80);
    }
  return 0;
}
