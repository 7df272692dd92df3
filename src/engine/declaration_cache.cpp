/*
 * Keeps declaration answers in a mutex-guarded map, where find answers only if the identity the
 * caller took with identify equals the stored one, and store replaces the entry.
 */
#include "engine/declaration_cache.hpp"

#include <functional>
#include <string_view>
#include <system_error>

#include "core/files.hpp"

namespace pemrox::engine {

std::optional<DeclarationCache::Identity> DeclarationCache::identify(
    const std::filesystem::path& file) {
  std::error_code ec;
  Identity id;
  id.modified = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  try {
    const std::string bytes = core::read_file(file);
    id.size = bytes.size();
    id.hash = std::hash<std::string_view>{}(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return id;
}

std::optional<Json> DeclarationCache::find(const std::string& key, const Identity& now) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  // An outdated entry is left in place until store overwrites it.
  if (it == entries_.end() || !(it->second.identity == now)) return std::nullopt;
  return it->second.value;
}

void DeclarationCache::store(const std::string& key, const Identity& identity, Json value) {
  std::lock_guard lock(mutex_);
  // At 1024 entries a new key empties the whole map first; replacing a known key does not.
  if (entries_.size() >= kMaxEntries && !entries_.count(key)) entries_.clear();
  entries_[key] = Entry{identity, std::move(value)};
}

}  // namespace pemrox::engine
