/*
 * Decodes, measures, cuts, classifies and converts UTF-8 byte strings without building a decoded
 * copy. Nearly everything rests on decode_utf8_at: callers walk forward by the length it reports,
 * which is at least 1 even for ill-formed bytes, so their loops end. Upper-casing and the
 * non-ASCII space and word classes binary-search tables pulled in from an include, and the random
 * identifiers draw on the platform's generator. No helper here keeps state of its own between
 * calls.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "platform/random.hpp"

namespace pemrox::core {

// The lead byte fixes how many bytes follow and how far the second may range; that narrower range
// refuses overlongs and surrogates before the value is complete. E2 82 AC gives 0x20AC with len 3,
// while E0 80 fails at its second byte with len 1, so the 80 is then judged on its own.
long decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  long cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    len = 1;
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      len = k;
      return -1;
    }
    const unsigned char b = byte(pos + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out of len, since it may start a sequence of its own: in E2 41
      // the letter A is still read next.
      len = k;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need + 1;
  return cp;
}

// Each branch puts the high bits into the lead byte and six bits into each byte after it, so 0xE9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0, len = 0; pos < utf8.size(); pos += len) {
    decode_utf8_at(utf8, pos, len);
    ++count;
  }
  return count;
}

std::string cut_code_points(std::string_view utf8, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0, len = 0; taken < n && pos < utf8.size(); ++taken, pos += len) {
    decode_utf8_at(utf8, pos, len);
  }
  return std::string(utf8.substr(0, pos));
}

std::string clip_outside(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);  // no more code points than bytes
  std::string cut = cut_code_points(text, max);
  // More bytes than max need not mean more code points: 300 two-byte characters fill 600 bytes,
  // yet come back whole under a max of 400, without the note.
  if (cut.size() == text.size()) return cut;
  cut += "… (" + std::to_string(text.size()) + " bytes in all)";
  return cut;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    if (decode_utf8_at(s, pos, len) < 0) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  // What follows the last separator is added even when empty, so "a,," split at a comma gives "a",
  // "" and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

namespace {

struct CodeRange {
  char32_t lo, hi;
};
struct UpperRun {
  char32_t lo, hi;
  std::uint8_t stride;
  std::int32_t delta;
};
struct UpperSpecial {
  char32_t cp;
  char32_t to[3];
};

#include "core/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  // upper_bound finds the first range that starts above cp, so only the one before it can hold cp.
  // This needs the table sorted by lo, without overlaps.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

// The code point that ends at s[end - 1], or -1 when the bytes there are no well-formed one;
// len is its length.
long decode_utf8_before(std::string_view s, std::size_t end, std::size_t& len) {
  std::size_t start = end - 1;
  // Steps back over at most three continuation bytes, the most a sequence can have; end must be
  // above 0.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  const long cp = decode_utf8_at(s, start, len);
  // The length check catches a stray continuation byte: for 41 80 the walk back lands on the A,
  // whose length 1 does not reach end.
  if (cp < 0 || start + len != end) return -1;
  return cp;
}

void append_upper(std::string& out, char32_t cp) {
  // The specials are asked first because one code point may become up to three there, which a run
  // with its single delta cannot express.
  const auto* special =
      std::lower_bound(std::begin(kUpperSpecials), std::end(kUpperSpecials), cp,
                       [](const UpperSpecial& u, char32_t c) { return u.cp < c; });
  if (special != std::end(kUpperSpecials) && special->cp == cp) {
    for (char32_t to : special->to)
      if (to) append_utf8(out, to);
    return;
  }
  const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.lo; });
  if (run != std::begin(kUpperRuns)) {
    const UpperRun& r = *std::prev(run);
    // Only each stride-th code point counted from lo is mapped: with lo 0x101 and stride 2, 0x103
    // gets the delta while 0x102 is written unchanged.
    if (cp <= r.hi && (cp - r.lo) % r.stride == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta));
      return;
    }
  }
  append_utf8(out, cp);
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return in_ranges(kSpaceRanges, cp);
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
           cp == '_';
  return in_ranges(kWordRanges, cp);
}

std::string to_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0, len = 0; i < utf8.size(); i += len) {
    const long cp = decode_utf8_at(utf8, i, len);
    if (cp < 0)
      out.append(utf8.substr(i, len));
    else
      append_upper(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::size_t word_length(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t len = 0;
    const long cp = decode_utf8_at(utf8, i, len);
    if (cp < 0 || !is_word_char(static_cast<char32_t>(cp))) break;
    i += len;
  }
  return i;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size(), len = 0;
  while (b < e) {
    const long cp = decode_utf8_at(s.substr(0, e), b, len);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) break;
    b += len;
  }
  while (e > b) {
    // The view starts at b so that stepping backwards cannot reach into the white space already
    // removed; e - b is the matching end within it.
    const long cp = decode_utf8_before(s.substr(b), e - b, len);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) break;
    e -= len;
  }
  return std::string(s.substr(b, e - b));
}

std::string percent_encode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // A zero byte is encoded even when keep contains one.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string random_hex(std::size_t digits) { return platform::random_hex(digits); }

std::string new_uuid4() {
  std::array<unsigned char, 16> b{};
  platform::random_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The loop variable is unsigned so that 0xE9 stays code point 0xE9; a signed char would turn
  // negative and widen to a huge value.
  for (unsigned char b : bytes) append_utf8(out, b);
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    const long cp = decode_utf8_at(text, i, len);
    if (cp < 0 || cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

}  // namespace pemrox::core
