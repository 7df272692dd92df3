// The library's search walk and its case folding, and the read endpoint's text rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "library/read.hpp"
#include "library/search.hpp"

namespace fs = std::filesystem;

namespace pemrox::library {
namespace {

// A text and the exact bytes its folded form must have.
struct FoldCase {
  const char* input;
  const char* expected;
};

class FoldCaseTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldCaseTest, LowersLetters) {
  EXPECT_EQ(fold_case(GetParam().input), GetParam().expected) << GetParam().input;
}

// Folding goes letter by letter and can change the byte length: "İ" grows from two bytes to three
// (an i and a combining dot), "ẞ" shrinks from three to two, and "ß" is not spelled out as "ss".
// In the last case \xC3 would start a two-byte letter, but Z can't continue it, so the byte is
// kept and Z is still lowered.
INSTANTIATE_TEST_SUITE_P(
    Texts, FoldCaseTest,
    ::testing::Values(FoldCase{"REPORT_2024.TXT", "report_2024.txt"},
                      FoldCase{"ÉTÉ À PARIS", "été à paris"}, FoldCase{"STRAßE ẞ", "straße ß"},
                      FoldCase{"ŁÓDŹ ŸÑ", "łódź ÿñ"}, FoldCase{"ΑΘΗΝΑ Ά", "αθηνα ά"},
                      FoldCase{"ДОКУМЕНТ Ё", "документ ё"}, FoldCase{"ＡＢＣ", "ａｂｃ"},
                      FoldCase{"보고서 결과", "보고서 결과"},  // no case: unchanged
                      FoldCase{"İ", "i\xCC\x87"}, FoldCase{"ı×÷", "ı×÷"},
                      FoldCase{"A\xFF\xC3Z", "a\xFF\xC3z"}));  // stray bytes stay as they are

// Gives each test its own empty folder, with helpers to fill it and to list what a search finds
// there.
class SearchTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random id keeps tests that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("pemrox-search-" + core::new_uuid4());
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates missing parent folders first, since ofstream would not. The stream is a temporary,
  // closed at the end of the statement, so the size is on disk before a search reads it.
  void file(const std::string& rel, std::size_t size = 3) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << std::string(size, 'x');
  }
  // Paths relative to the root with forward slashes, in the order the walk gave them; tests that
  // don't care about order sort the result themselves.
  std::vector<std::string> found(std::string_view query) const {
    std::vector<std::string> rel;
    for (const SearchMatch& m : search_tree(root_, query))
      rel.push_back(m.path.lexically_relative(root_).generic_string());
    return rel;
  }
  // An absent item gives v.size(), which would pass as "comes later". The caller therefore checks
  // the number of results before it compares positions.
  static std::size_t index_of(const std::vector<std::string>& v, const std::string& item) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), item) - v.begin());
  }
  fs::path root_;
};

TEST_F(SearchTreeTest, CapitalsFindSmallLettersInEverySubFolder) {
  file("report.txt");
  file("a/b/c/monthly-report.csv");
  file("x/REPORTER.md");
  file("x/other.txt");
  fs::create_directories(root_ / "report-folder");  // folders never match
  std::vector<std::string> got = found("REPORT");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"a/b/c/monthly-report.csv", "report.txt", "x/REPORTER.md"}));
}

// The order in which a folder lists its entries is unspecified, so the test compares only what the
// walk guarantees: a folder's own files ahead of those below it. The empty query matches every
// file.
TEST_F(SearchTreeTest, AFoldersFilesComeBeforeThoseOfItsSubFolders) {
  file("top1.txt");
  file("sub/inner1.txt");
  file("sub/deeper/leaf.txt");
  file("sub/inner2.txt");
  file("top2.txt");
  file("zzz/last.txt");
  const std::vector<std::string> got = found("");
  ASSERT_EQ(got.size(), 6u);
  for (const char* top : {"top1.txt", "top2.txt"})
    for (const char* below : {"sub/inner1.txt", "sub/deeper/leaf.txt", "zzz/last.txt"})
      EXPECT_LT(index_of(got, top), index_of(got, below)) << top << " before " << below;
  for (const char* inner : {"sub/inner1.txt", "sub/inner2.txt"})
    EXPECT_LT(index_of(got, inner), index_of(got, "sub/deeper/leaf.txt"));
  // A sub-folder is walked whole before the next one begins (depth first).
  const auto sub = index_of(got, "sub/inner1.txt");
  const auto zzz = index_of(got, "zzz/last.txt");
  const auto leaf = index_of(got, "sub/deeper/leaf.txt");
  // Either all of sub comes before zzz or all of it after. An order such as sub/inner1, zzz/last,
  // sub/deeper/leaf fails both halves.
  EXPECT_TRUE((sub < zzz && leaf < zzz) || (zzz < sub && zzz < leaf));
}

TEST_F(SearchTreeTest, LinkedFoldersAreNotEnteredAndDanglingLinksAreSkipped) {
  // Lies beside the root, not in it, so hidden-match.txt can be reached only through the link.
  const fs::path elsewhere = root_.string() + "-elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "hidden-match.txt") << "x";
  file("real/match.txt", 5);
  fs::create_directory_symlink(elsewhere, root_ / "linked-match");
  fs::create_symlink(root_ / "real" / "match.txt", root_ / "link-to-match.txt");
  // The target is never created. The link's own name matches the query, so it is left out for its
  // missing target and not for its name.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling-match.txt");
  std::vector<SearchMatch> got = search_tree(root_, "match");
  // TearDown removes only root_, so this folder goes here, ahead of the checks.
  fs::remove_all(elsewhere);
  std::vector<std::string> rel;
  for (const auto& m : got) rel.push_back(m.path.lexically_relative(root_).generic_string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"link-to-match.txt", "real/match.txt"}));
  for (const auto& m : got) EXPECT_EQ(m.size, 5u) << m.path;  // a link has its target's size
}

// An empty query on an empty folder finds nothing. The returned path is the full one below the
// root, and the query is folded like the names.
TEST_F(SearchTreeTest, SizesAndAnEmptyTree) {
  EXPECT_TRUE(found("").empty());
  file("a.bin", 1234);
  const auto got = search_tree(root_, "A.BIN");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 1234u);
  EXPECT_EQ(got[0].path, root_ / "a.bin");
}

struct KindCase {
  const char* path;
  ReadKind kind;
};

class ReadKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ReadKindTest, ByTheLowerCasedExtension) {
  EXPECT_EQ(read_kind(GetParam().path), GetParam().kind) << GetParam().path;
}

// Only the last extension of the last path component decides: archive.txt.gz counts as .gz, and
// the dot in the folder name my.txt gives README no extension. The test creates none of these
// paths, so the name alone has to be enough.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReadKindTest,
    ::testing::Values(KindCase{"/s/NOTES.TXT", ReadKind::text},
                      KindCase{"/s/a.json", ReadKind::text}, KindCase{"/s/a.Yaml", ReadKind::text},
                      KindCase{"/s/a.yml", ReadKind::text}, KindCase{"/s/run.py", ReadKind::text},
                      KindCase{"/s/page.HTML", ReadKind::text},
                      KindCase{"/s/doc.PDF", ReadKind::pdf}, KindCase{"/s/p.jpeg", ReadKind::image},
                      KindCase{"/s/p.WEBP", ReadKind::image}, KindCase{"/s/p.bmp", ReadKind::image},
                      KindCase{"/s/README", ReadKind::unsupported},
                      KindCase{"/s/archive.txt.gz", ReadKind::unsupported},
                      KindCase{"/s/my.txt/README", ReadKind::unsupported},
                      KindCase{"/s/a.docx", ReadKind::unsupported}));

// An empty optional stands for bytes that are refused as text, which is different from the empty
// text in the last case.
struct TextCase {
  std::string bytes;
  std::optional<std::string> text;
};

class DecodeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecodeTextTest, StrictUtf8WithLfLineEnds) {
  EXPECT_EQ(decode_text(GetParam().bytes), GetParam().text);
}

// CR LF becomes one LF and a lone CR becomes one too: in "a\r\r\nb" the first CR stands alone and
// the second belongs to the pair, so two line ends remain. Refused are a byte that UTF-8 never
// uses, a two-byte spelling of "/", an encoded surrogate, and a three-byte letter cut after two.
// The NUL case passes its length, since the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Bytes, DecodeTextTest,
    ::testing::Values(TextCase{"a\r\nb\r\n", "a\nb\n"}, TextCase{"a\rb\r", "a\nb\n"},
                      TextCase{"a\r\r\nb", "a\n\nb"}, TextCase{"a\n\rb", "a\n\nb"},
                      TextCase{"\xEF\xBB\xBFhead",
                               "\xEF\xBB\xBFhead"},  // the byte-order mark stays
                      TextCase{"한글\r\n", "한글\n"},
                      TextCase{std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
                      TextCase{"bad \xFF byte", std::nullopt},
                      TextCase{"overlong \xC0\xAF", std::nullopt},
                      TextCase{"surrogate \xED\xA0\x80", std::nullopt},
                      TextCase{"cut \xEA\xB0", std::nullopt}, TextCase{"", ""}));

}  // namespace
}  // namespace pemrox::library
