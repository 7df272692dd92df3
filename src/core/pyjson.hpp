#pragma once
// JSON text exactly as the Python side of the system writes it (json.dumps with default
// separators), plus thin parsing wrappers. Object members keep their insertion order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Throws std::invalid_argument("invalid JSON: ...") on malformed text.
Json parse_json(std::string_view text);
std::optional<Json> try_parse_json(std::string_view text);

}  // namespace core
}  // namespace pemrox
