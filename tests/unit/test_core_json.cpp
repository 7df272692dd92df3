// Python-compatible JSON text, float repr, parsing wrappers, truthiness and str() forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/pyjson.hpp"
#include "core/pyvalue.hpp"

namespace pemrox::core {
namespace {

struct DumpCase {
  const char* name;
  const char* input_json;  // parsed with parse_json (member order kept)
  bool ensure_ascii;
  // With -1 the text stays on one line with ", " and ": " as separators. With 0 each element gets
  // its own line without indentation, and with 2 each level adds two spaces. In the broken-up
  // forms a comma is followed directly by the newline, and empty containers stay "[]" and "{}".
  int indent;
  std::string expected;
};

// Prints the case's name instead of a generic form of the struct in GoogleTest's messages.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class PythonDumps : public ::testing::TestWithParam<DumpCase> {};

// The input passes through parse_json first, so escapes in it are decoded and then written anew; a
// failure here can come from either step.
TEST_P(PythonDumps, MatchesPythonText) {
  const DumpCase& c = GetParam();
  EXPECT_EQ(python_dumps(parse_json(c.input_json), c.ensure_ascii, c.indent), c.expected);
}

// Expected texts come from Python 3.11 json.dumps.
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonDumps,
    ::testing::Values(
        DumpCase{"flat_object", R"({"a":1,"b":[1,2]})", true, -1, R"({"a": 1, "b": [1, 2]})"},
        DumpCase{"member_order_kept", R"({"z":1,"a":2,"m":3})", true, -1,
                 R"({"z": 1, "a": 2, "m": 3})"},
        DumpCase{
            "nested_ascii_escaped",
            R"({"name":"홍길동","e":"😀","nested":{"x":[true,false,null],"y":{}},"z":[]})", true, -1,
            R"({"name": "\ud64d\uae38\ub3d9", "e": "\ud83d\ude00", "nested": {"x": [true, false, null], "y": {}}, "z": []})"},
        DumpCase{"unicode_kept", R"({"name":"홍길동","e":"😀"})", false, -1,
                 R"({"name": "홍길동", "e": "😀"})"},
        DumpCase{"keys_escaped_too", R"({"ké😀y":1})", true, -1, R"({"k\u00e9\ud83d\ude00y": 1})"},
        DumpCase{"keys_kept", R"({"ké😀y":1})", false, -1, R"({"ké😀y": 1})"},
        DumpCase{"escapes_ascii", R"("q\"b\\s/\n\r\t\b\f\u0000\u0001\u001f\u007f\u0080é")", true,
                 -1, R"("q\"b\\s/\n\r\t\b\f\u0000\u0001\u001f\u007f\u0080\u00e9")"},
        // Without ensure_ascii DEL and U+0080 are written raw; control chars stay escaped.
        DumpCase{"escapes_unicode", R"("q\"b\\s/\n\r\t\b\f\u0000\u0001\u001f\u007f\u0080é")", false,
                 -1, "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0000\\u0001\\u001f\x7f\xc2\x80\xc3\xa9\""},
        DumpCase{"line_separator_and_bom", R"("\u2028\ufeff")", true, -1, R"("\u2028\ufeff")"},
        DumpCase{"line_separator_raw", R"("\u2028\ufeff")", false, -1,
                 "\"\xe2\x80\xa8\xef\xbb\xbf\""},
        DumpCase{"big_unsigned", "18446744073709551615", true, -1, "18446744073709551615"},
        DumpCase{"most_negative", "-9223372036854775808", true, -1, "-9223372036854775808"},
        DumpCase{"scalars_in_list", R"([0,-7,true,false,null,"",1.0])", true, -1,
                 R"([0, -7, true, false, null, "", 1.0])"},
        DumpCase{"indent2_nested", R"({"a":[1,{"b":[],"c":{}}],"d":"x","e":{"f":null}})", true, 2,
                 "{\n  \"a\": [\n    1,\n    {\n      \"b\": [],\n      \"c\": {}\n    }\n  ],\n"
                 "  \"d\": \"x\",\n  \"e\": {\n    \"f\": null\n  }\n}"},
        DumpCase{"indent2_empty_list", "[]", true, 2, "[]"},
        DumpCase{"indent2_empty_object", "{}", true, 2, "{}"},
        DumpCase{"indent2_list_of_empty", "[[]]", true, 2, "[\n  []\n]"},
        DumpCase{"indent2_unicode_kept", R"({"k":"한"})", false, 2, "{\n  \"k\": \"한\"\n}"},
        DumpCase{"indent0_newlines_only", R"({"a":[1,2]})", true, 0, "{\n\"a\": [\n1,\n2\n]\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// For finite numbers one expected text serves both python_float_repr and python_dumps; the
// non-finite ones differ and have their own test.
struct FloatCase {
  double value;
  const char* repr;
};

// The table sits on the points where the notation changes: 0.0001 is still written out but 1e-05
// is not, and 1e15 is written out but 1e16 is not. Exponents have at least two digits, and whole
// numbers keep ".0". The digits are the fewest that read back as the same double, so
// 123456789012345678.0 becomes 1.2345678901234568e+17.
TEST(PythonFloatRepr, ShortestRoundTripLikeRepr) {
  // Expected: Python 3.11 repr(float), which json.dumps also writes.
  const std::vector<FloatCase> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {-1.25e-7, "-1.25e-07"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1234.5678, "1234.5678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_float_repr(c.value), c.repr) << c.repr;
    EXPECT_EQ(python_dumps(Json(c.value)), c.repr) << c.repr;
  }
}

// Non-finite numbers have two spellings: "nan" and "inf" in the repr and str forms, "NaN" and
// "Infinity" in JSON text. Negative zero keeps its sign.
TEST(PythonFloatRepr, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(python_float_repr(nan), "nan");
  EXPECT_EQ(python_float_repr(inf), "inf");
  EXPECT_EQ(python_float_repr(-inf), "-inf");
  EXPECT_EQ(python_dumps(Json::array({nan, inf, -inf})), "[NaN, Infinity, -Infinity]");
  EXPECT_EQ(python_str(Json::array({nan, inf, -inf, -0.0})), "[nan, inf, -inf, -0.0]");
}

struct InvalidUtf8Case {
  std::string bytes;
  std::string ascii;  // ensure_ascii=true
  std::string raw;    // ensure_ascii=false
};

TEST(PythonDumps, InvalidUtf8BecomesReplacementCharacter) {
  // One U+FFFD per maximal ill-formed subsequence, as bytes.decode("utf-8", "replace").
  const std::string fffd = "\xef\xbf\xbd";
  // How many replacements appear depends on how far a sequence was valid. E1 80 is a correct start
  // cut short, so it gives one. ED A0 80 would be a surrogate: A0 may not follow ED, so all three
  // bytes count singly. F4 90 80 80 lies above U+10FFFF and gives four. The literals are split
  // before "b" because a hex escape would otherwise swallow it as another digit.
  const std::vector<InvalidUtf8Case> cases = {
      {"a\xff"
       "b",
       R"("a\ufffdb")", "\"a" + fffd + "b\""},
      {"\xe1\x80"
       "b",
       R"("\ufffdb")", "\"" + fffd + "b\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"" + fffd + fffd + fffd + "\""},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"" + fffd + fffd + "\""},
      {"\xf0\x9f\x98", R"("\ufffd")", "\"" + fffd + "\""},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\x80\x80", R"("\ufffd\ufffd")", "\"" + fffd + fffd + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_dumps(Json(c.bytes), true), c.ascii) << c.ascii;
    EXPECT_EQ(python_dumps(Json(c.bytes), false), c.raw) << c.ascii;
  }
  Json obj = Json::object();
  // Object keys go through the same replacement as values.
  obj[std::string("k\xff")] = 1;
  EXPECT_EQ(python_dumps(obj), R"({"k\ufffd": 1})");
}

// JSON has no form for binary data, so it is an error both at the top and inside a container.
TEST(PythonDumps, BinaryValueIsRejected) {
  EXPECT_THROW(python_dumps(Json::binary({1, 2})), std::invalid_argument);
  EXPECT_THROW(python_dumps(Json::array({1, Json::binary({1})})), std::invalid_argument);
}

TEST(ParseJson, ValidTextKeepsOrderAndTypes) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer. It must stay an
  // unsigned integer, since a double could not hold it exactly and the dump below would differ.
  const Json v = parse_json(R"({"b": 1, "a": [1.5, "x", null], "u": 18446744073709551615})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_TRUE(v["a"][0].is_number_float());
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(python_dumps(v), R"({"b": 1, "a": [1.5, "x", null], "u": 18446744073709551615})");
  // A repeated key keeps its first place and its last value, like a Python dict.
  EXPECT_EQ(python_dumps(parse_json(R"({"a":1,"b":2,"a":3})")), R"({"a": 3, "b": 2})");
}

TEST(ParseJson, MalformedTextThrowsInvalidArgument) {
  // Besides broken syntax, the list has Python-style single quotes, a second value after the
  // first, a byte that is not UTF-8 and a number too large for a double. Each must fail in both
  // functions: parse_json by throwing, try_parse_json by returning no value.
  const std::vector<std::string> bad = {"",         "{",   R"({"a":})", "[1,]", "nul",
                                        "{'a': 1}", "1 2", "\"a\xff\"", "1e400"};
  for (const auto& text : bad) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      const std::string msg = e.what();
      // rfind with position 0 can only match at the start, so this is a prefix test. The next
      // check makes sure that the JSON library's own message tag does not show through.
      EXPECT_EQ(msg.rfind("invalid JSON: ", 0), 0u) << msg;
      EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    }
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  // The limit is shared by the process; it is kept here so that the last line can restore it after
  // the change to 3.
  const int limit = json_depth_limit();
  // Gives balanced brackets, such as "[[[]]]" for depth 3.
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // The cases lie on both sides of the limit. An object inside limit arrays is one level too many,
  // so both kinds of container count. The unterminated text must also be reported as too deep, not
  // as a syntax error, so the depth has to be noticed before the end of the input.
  const std::vector<Case> cases = {
      {nested(limit, '[', ']'), true},
      {nested(limit + 1, '[', ']'), false},
      {std::string(static_cast<std::size_t>(limit), '[') + "{}" +
           std::string(static_cast<std::size_t>(limit), ']'),
       false},
      {nested(100000, '[', ']'), false},
      // Unterminated, as a hostile sender would post it.
      {std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(try_parse_json(c.text).has_value(), c.accepted) << c.text.size();
    // Accepted texts are done here; the refused ones go on to have their error kind checked.
    if (c.accepted) continue;
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind, JsonError::Kind::depth) << e.what();
    }
  }
  // Objects count as levels as arrays do; the limit is a setting.
  set_json_depth_limit(3);
  // Object, array and object make three levels, and the number inside adds none. In the next line
  // the inner array is the fourth and is refused.
  EXPECT_TRUE(try_parse_json(R"({"a": [{"b": 1}]})"));
  EXPECT_FALSE(try_parse_json(R"({"a": [{"b": [1]}]})"));
  set_json_depth_limit(limit);
}

// These texts are well-formed JSON whose numbers do not fit a double, so callers can tell them
// from a syntax error. The size counts, not the place or sign: alone, negative within an object,
// or in an array.
TEST(ParseJson, NumbersBeyondADoubleAreTheirOwnKind) {
  for (const char* text : {"1e999999", R"({"a": -1e400})", "[1E+99999]"}) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind, JsonError::Kind::number) << text;
    }
  }
  try {
    parse_json("[1, }");
    ADD_FAILURE() << "accepted";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.kind, JsonError::Kind::syntax);
    // The byte position counts from 1: in "[1, }" the brace is the fifth character.
    EXPECT_EQ(e.byte, 5u);
  }
}

TEST(ParseJson, TryParseReturnsValue) {
  const auto v = try_parse_json(R"([1, {"k": "v"}])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[1]["k"], "v");
  // The text "null" is a valid document, so the optional holds a JSON null; an empty optional is
  // kept for text that failed to parse.
  const auto null_value = try_parse_json("null");
  ASSERT_TRUE(null_value.has_value());
  EXPECT_TRUE(null_value->is_null());
}

// Strings and containers are judged by length alone, so "0", "false" and a single space are true,
// as is an object whose only member is null. Numbers are false only when equal to zero, which
// includes -0.0 but not NaN.
TEST(PythonTruthy, Table) {
  struct Case {
    Json value;
    bool truthy;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), false},
      {Json(false), false},
      {Json(true), true},
      {Json(0), false},
      {Json(0u), false},
      {Json(-1), true},
      {Json(std::uint64_t{18446744073709551615u}), true},
      {Json(0.0), false},
      {Json(-0.0), false},
      {Json(0.5), true},
      {Json(std::numeric_limits<double>::quiet_NaN()), true},
      {Json(""), false},
      {Json(" "), true},
      {Json("0"), true},
      {Json("false"), true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {parse_json(R"({"a": null})"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_truthy(c.value), c.truthy) << python_dumps(c.value);
  }
}

// The expected text is a std::string, while the input is JSON text that the test parses first.
struct StrCase {
  const char* name;
  const char* input_json;
  std::string expected;
};

void PrintTo(const StrCase& c, std::ostream* os) { *os << c.name; }

class PythonStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(PythonStr, MatchesPythonStr) {
  const StrCase& c = GetParam();
  EXPECT_EQ(python_str(parse_json(c.input_json)), c.expected);
}

// Expected texts come from Python 3.11 str(json.loads(text)).
INSTANTIATE_TEST_SUITE_P(
    Cases, PythonStr,
    ::testing::Values(
        StrCase{"dict", R"({"a": 1, "b": "x", "c": null, "d": true, "e": [1, 2.5]})",
                R"({'a': 1, 'b': 'x', 'c': None, 'd': True, 'e': [1, 2.5]})"},
        StrCase{"top_level_string_unquoted", R"("plain \"text\" it's")", R"(plain "text" it's)"},
        StrCase{"top_level_unicode_string", R"("한글😀\n")", "한글😀\n"},
        StrCase{"none", "null", "None"}, StrCase{"true", "true", "True"},
        StrCase{"false", "false", "False"}, StrCase{"zero", "0", "0"},
        StrCase{"float_one", "1.0", "1.0"}, StrCase{"float_big", "1e16", "1e+16"},
        StrCase{"float_small", "1e-5", "1e-05"}, StrCase{"empty_list", "[]", "[]"},
        StrCase{"empty_dict", "{}", "{}"},
        StrCase{"quotes_and_escapes",
                R"(["it's", "say \"hi\"", "both ' and \"", "back\\slash", "nl\n tab\t cr\r"])",
                R"(["it's", 'say "hi"', 'both \' and "', 'back\\slash', 'nl\n tab\t cr\r'])"},
        StrCase{"non_printable", R"(["\u0001\u007f", "\u00a0\u00ad\u00e9", "\u0085"])",
                R"(['\x01\x7f', '\xa0\xadé', '\x85'])"},
        StrCase{"printable_unicode_kept", R"(["한글😀"])", "['한글😀']"},
        StrCase{"format_and_separators", R"(["\u200d\u2028\ufeff", "\u3000"])",
                R"(['\u200d\u2028\ufeff', '\u3000'])"},
        StrCase{"private_use_and_unassigned",
                R"(["\ue000", "\udb80\udc00", "\u0378", "\ud83e\udef8"])",
                R"(['\ue000', '\U000f0000', '\u0378', '\U0001faf8'])"},
        StrCase{"nested_containers",
                R"({"k'ey": {"inner": [null, false, -3, 18446744073709551615]}, "": ""})",
                R"({"k'ey": {'inner': [None, False, -3, 18446744073709551615]}, '': ''})"},
        StrCase{"nested_empty", R"([[[]], {"a": {}}])", "[[[]], {'a': {}}]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PythonStrInvalidUtf8, ReplacedNotCrashed) {
  // Checked twice because the two paths differ: a top-level string is written directly, one inside
  // a list goes through the quoting.
  EXPECT_EQ(python_str(Json(std::string("a\xff"
                                        "b"))),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(python_str(Json::array({std::string("a\xff"
                                                "b")})),
            "['a\xef\xbf\xbd"
            "b']");
  EXPECT_THROW(python_str(Json::binary({1})), std::invalid_argument);
}

// Neighbouring entries sit on either side of an edge, for example 0x7E and 0x7F, or 0xD7A3 as the
// last Hangul syllable against the surrogate 0xD800. Code points that are unassigned in the
// table's Unicode data count as not printable, so a change of that data can move edges such as
// 0x1FAF8, which the str() cases above rely on as well.
TEST(PythonIsPrintable, RangeEdges) {
  // Boundaries of the non-printable table against str.isprintable().
  struct Case {
    char32_t cp;
    bool printable;
  };
  const std::vector<Case> cases = {
      {0x00, false},   {0x1F, false},    {0x20, true},      {0x7E, true},   {0x7F, false},
      {0xA0, false},   {0xA1, true},     {0xAC, true},      {0xAD, false},  {0xAE, true},
      {0x377, true},   {0x378, false},   {0x379, false},    {0x37A, true},  {0xAC00, true},
      {0xD7A3, true},  {0xD800, false},  {0xE000, false},   {0xFFFD, true}, {0xFFFF, false},
      {0x1F600, true}, {0x1FAF8, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    // Shown in hexadecimal, so that a failing code point can be found in the table.
    EXPECT_EQ(python_is_printable(c.cp), c.printable) << std::hex << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
}  // namespace pemrox::core
