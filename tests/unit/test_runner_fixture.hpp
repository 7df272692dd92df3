/*
 * Helpers and a GoogleTest base class for tests that work on real files. SetUp moves the process
 * into a fresh folder, so relative paths land there, then puts the key, interpreter and log in
 * place; TearDown moves back and deletes the folder. The seal methods use the key that SetUp put
 * in place, while log_text and temp_files read back what a run left behind. The working directory
 * belongs to the whole process, so two of these tests cannot run side by side in one process.
 */
#pragma once
// A fresh data folder as the working directory of one test: a content key, sealed script
// packages, app.log, the task-script interpreter from PEMROX_PYTHON (default /usr/bin/python3).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "temp_folder.hpp"

namespace pemrox::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> test_content_key() {
  std::vector<std::uint8_t> key(32);
  // Runs 3, 10, 17 and so on up to 31 * 7 + 3 = 220, so no value wraps past a byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

inline std::string slurp(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string python_path() {
  const char* configured = std::getenv("PEMROX_PYTHON");
  // A variable that is set but empty counts as unset.
  return configured && *configured ? configured : "/usr/bin/python3";
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_folder("pemrox-runner");
    previous_ = fs::current_path();
    fs::current_path(dir_);
    // Set once: work a previous test left running (an installation outliving its step's limit)
    // may still read it.
    bool key_set = false;
    try {
      key_set = crypto::content_key() == test_content_key();
    } catch (const crypto::CryptoError&) {
    }
    if (!key_set) crypto::set_content_key(test_content_key());
    config::Settings s = config::settings();
    s.python = python_path();
    config::set_settings(s);
    log::open_file(dir_ / "app.log");
  }

  void TearDown() override {
    fs::current_path(previous_);
    // With an error code remove_all reports a failure instead of throwing, and a leftover folder
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Seals `source` as scripts/<command>/<file> (run.py.enc, require.py.enc).
  void seal(const std::string& command, const std::string& file, std::string_view source) {
    spit(dir_ / "scripts" / command / file, crypto::seal_envelope(crypto::content_key(), source));
  }
  void seal_run(const std::string& command, std::string_view source) {
    seal(command, "run.py.enc", source);
  }
  void seal_require(const std::string& command, std::string_view source) {
    seal(command, "require.py.enc", source);
  }

  std::string log_text() const { return slurp(dir_ / "app.log"); }

  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Files named temp_run_* in the working directory.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("temp_run_", 0) == 0) names.push_back(name);
    }
    return names;
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path previous_;
};

}  // namespace pemrox::testing
