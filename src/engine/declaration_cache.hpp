#pragma once
// What a requirement declaration answered, kept by the identity of its sealed file (size,
// modification time and a hash of its bytes) and the module name it was read under, so that a
// run reads each declaration at most once and a changed file is read again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/pyjson.hpp"

namespace pemrox::engine {

class DeclarationCache {
 public:
  // The identity of a sealed declaration file as it is now; nothing when it cannot be read.
  struct Identity {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::size_t hash = 0;
    bool operator==(const Identity&) const = default;
  };
  static std::optional<Identity> identify(const std::filesystem::path& file);

  std::optional<Json> find(const std::string& key, const Identity& now) const;
  void store(const std::string& key, const Identity& identity, Json value);

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  struct Entry {
    Identity identity;
    Json value;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pemrox::engine
