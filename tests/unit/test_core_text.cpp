// UTF-8 helpers, splitting/trimming, UUIDs and base64.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace pemrox::core {
namespace {

// "홍길동😀ab": three 3-byte syllables, one 4-byte emoji, two ASCII letters.
const std::string kMixed =
    "\xed\x99\x8d\xea\xb8\xb8\xeb\x8f\x99\xf0\x9f\x98\x80"
    "ab";

TEST(CutCodePoints, KoreanAndEmojiBoundaries) {
  const std::vector<std::pair<std::size_t, std::size_t>> n_to_bytes = {
      {0, 0}, {1, 3}, {2, 6}, {3, 9}, {4, 13}, {5, 14}, {6, 15}, {7, 15}, {100, 15}};
  for (const auto& [n, bytes] : n_to_bytes) {
    EXPECT_EQ(cut_code_points(kMixed, n), kMixed.substr(0, bytes)) << "n=" << n;
  }
  EXPECT_EQ(cut_code_points("", 3), "");
  EXPECT_EQ(count_code_points(kMixed), 6u);
  EXPECT_EQ(count_code_points(""), 0u);
}

TEST(CutCodePoints, InvalidBytesCountLikeReplacementDecoding) {
  // Lengths match len(b.decode("utf-8", "replace")).
  struct Case {
    std::string bytes;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"a\xff"
       "b",
       3},
      {"\xe1\x80"
       "b",
       2},
      {"\xed\xa0\x80", 3},
      {"\xc0\xaf", 2},
      {"\xf0\x9f\x98", 1},
      {"\xf4\x90\x80\x80", 4},
      {"\x80\x80", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_code_points(c.bytes), c.count);
  // A truncated emoji is one unit and is kept whole or dropped whole.
  const std::string s =
      "a\xf0\x9f\x98"
      "b";
  EXPECT_EQ(cut_code_points(s, 1), "a");
  EXPECT_EQ(cut_code_points(s, 2), "a\xf0\x9f\x98");
  EXPECT_EQ(cut_code_points(s, 3), s);
}

TEST(IsValidUtf8, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"korean_emoji", kMixed, true},
      {"nul_byte", std::string("a\0b", 3), true},
      {"two_byte_min", "\xc2\x80", true},
      {"three_byte_min", "\xe0\xa0\x80", true},
      {"four_byte_min", "\xf0\x90\x80\x80", true},
      {"max_code_point", "\xf4\x8f\xbf\xbf", true},
      {"before_surrogates", "\xed\x9f\xbf", true},
      {"after_surrogates", "\xee\x80\x80", true},
      {"overlong_slash_2", "\xc0\xaf", false},
      {"overlong_c1", "\xc1\xbf", false},
      {"overlong_3", "\xe0\x80\xaf", false},
      {"overlong_4", "\xf0\x80\x80\xaf", false},
      {"surrogate_high", "\xed\xa0\x80", false},
      {"surrogate_low", "\xed\xbf\xbf", false},
      {"above_max", "\xf4\x90\x80\x80", false},
      {"f5_lead", "\xf5\x80\x80\x80", false},
      {"lone_continuation", "\x80", false},
      {"truncated_2", "\xc3", false},
      {"truncated_3", "\xe2\x82", false},
      {"truncated_4_at_end", "ab\xf0\x9f\x98", false},
      {"bad_continuation", "\xe2\x28\xa1", false},
      {"ff_byte", "a\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8Codec, DecodeAndAppendRoundTrip) {
  const std::vector<char32_t> cps = {0x0,    0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                     0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (char32_t cp : cps) {
    std::string s;
    append_utf8(s, cp);
    std::size_t len = 0;
    EXPECT_EQ(decode_utf8_at(s, 0, len), static_cast<long>(cp));
    EXPECT_EQ(len, s.size());
  }
  std::size_t len = 0;
  EXPECT_EQ(decode_utf8_at("\xe1\x80"
                           "b",
                           0, len),
            -1);
  EXPECT_EQ(len, 2u);  // the maximal subpart, not the 'b'
}

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(to_lower_ascii("Hello WORLD 09_@[`"), "hello world 09_@[`");
  EXPECT_EQ(to_lower_ascii("\xc3\x89"
                           "A"),
            "\xc3\x89"
            "a");  // "ÉA": É untouched
  EXPECT_EQ(to_lower_ascii(""), "");
}

TEST(Split, PythonSemantics) {
  struct Case {
    std::string input;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"a", {"a"}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"a,b,c", {"a", "b", "c"}},
      {",,", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.input, ','), c.parts) << '"' << c.input << '"';
}

TEST(Trim, WhiteSpaceLikeStrip) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\x1c\x1dx\x1e\x1f", "x"},
      {std::string("x\0", 2), std::string("x\0", 2)},
      {"\xc2\xa0x\xe3\x80\x80", "x"},              // U+00A0 and U+3000 as str.strip() has them
      {"\xe2\x80\xa8x\xe2\x80\xa9\xc2\x85", "x"},  // U+2028, U+2029, U+0085
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},  // U+200B and U+FEFF are none
      {"\xff \xff", "\xff \xff"},  // ill-formed bytes stop the stripping
      {" \xe3\x80", "\xe3\x80"},   // so does a cut U+3000
      {"\x80\x80\x80 ", "\x80\x80\x80"},
      {"\xe3\x80\x80", ""},
      {"inner  space", "inner  space"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected);
}

TEST(CodePointClasses, AsPythonsStrHasThem) {
  // (code point, str.isspace(), str.isalnum() or "_"), from Python 3.11.
  struct Case {
    char32_t cp;
    bool space;
    bool word;
  };
  const std::vector<Case> cases = {
      {U' ', true, false},    {U'\t', true, false},   {0x1C, true, false},
      {0x1F, true, false},    {0x85, true, false},    {0xA0, true, false},
      {0x1680, true, false},  {0x2000, true, false},  {0x200A, true, false},
      {0x200B, false, false}, {0x2028, true, false},  {0x2029, true, false},
      {0x202F, true, false},  {0x205F, true, false},  {0x3000, true, false},
      {0x180E, false, false}, {0xFEFF, false, false}, {U'_', false, true},
      {U'a', false, true},    {U'Z', false, true},    {U'9', false, true},
      {U'-', false, false},   {0xAA, false, true},    {0xB2, false, true},
      {0xBD, false, true},    {0xD7, false, false},   {0x0301, false, false},
      {0x0660, false, true},  {0x16EE, false, true},  {0x2160, false, true},
      {0x3007, false, true},  {0x4E00, false, true},  {0xAC00, false, true},
      {0xD7A3, false, true},  {0xD7A4, false, false}, {0x1F600, false, false},
      {0x1D7CE, false, true}, {0x20000, false, true}, {0x10FFFF, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_space(c.cp), c.space) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_word_char(c.cp), c.word) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(ToUpper, FullCaseMappingAsStrUpper) {
  struct Case {
    std::string text;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"info_2", "INFO_2"},
      {"\xec\xa0\x95\xeb\xb3\xb4", "\xec\xa0\x95\xeb\xb3\xb4"},  // 정보: no case
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},                                               // ß
      {"\xef\xac\x83", "FFI"},                                   // ﬃ
      {"\xc5\x89", "\xca\xbcN"},                                 // ŉ
      {"\xc3\xbf\xc4\x81\xc4\x80", "\xc5\xb8\xc4\x80\xc4\x80"},  // ÿāĀ
      {"\xc7\x86\xc7\x85", "\xc7\x84\xc7\x84"},                  // ǆ and the title case ǅ
      {"\xce\xb0", "\xce\xa5\xcc\x88\xcc\x81"},                  // ΰ: three code points
      {"\xe1\xbe\x80", "\xe1\xbc\x88\xce\x99"},                  // ᾀ
      {"\xcd\x85", "\xce\x99"},                                  // the combining ypogegrammeni
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},                  // Deseret 𐐨
      {"\xe2\x93\x90", "\xe2\x92\xb6"},                          // ⓐ
      {"a\xffb\xe3\x80", "A\xffB\xe3\x80"},                      // ill-formed bytes stay
  };
  for (const Case& c : cases) EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
}

TEST(WordLength, StopsAtTheFirstByteThatIsNoWordCharacter) {
  EXPECT_EQ(word_length(""), 0u);
  EXPECT_EQ(word_length("INFO: x"), 4u);
  EXPECT_EQ(word_length("\xec\xa0\x95\xeb\xb3\xb4: x"), 6u);
  EXPECT_EQ(word_length("ab\xff"), 2u);
  EXPECT_EQ(word_length("ab\xec\xa0"), 2u);  // a syllable cut short
  EXPECT_EQ(word_length("a\xcc\x81"), 1u);   // a combining mark is no word character
}

TEST(NewUuid4, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = new_uuid4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

struct Base64Case {
  std::string bytes;
  std::string standard;
  std::string url;
};

TEST(Base64, EncodeDecodeBothAlphabets) {
  // Expected: Python base64.b64encode / urlsafe_b64encode.
  const std::vector<Base64Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\x00\xff>?", 4), "AP8+Pw==", "AP8-Pw=="},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t", 10),
       "AAECAwQFBgcICQ==", "AAECAwQFBgcICQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
    std::string unpadded = c.url;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_decode(unpadded), c.bytes) << unpadded;
  }
}

TEST(Base64, NonZeroTrailingBitsAccepted) {
  EXPECT_EQ(base64_decode("QR=="), "A");
  EXPECT_EQ(base64_decode("QUI="), "AB");
}

TEST(Base64, BadInputThrows) {
  const std::vector<std::string> bad_standard = {
      "Zg",        // padding required
      "Zg=",       // short padding
      "Z===",      // too much padding
      "====",      // padding only
      "Zm9v=",     // stray padding
      "Zg==Zg==",  // padding in the middle
      "Zm 9v",     // whitespace
      "Zm9v\n",    // newline
      "-__-",      // URL-safe alphabet
      "Zm9*",      // outside any alphabet
      "A",         // impossible length
  };
  for (const auto& t : bad_standard) EXPECT_THROW(base64_decode(t), std::invalid_argument) << t;
  const std::vector<std::string> bad_url = {
      "+//+", "A", "AAAAA", "Zg=", "Z===", "Zg==Zg", "Zm 9v", "Zm9v\xc3\xa9"};
  for (const auto& t : bad_url) EXPECT_THROW(base64url_decode(t), std::invalid_argument) << t;
}

}  // namespace
}  // namespace pemrox::core

TEST(Base64, LenientReadingSkipsJunkAndChecksPadding) {
  // Expected: Python's base64.b64decode without validation.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"QQ==", "A"},
      {"QU!JD", "ABC"},
      {"QQ==QUJD", "A"},  // a complete padding ends the text
      {"QUI=", "AB"},
      {"", ""},
      {"====", ""},
      {"Zm9v\nYmFy", "foobar"},
      {"Zm 9v YmE=", "fooba"},
      {"-__-", ""},
      {"A P 8 + P w = =", std::string("\x00\xff>?", 4)},
      {"Zm9vYmE=junk", "fooba"},
      {"ab*cd", "\x69\xb7\x1d"},
  };
  for (const auto& [text, bytes] : read)
    EXPECT_EQ(pemrox::core::base64_decode_lenient(text), bytes) << text;
  const std::string one_more = "Invalid base64-encoded string: number of data characters ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"QQ", "Incorrect padding"},
      {"Q", one_more + "(1) cannot be 1 more than a multiple of 4"},
      {"Q===", one_more + "(1) cannot be 1 more than a multiple of 4"},
      {"QU=I", "Incorrect padding"},
      {"QUJDR", one_more + "(5) cannot be 1 more than a multiple of 4"},
      {"Zm9vYg=", "Incorrect padding"},
  };
  for (const auto& [text, error] : refused) {
    try {
      pemrox::core::base64_decode_lenient(text);
      ADD_FAILURE() << text << " was read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error) << text;
    }
  }
}
