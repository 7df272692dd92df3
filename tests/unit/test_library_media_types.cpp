// Media types by extension: the built-in table, tables in the mime.types form, the system's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.hpp"
#include "library/media_types.hpp"

namespace fs = std::filesystem;

namespace pemrox::library {
namespace {

// Types are looked up by file extension in a table built into MediaTypes, over which tables in the
// mime.types form can be laid. find() takes an extension and gives nullopt when it is unknown,
// while for_file() takes a path and falls back to application/octet-stream. Within one added text
// the last line wins, but among the files given to load_media_types() the first does. Extensions
// that no added table names keep their built-in type.
struct FileCase {
  const char* file;
  const char* type;
};

class BuiltInTableTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(BuiltInTableTest, NamesTheType) {
  EXPECT_EQ(MediaTypes().for_file(GetParam().file), GetParam().type) << GetParam().file;
}

// Case is ignored and only the last extension counts, so backup.tar.gz goes by gz. A leading dot,
// an empty extension and a dot in a folder's name give no extension.
INSTANTIATE_TEST_SUITE_P(
    Files, BuiltInTableTest,
    ::testing::Values(FileCase{"/s/report.pdf", "application/pdf"},
                      FileCase{"/s/photo.PNG", "image/png"}, FileCase{"/s/a.jpeg", "image/jpeg"},
                      FileCase{"/s/notes.txt", "text/plain"},
                      FileCase{"/s/data.json", "application/json"},
                      FileCase{"/s/backup.tar.gz", "application/gzip"},
                      FileCase{"/s/sheet.xlsx",
                               "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                      FileCase{"/s/unknown.qqq", "application/octet-stream"},
                      FileCase{"/s/README", "application/octet-stream"},
                      FileCase{"/s/.bashrc", "application/octet-stream"},
                      FileCase{"/s/trailing.", "application/octet-stream"},
                      FileCase{"/s/my.pdf/README", "application/octet-stream"}));

TEST(MediaTypeTable, ReadsTheMimeTypesForm) {
  MediaTypes t;
  // The literals join into one text; tabs and runs of blanks both separate entries.
  t.add_table(
      "# comment line pdf\n"
      "application/x-thing\tthing  THG # a comment after entries: ignored\n"
      "text/x-empty\n"               // a type without extensions adds nothing
      "notatype qqq\n"               // no slash: not a type
      "  image/x-fancy   fancy\r\n"  // leading blanks and a CR LF line end
      "application/x-override pdf\n"
      "application/x-last-wins pdf");  // no final line end
  EXPECT_EQ(t.find("thing"), "application/x-thing");
  EXPECT_EQ(t.find("thg"), "application/x-thing");
  EXPECT_EQ(t.find("THING"), "application/x-thing");
  EXPECT_EQ(t.find("fancy"), "image/x-fancy");
  // The word stands in the full comment line and in the trailing one, so reading past either '#'
  // would make it an extension.
  EXPECT_EQ(t.find("comment"), std::nullopt);
  EXPECT_EQ(t.find("qqq"), std::nullopt);
  // Two lines name pdf. The later one wins over both the earlier one and the built-in type, and is
  // read although no line end follows it.
  EXPECT_EQ(t.find("pdf"), "application/x-last-wins");
  // What the added table does not name still comes from the built-in one.
  EXPECT_EQ(t.find("png"), "image/png");
}

class LoadTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test runs at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("pemrox-media-types-" + core::new_uuid4());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw when the folder cannot be removed.
    fs::remove_all(dir_, ec);
  }
  fs::path write(const char* name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(LoadTablesTest, FirstFileWinsAndMissingFilesArePassedOver) {
  const fs::path first = write("first.types", "application/x-first shared one\n");
  const fs::path second = write("second.types", "application/x-second shared two\n");
  // The missing file comes first to show that it does not stop the reading of those after it.
  const MediaTypes t = load_media_types({dir_ / "missing.types", first, second});
  EXPECT_EQ(t.find("shared"), "application/x-first");
  EXPECT_EQ(t.find("one"), "application/x-first");
  EXPECT_EQ(t.find("two"), "application/x-second");
  EXPECT_EQ(t.find("pdf"), "application/pdf");
}

TEST_F(LoadTablesTest, NoFileLeavesTheBuiltInTable) {
  const MediaTypes t = load_media_types({dir_ / "none.types"});
  EXPECT_EQ(t.for_file("a.png"), "image/png");
  EXPECT_EQ(t.for_file("a.qqq"), "application/octet-stream");
}

TEST(SystemMediaTypes, UsesTheSystemTableWherePresent) {
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types on this system";
  // Atom feeds are named by the usual system tables, not by the built-in one.
  ASSERT_EQ(MediaTypes().find("atom"), std::nullopt);
  // Since the built-in table lacks atom, this answer can only come from the system's table.
  EXPECT_EQ(system_media_types().find("atom"), "application/atom+xml");
  EXPECT_EQ(system_media_types().for_file("/x/report.pdf"), "application/pdf");
}

}  // namespace
}  // namespace pemrox::library
