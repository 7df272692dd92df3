#pragma once
// Small fixtures shared by the unit tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/upkeep.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace pemrox::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pemrox-test") : path_(make_temp_folder(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the database layer at a fresh data.db with every table and figure made, for one test.
class TempDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>("pemrox-db");
    db::set_database_path(dir_->path() / "data.db");
    db::init_db();
    db::run_upkeep();  // as a start over a small log: every figure built before serving
  }
  void TearDown() override {
    db::set_database_path("data.db");
    dir_.reset();
  }
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

struct Result {
  int status = -1;  // exit status (128 + the signal for one ended by a signal)
  std::string out;
  std::string err;
};

// Runs pemrox-pack with `args`, taking in its standard output and error as they come (so that
// neither pipe fills while the other is read).
// The folder argument is where its callers keep their files; nothing is written there.
inline Result run_pack(const std::vector<std::string>& args, const std::filesystem::path&) {
  platform::FdPair out = platform::make_pipe();
  platform::FdPair err = platform::make_pipe();
  platform::SpawnOptions options;
  options.argv = {PEMROX_PACK_BIN};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_fd = out.second.get();
  options.stderr_fd = err.second.get();
  platform::Process pack(options);
  out.second.reset();
  err.second.reset();
  platform::set_nonblocking(out.first.get());
  platform::set_nonblocking(err.first.get());
  Result result;
  struct Stream {
    platform::Fd& fd;
    std::string& text;
    bool open = true;
  } streams[] = {{out.first, result.out}, {err.first, result.err}};
  char buf[65536];
  while (streams[0].open || streams[1].open) {
    std::vector<int> watched;
    for (Stream& s : streams) {
      if (!s.open) continue;
      watched.push_back(s.fd.get());
      for (long n;
           (n = platform::read_some(s.fd.get(), buf, sizeof buf)) != platform::kWouldBlock;) {
        if (n <= 0) {
          s.open = false;
          break;
        }
        s.text.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (streams[0].open || streams[1].open)
      platform::wait_any_readable(watched, platform::SteadyClock::now() + std::chrono::seconds(1));
  }
  pack.wait();
  result.status = pack.exit_status().value_or(-1);
  return result;
}

}  // namespace pemrox::testing
