#pragma once
// Small text helpers over UTF-8 byte strings.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrox::core {

// Code points are counted the way Python's bytes.decode("utf-8", errors="replace") would see
// them: every well-formed sequence is one, and so is every maximal ill-formed subsequence.
std::size_t count_code_points(std::string_view utf8);
// The first n code points (bytes copied as they are); never splits a UTF-8 sequence.
std::string cut_code_points(std::string_view utf8, std::size_t n);

// Outside text as it goes into a log line: up to `max` code points as they are, and a longer one
// cut there with its full length named ("… (N bytes in all)"), so that nothing from outside
// writes more than a few KiB into the log.
inline constexpr std::size_t kClipChars = 400;
std::string clip_outside(std::string_view text, std::size_t max = kClipChars);

// Strict: rejects overlong forms, encoded surrogates, values above U+10FFFF and truncation.
bool is_valid_utf8(std::string_view s);

// Decodes one code point at s[pos]. On success returns the code point and sets len to the
// sequence length; on an ill-formed sequence returns -1 and sets len to the length of its
// maximal subpart (at least 1). pos must be < s.size().
long decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len);
// Appends the UTF-8 form of a code point (must be a valid scalar value).
void append_utf8(std::string& out, char32_t cp);

// HTTP header values are Latin-1: every byte is the code point of the same number. The text of a
// value as UTF-8, and back to the bytes on the wire (empty when a code point is above U+00FF or
// the text is not UTF-8).
std::string latin1_to_utf8(std::string_view bytes);
std::optional<std::string> utf8_to_latin1(std::string_view text);

std::string to_lower_ascii(std::string_view s);

// Python's sep.join(parts).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Every byte but ASCII letters, digits and those in `keep` as "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes, std::string_view keep);
// Python's str.split(sep): keeps empty parts; "" gives [""].
std::vector<std::string> split(std::string_view s, char sep);

// Classes of one code point as Python's str has them (the tables come from Python's unicodedata,
// scripts/make-unicode-tables.py): white space is str.isspace() (U+00A0, U+2028 and U+3000
// among others); a word character is str.isalnum() or "_", what \w matches (letters and digits
// of every script: "정보" is a word).
bool is_space(char32_t cp);
bool is_word_char(char32_t cp);

// Python's str.strip(): white space removed at both ends. Bytes that are not well-formed UTF-8
// are no white space: they stay, and so does everything between them and the other end.
std::string trim(std::string_view s);
// Python's str.upper() (full case mapping: "ß" becomes "SS"); ill-formed bytes stay as they are.
std::string to_upper(std::string_view utf8);
// The length in bytes of the run of word characters at the start of utf8 (it stops at the first
// byte that is no well-formed word character).
std::size_t word_length(std::string_view utf8);

// Random (version 4) UUID, lower-case canonical form, e.g. "1b4e28ba-2fa1-4d2e-8b8f-0a2f5c3e9d10".
std::string new_uuid4();
// `digits` random lower-case hex digits from the same source, for unique temporary names.
std::string random_hex(std::size_t digits);

}  // namespace pemrox::core
