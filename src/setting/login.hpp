#pragma once
// The login file keys/login.json: {"Authorization": <the console's header value>}. Its existence is
// the agent's only notion of being signed in.
#include <filesystem>
#include <optional>
#include <string>

#include "core/pyjson.hpp"

namespace pemrox::setting {

std::filesystem::path login_file_path();

// Replaces the file as a whole, readable by the agent's own user only.
void write_login(const std::string& authorization);
// The file's JSON value, or nothing when there is no file. Throws when it cannot be read or parsed.
std::optional<Json> read_login();
void delete_login();

// The stored token: the Authorization value with every "Bearer " removed (empty when absent).
std::string login_token(const Json& login);

}  // namespace pemrox::setting
