// The log stream's line handling: record lines parsed, the end of a file found from the end, and
// appended bytes cut into lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "streams/tail.hpp"
#include "support.hpp"

namespace pemrox::streams {
namespace {

TEST(ParseLogLine, RecordAndOtherLines) {
  struct Case {
    const char* line;
    Json expected;
  };
  const Case cases[] = {
      {"2024-01-02 03:04:05 INFO: started\n",
       {{"type", "INFO"}, {"timestamp", "2024-01-02 03:04:05"}, {"message", "started"}}},
      {"2024-01-02 03:04:05 warning:   padded  ",
       {{"type", "WARNING"}, {"timestamp", "2024-01-02 03:04:05"}, {"message", "padded"}}},
      {"2024-01-02 03:04:05 MY_TAG2: x: y",
       {{"type", "MY_TAG2"}, {"timestamp", "2024-01-02 03:04:05"}, {"message", "x: y"}}},
      {"Traceback (most recent call last):",
       {{"type", "log"}, {"message", "Traceback (most recent call last):"}}},
      {"   ", {{"type", "log"}, {"message", ""}}},
      {"2024-1-02 03:04:05 INFO: short year",
       {{"type", "log"}, {"message", "2024-1-02 03:04:05 INFO: short year"}}},
      {"2024-01-02 03:04:05 INFO:no blank",
       {{"type", "log"}, {"message", "2024-01-02 03:04:05 INFO:no blank"}}},
      {"2024-01-02 03:04:05 : no word",
       {{"type", "log"}, {"message", "2024-01-02 03:04:05 : no word"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_log_line(c.line), c.expected) << c.line;
}

TEST(ParseLogLine, UnicodeWhiteSpaceAndLevelWordsOfAnyScript) {
  // Each as Python's str.strip() and \w see the decoded line.
  struct Case {
    std::string line;
    std::string type;     // "log" for a line that is no record
    std::string message;  // empty for a record-like line that is no record: the line as it is
  };
  const std::string ts = "2024-01-02 03:04:05 ";
  const std::vector<Case> cases = {
      {ts + "\xec\xa0\x95\xeb\xb3\xb4: \xec\x8b\x9c\xec\x9e\x91\xe3\x80\x80",  // 정보: 시작 U+3000
       "\xec\xa0\x95\xeb\xb3\xb4", "\xec\x8b\x9c\xec\x9e\x91"},
      {ts + "INFO: a\xc2\xa0", "INFO", "a"},                          // U+00A0
      {ts + "INFO: a\xe2\x80\xa8", "INFO", "a"},                      // U+2028
      {ts + "INFO: \xc2\x85x\xe2\x80\xa9\xe1\x9a\x80", "INFO", "x"},  // U+0085, U+2029, U+1680
      {ts + "INFO: a\xe2\x80\x8b", "INFO", "a\xe2\x80\x8b"},          // U+200B is no space
      {ts + "INFO: a\xef\xbb\xbf", "INFO", "a\xef\xbb\xbf"},          // nor is U+FEFF
      {"\xe3\x80\x80\xc2\xa0 continuation \xe2\x80\xa9", "log", "continuation"},
      {ts + "\xea\xb2\xbd\xea\xb3\xa0_2: x", "\xea\xb2\xbd\xea\xb3\xa0_2", "x"},  // 경고_2
      {ts + "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0: x",                // ошибка
       "\xd0\x9e\xd0\xa8\xd0\x98\xd0\x91\xd0\x9a\xd0\x90", "x"},
      {ts + "stra\xc3\x9f"
            "e: x",
       "STRASSE", "x"},                                               // ß upper is SS
      {ts + "\xef\xac\x81x: y", "FIX", "y"},                          // the ligature ﬁ
      {ts + "\xc7\x86\xc2\xb2: x", "\xc7\x84\xc2\xb2", "x"},          // ǆ², a No digit
      {ts + "\xe3\x83\xac\xd9\xa1: y", "\xe3\x83\xac\xd9\xa1", "y"},  // レ and an Arabic-Indic 1
      {ts + "\xec\xa0\x95\xeb\xb3\xb4!: x", "log", ""},               // "!" ends the word
      {ts + "cafe\xcc\x81: x", "log", ""},                            // a combining mark
      {ts + "a\xe2\x80\x8b: x", "log", ""},                           // U+200B is no letter
      // Bytes that are no UTF-8 are neither letters nor white space.
      {ts + "IN\xff"
            "FO: x",
       "log", ""},
      {ts + "INFO: x \xff", "INFO", "x \xff"},
      {ts + "INFO: x\xe3\x80", "INFO", "x\xe3\x80"},  // U+3000 cut short
      {ts + "INFO: \x80\xe3\x80\x80x", "INFO", "\x80\xe3\x80\x80x"},
      {"\xed\xa0\x80 \xe3\x80\x80", "log", "\xed\xa0\x80"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    const Json got = parse_log_line(c.line);
    EXPECT_EQ(got["type"], c.type) << c.line;
    EXPECT_EQ(got["message"], c.type == "log" && c.message.empty() ? c.line : c.message) << c.line;
    EXPECT_EQ(got.contains("timestamp"), c.type != "log") << c.line;
  }
}

class ReadTail : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    auto p = dir.path() / "app.log";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  pemrox::testing::TempDir dir;
};

TEST_F(ReadTail, LastLinesOfFilesShortAndLongAcrossBlocks) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
  auto tail = read_tail(write(text), 10, 1 << 20);
  ASSERT_EQ(tail.lines.size(), 10u);
  EXPECT_EQ(tail.lines.front().rfind("line 4990", 0), 0u);
  EXPECT_EQ(tail.lines.back().rfind("line 4999", 0), 0u);
  EXPECT_EQ(tail.end, text.size());
  EXPECT_TRUE(tail.partial.empty());

  tail = read_tail(write("a\r\nb\n"), 10, 1 << 20);
  EXPECT_EQ(tail.lines, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadTail, AnUnfinishedLastLineCountsAsOneOfTheTen) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += std::to_string(i) + "\n";
  auto tail = read_tail(write(text + "half"), 10, 1 << 20);
  EXPECT_EQ(tail.lines.size(), 9u);
  EXPECT_EQ(tail.lines.front(), "11");
  EXPECT_EQ(tail.partial, "half");
}

TEST_F(ReadTail, TheByteBoundCutsAHugeLineAtItsFront) {
  auto tail = read_tail(write(std::string(300000, 'z') + "\nlast\n"), 10, 1000);
  EXPECT_EQ(tail.lines, (std::vector<std::string>{"last"}));
  EXPECT_FALSE(read_tail(dir.path() / "missing.log", 10, 1000).exists);
}

TEST(LineSplitter, HoldsUnfinishedLinesAndCutsOverlongOnes) {
  LineSplitter s(8);
  EXPECT_TRUE(s.feed("ab").empty());
  EXPECT_TRUE(s.holding());
  EXPECT_EQ(s.feed("c\r\nde\n\nf"), (std::vector<std::string>{"abc", "de", ""}));
  EXPECT_EQ(s.take_held(), "f");
  EXPECT_EQ(s.feed("0123456789ab\n"), (std::vector<std::string>{"01234567", "89ab"}));
  EXPECT_FALSE(s.holding());
}

}  // namespace
}  // namespace pemrox::streams
