#pragma once
// JSON text exactly as the Python side of the system writes it (json.dumps with default
// separators), plus thin parsing wrappers. Object members keep their insertion order.
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace pemrox {

using Json = nlohmann::ordered_json;

namespace core {

// Same text as Python's json.dumps(v, ensure_ascii=..., indent=...). A negative indent means
// indent=None (one line, ", " and ": " separators); indent >= 0 puts every item on its own line
// (indent 0 gives newlines without spaces, as in Python).
// Bytes that are not valid UTF-8 inside strings or keys are written as U+FFFD, one per maximal
// ill-formed subsequence (what Python's decode(errors="replace") yields).
// Binary values have no JSON form and throw std::invalid_argument.
std::string python_dumps(const Json& v, bool ensure_ascii = true, int indent = -1);

// Shortest round-trip text of a double as Python's repr(float): "1.0", "1e-05", "1e+16",
// "nan", "inf", "-inf".
std::string python_float_repr(double d);

// Every JSON text the agent reads goes through parse_json / try_parse_json. Arrays and objects
// nested deeper than the depth limit are refused, as are numbers without a finite double form
// (1e999999), so that no outside text can exhaust the stack of whoever walks the value later.
inline constexpr int kDefaultJsonDepthLimit = config::kDefaultJsonDepth;
// Set once at start (PEMROX_JSON_DEPTH); read by every parse.
void set_json_depth_limit(int depth);
int json_depth_limit();

struct JsonError : std::invalid_argument {
  enum class Kind { syntax, depth, number };
  JsonError(Kind kind, std::size_t byte, const std::string& what);
  Kind kind;
  std::size_t byte;  // 1-based position where the text failed; 0 where none applies
};

// Throws JsonError ("invalid JSON: ...") on malformed, too deeply nested or unrepresentable text.
Json parse_json(std::string_view text);
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace core
}  // namespace pemrox
