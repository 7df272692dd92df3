#pragma once
// Python's view of a JSON value as json.loads would have produced it: truthiness and str().
#include <string>
#include <string_view>

#include "core/pyjson.hpp"

namespace pemrox::core {

// bool(value): null, false, 0, 0.0, "", [] and {} are false; everything else (NaN too) is true.
bool python_truthy(const Json& v);

// str(value): a top-level string is itself; everything else as Python prints it, e.g.
// {'a': 1, 'b': 'x', 'c': None, 'd': True, 'e': [1, 2.5]}. Invalid UTF-8 becomes U+FFFD.
// Binary values throw std::invalid_argument.
std::string python_str(const Json& v);

// repr(str) of a UTF-8 string: quoted and escaped as Python does ('it''s' -> "it's").
std::string python_repr_string(std::string_view utf8);

// str.isprintable() for one code point.
bool python_is_printable(char32_t cp);

}  // namespace pemrox::core
