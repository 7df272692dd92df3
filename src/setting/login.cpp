#include "setting/login.hpp"

#include <cstdint>
#include <mutex>

#include "core/files.hpp"
#include "core/pyjson.hpp"

namespace pemrox::setting {

std::filesystem::path login_file_path() { return "keys/login.json"; }

namespace {

// The file as last read, kept while its size and modification time stay the same (every run reads
// it twice). The agent's own writes forget it, so a new sign-in within one tick of the file
// system's clock is never missed.
struct LastRead {
  std::mutex mutex;
  bool valid = false;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  Json value;

  void forget() {
    std::lock_guard lock(mutex);
    valid = false;
    value = Json();
  }
};
LastRead& last_read() {
  static LastRead kept;
  return kept;
}

}  // namespace

void write_login(const std::string& authorization) {
  core::write_file_atomic(login_file_path(),
                          core::python_dumps(Json{{"Authorization", authorization}}), true);
  last_read().forget();  // after the write: a read meanwhile saw the old file or the new one
}

std::optional<Json> read_login() {
  const std::filesystem::path path = login_file_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  const auto modified =
      ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(path, ec);
  LastRead& kept = last_read();
  std::lock_guard lock(kept.mutex);
  if (!ec && kept.valid && kept.size == size && kept.modified == modified) return kept.value;
  Json value = core::parse_json(core::read_file(path));
  kept.valid = !ec;
  kept.size = size;
  kept.modified = modified;
  kept.value = value;
  return value;
}

void delete_login() {
  std::error_code ec;
  std::filesystem::remove(login_file_path(), ec);
  last_read().forget();
  if (ec) throw std::filesystem::filesystem_error("cannot remove the login file", ec);
}

std::string login_token(const Json& login) {
  std::string token;
  if (login.is_object()) {
    auto it = login.find("Authorization");
    if (it != login.end() && it->is_string()) token = it->get<std::string>();
  }
  const std::string bearer = "Bearer ";
  for (auto pos = token.find(bearer); pos != std::string::npos; pos = token.find(bearer))
    token.erase(pos, bearer.size());
  return token;
}

}  // namespace pemrox::setting
