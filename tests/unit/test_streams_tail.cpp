// The log stream's line handling: record lines parsed, the end of a file found from the end, and
// appended bytes cut into lines.
#include <gtest/gtest.h>

#include <fstream>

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
