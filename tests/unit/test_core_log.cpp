// The log file: rotated at its bound with nothing lost between the files, long records cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace pemrox::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pemrox-core-log-" + core::new_uuid4());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    open_file(dir_ / "closing.log");  // let go of the files before they are removed
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The messages of a log line ("YYYY-mm-dd HH:MM:SS INFO: message").
  static std::string message_of(const std::string& line) {
    const auto at = line.find("INFO: ");
    return at == std::string::npos ? line : line.substr(at + 6);
  }

  fs::path dir_;
};

TEST_F(LogTest, RotatesAtTheBoundKeepingEveryLineOnceInOrder) {
  const fs::path live = dir_ / "app.log";
  const Bounds bounds{2000, 3};
  open_file(live, bounds);
  const int written = 400;
  for (int i = 0; i < written; ++i) info("record {:04}", i);

  EXPECT_TRUE(fs::exists(rotated_name(live, 3)));
  EXPECT_FALSE(fs::exists(rotated_name(live, 4)));
  std::uintmax_t total = 0;
  std::vector<std::string> kept;  // oldest file first, the live file last
  for (int n = bounds.files; n >= 0; --n) {
    const fs::path p = n == 0 ? live : rotated_name(live, n);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_LE(fs::file_size(p), bounds.max_bytes) << p;
    total += fs::file_size(p);
    for (const std::string& line : lines_of(p)) kept.push_back(message_of(line));
  }
  EXPECT_LE(total, (bounds.files + 1) * bounds.max_bytes);
  // What is kept is the newest records, each whole and once, with no gap at any file's edge.
  ASSERT_FALSE(kept.empty());
  const int first = written - static_cast<int>(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], fmt::format("record {:04}", first + static_cast<int>(i))) << i;
}

TEST_F(LogTest, AnOpenedLogGoesOnFromItsSizeAndALongRecordIsCut) {
  const fs::path live = dir_ / "app.log";
  { std::ofstream(live, std::ios::binary) << std::string(1500, 'x') << '\n'; }
  open_file(live, Bounds{2000, 1});
  write(Level::info, std::string(1000, 'y'));  // would pass the bound: the old content moves aside
  ASSERT_TRUE(fs::exists(rotated_name(live, 1)));
  EXPECT_EQ(lines_of(rotated_name(live, 1)), std::vector<std::string>{std::string(1500, 'x')});
  EXPECT_EQ(message_of(lines_of(live).at(0)), std::string(1000, 'y'));

  open_file(live, Bounds{1u << 20, 1});
  write(Level::info, std::string(100000, 'z'));  // a record of the agent's own, too long
  const std::vector<std::string> lines = lines_of(live);
  const std::string cut = message_of(lines.back());
  EXPECT_LE(cut.size(), kMaxRecordBytes + 64);
  EXPECT_NE(cut.find("(100000 bytes in all)"), std::string::npos) << cut.substr(cut.size() - 40);
}

TEST_F(LogTest, TextArgumentsAreClippedAndTheAgentsOwnTextIsNot) {
  const fs::path live = dir_ / "app.log";
  open_file(live);
  const std::string from_peer(5000, 'p');
  info("[SHARE] path: {}, id: {}, n: {}", from_peer, "short", 7);
  warning("{}", std::string_view(from_peer).substr(0, core::kClipChars));  // at the bound: kept
  const std::vector<std::string> lines = lines_of(live);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "[SHARE] path: " + std::string(core::kClipChars, 'p') +
                                      "… (5000 bytes in all), id: short, n: 7");
  EXPECT_NE(lines[1].find(std::string(core::kClipChars, 'p')), std::string::npos);
  EXPECT_EQ(lines[1].find("bytes in all"), std::string::npos);
}

TEST(ClipOutside, CutsByCodePointsAndNamesTheLength) {
  const std::string hangul = "\xed\x95\x9c";  // one code point, three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string clipped;
  };
  const Case cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde… (6 bytes in all)"},
      {hangul + hangul, 2, hangul + hangul},  // 6 bytes but 2 code points: kept whole
      {hangul + hangul + hangul, 2, hangul + hangul + "… (9 bytes in all)"},
      {"ab\xff\xfe", 3, "ab\xff… (4 bytes in all)"},  // a bad byte counts as one
  };
  for (const Case& c : cases) EXPECT_EQ(core::clip_outside(c.text, c.max), c.clipped) << c.text;
}

}  // namespace
}  // namespace pemrox::log
