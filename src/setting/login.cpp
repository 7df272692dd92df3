#include "setting/login.hpp"

#include "core/files.hpp"
#include "core/pyjson.hpp"

namespace pemrox::setting {

std::filesystem::path login_file_path() { return "keys/login.json"; }

void write_login(const std::string& authorization) {
  core::write_file_atomic(login_file_path(),
                          core::python_dumps(Json{{"Authorization", authorization}}), true);
}

std::optional<Json> read_login() {
  std::error_code ec;
  if (!std::filesystem::exists(login_file_path(), ec)) return std::nullopt;
  return core::parse_json(core::read_file(login_file_path()));
}

void delete_login() {
  std::error_code ec;
  std::filesystem::remove(login_file_path(), ec);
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
