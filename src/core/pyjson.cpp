/*
 * Writes JSON values as text in the style of Python's json.dumps and parses JSON text under a
 * nesting limit. Writing is one recursive walk, dump, that appends to a single string and leaves
 * strings and floats to their own helpers. Parsing feeds the library's event parser into
 * BoundedBuilder, which counts levels, builds the tree and keeps the first error. parse_bounded
 * returns either the tree or that error; parse_json throws the error, while try_parse_json drops
 * it. The limit is process-wide and read once at the start of each parse.
 */
#include "core/pyjson.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "core/text.hpp"

namespace pemrox::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  // The step is the length that decode_utf8_at reports, so it must be above zero even for a
  // malformed sequence, or the loop would not end.
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    long cp = decode_utf8_at(s, pos, len);
    // Malformed UTF-8 becomes the replacement character instead of failing the whole dump.
    if (cp < 0) cp = 0xFFFD;
    switch (cp) {
      case '"':
        out += "\\\"";
        // Continues the for loop, not the switch, so an escaped character skips the range tests
        // below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (!ensure_ascii) {
      append_utf8(out, static_cast<char32_t>(cp));
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));  // DEL too, as Python does
    } else {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

void append_newline_indent(std::string& out, int indent, int level) {
  out += '\n';
  // Needs indent >= 0, which dump checks before each call; a negative one would become a huge
  // count. Indent 2 at level 3 gives six spaces.
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// A negative indent puts everything on one line with ", " between items. From 0 up, each item gets
// its own line and the comma loses its space, so [1,2] with indent 2 becomes "[", "  1,", "  2",
// "]". The recursion goes one call deeper per nesting level, so for parsed values the depth limit
// bounds the stack too.
void dump(std::string& out, const Json& v, bool ensure_ascii, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // Handled here because json.dumps spells these "NaN" and "Infinity", while python_float_repr
      // gives "nan" and "inf" as repr does.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += python_float_repr(d);
      }
      return;
    }
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Json::value_t::array: {
      // An empty container stays on one line whatever the indent; the general path would put a
      // line break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) append_newline_indent(out, indent, level + 1);
        dump(out, item, ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) append_newline_indent(out, indent, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) append_newline_indent(out, indent, level + 1);
        append_json_string(out, key, ensure_ascii);
        out += ": ";
        dump(out, item, ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) append_newline_indent(out, indent, level);
      out += '}';
      return;
    }
    case Json::value_t::binary:
      throw std::invalid_argument("binary value has no JSON text");
    case Json::value_t::discarded:
      throw std::invalid_argument("discarded value has no JSON text");
  }
  throw std::invalid_argument("unknown JSON value type");
}

}  // namespace

// Takes the shortest digits that read back as the same double, splits them into sign, digits and
// exponent, and lays them out again by repr's rules. 123.45 arrives as "1.2345e+02": digits
// "12345", exponent 2, decpt 3, so the point goes after the third digit.
std::string python_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";

  // Shortest round-trip digits, e.g. "-1.2345e+02".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc{}) throw std::runtime_error("float formatting failed");
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  // The sign is taken off the text, not found by comparing d with zero, so -0.0 keeps it and gives
  // "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp10);

  // digits = d1 d2 d3 ..., value = 0.d1d2d3... * 10^decpt
  const int decpt = exp10 + 1;
  const int ndigits = static_cast<int>(digits.size());
  // Exponent form starts below 1e-4 and at 1e16. 0.0001 has decpt -3 and stays "0.0001"; 0.00001
  // has decpt -4 and becomes "1e-05". 1e15 has decpt 16 and is written out; 1e16 has 17 and
  // becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char ebuf[16];
    // The exponent has at least two digits, as in "1e-05", and three where needed, as in "1e+100".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += ebuf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    // A whole number: 100.0 has the single digit "1" and decpt 3, so two zeros are added. The ".0"
    // keeps it readable as a float.
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string python_dumps(const Json& v, bool ensure_ascii, int indent) {
  std::string out;
  dump(out, v, ensure_ascii, indent, 0);
  return out;
}

namespace {

// Atomic because any thread may parse while another sets it. Relaxed order is enough, as no other
// data is published through it.
std::atomic<int> depth_limit{kDefaultJsonDepthLimit};

// The library's own tree builder behind a nesting counter; errors are kept, not thrown.
class BoundedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // The false tells the tree builder to report errors by its return value instead of throwing. The
  // limit is copied, so a later change does not affect a parse under way.
  BoundedBuilder(Json& result, int limit) : dom_(result, false), limit_(limit) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // The level is counted before the tree builder sees the container, so one that is too deep is
  // never added. Returning false stops the parser.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool end_object() {
    // Undoes the count of the matching start, so siblings do not add up: "[[],[]]" reaches depth
    // 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // A message without the bracketed tag is kept whole.
    if (const std::size_t tag_end = what.find("] ");
        !what.empty() && what.front() == '[' && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    // 406: a number literal beyond the range of a double.
    fail(e.id == 406 ? JsonError::Kind::number : JsonError::Kind::syntax, position,
         std::string(what));
    return false;
  }

  const std::optional<JsonError>& error() const { return error_; }

 private:
  bool deeper() {
    // With a limit of 2, "[[1]]" passes and the third bracket of "[[[" fails. Scalars do not
    // count.
    if (++depth_ <= limit_) return true;
    // The start events carry no position, so a depth error reports byte 0.
    fail(JsonError::Kind::depth, 0,
         "arrays and objects nested deeper than " + std::to_string(limit_) + " levels");
    return false;
  }
  void fail(JsonError::Kind kind, std::size_t byte, const std::string& what) {
    // The first error wins; a later one does not overwrite the cause.
    if (!error_) error_.emplace(kind, byte, "invalid JSON: " + what);
  }

  Dom dom_;
  int limit_;
  int depth_ = 0;
  std::optional<JsonError> error_;
};

std::variant<Json, JsonError> parse_bounded(std::string_view text) {
  Json result;
  BoundedBuilder builder(result, depth_limit.load(std::memory_order_relaxed));
  // Parsing is strict by default: anything but whitespace after the value is a syntax error. The
  // builder fills result through a reference, so result has to exist before it.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  // Looked at before result, which may hold a half-built tree after an error.
  if (builder.error()) return *builder.error();
  if (!ok) return JsonError(JsonError::Kind::syntax, 0, "invalid JSON");
  return result;
}

}  // namespace

void set_json_depth_limit(int depth) { depth_limit.store(depth, std::memory_order_relaxed); }
int json_depth_limit() { return depth_limit.load(std::memory_order_relaxed); }

JsonError::JsonError(Kind kind, std::size_t byte, const std::string& what)
    : std::invalid_argument(what), kind(kind), byte(byte) {}

Json parse_json(std::string_view text) {
  auto parsed = parse_bounded(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) throw *error;
  // std::get yields a reference into the variant, so without the move the whole tree would be
  // copied.
  return std::move(std::get<Json>(parsed));
}

std::optional<Json> try_parse_json(std::string_view text) {
  auto parsed = parse_bounded(text);
  if (auto* value = std::get_if<Json>(&parsed)) return std::move(*value);
  return std::nullopt;
}

}  // namespace pemrox::core
