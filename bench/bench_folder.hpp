/*
 * Constructing the object changes process-wide state (working directory, content key, settings,
 * log file), so it comes before any script is sealed or run. seal_run then encrypts with the same
 * key and writes by relative path, which lands in the folder only while it is the working
 * directory.
 */
#pragma once
// A throw-away data folder for the in-process benchmarks: the working directory while it lives,
// a content key, the interpreter from PEMROX_PYTHON (python3 when unset) and app.log.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"

class BenchFolder {
 public:
  explicit BenchFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the six X characters in place, so scratch holds the real folder name
    // afterwards.
    std::string scratch = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(scratch.data())) throw std::runtime_error("mkdtemp failed");
    path_ = scratch;
    previous_ = fs::current_path();
    fs::current_path(path_);
    pemrox::crypto::set_content_key(key_);
    pemrox::config::Settings s;
    const char* python = std::getenv("PEMROX_PYTHON");
    // A variable that is set but empty counts as unset.
    s.python = python && *python ? python : "python3";
    pemrox::config::set_settings(s);
    // The relative name puts the log in the folder, so this follows the directory change.
    pemrox::log::open_file("app.log");
  }
  ~BenchFolder() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    // With ec, a failed removal is ignored instead of throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would delete the folder while the original still uses it.
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::string& python() const { return pemrox::config::settings().python; }

  // scripts/<command>/run.py.enc holding `source`.
  void seal_run(const std::string& command, const std::string& source) const {
    std::filesystem::create_directories("scripts/" + command);
    std::ofstream out("scripts/" + command + "/run.py.enc", std::ios::binary);
    out << pemrox::crypto::seal_envelope(key_, source);
  }

 private:
  std::vector<std::uint8_t> key_ = std::vector<std::uint8_t>(32, 0x5a);
  std::filesystem::path path_;
  std::filesystem::path previous_;
};
