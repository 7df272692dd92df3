/*
 * Turns a failure that ends the start into one line of advice and prints it on standard error. A
 * port failure gets its advice where the error code is at hand and carries it inside the
 * exception; start_failure_line later recovers it by the exception's dynamic type, or builds a
 * line from what() for other types. tell does the final shaping, so the builders may embed system
 * text unfiltered.
 */
#include "app/start_failure.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <cstdio>
#include <filesystem>

#include "core/text.hpp"
#include "db/db.hpp"

namespace pemrox::app {
namespace {

// The longest line told: a failure's text comes from outside (a file name, the system).
constexpr std::size_t kLineChars = 2000;

}  // namespace

StartFailure port_failure(unsigned short port, const boost::system::system_error& e) {
  const std::string why = e.code().message();
  std::string line;
  if (e.code() == boost::asio::error::address_in_use) {
    line = fmt::format(
        "port {} is taken by another program ({}): stop that program, or set PEMROX_PORT to a "
        "free port",
        port, why);
  } else if (e.code() == boost::asio::error::access_denied) {
    line = fmt::format(
        "port {} may not be opened by this user ({}): set PEMROX_PORT to a port above 1023", port,
        why);
  } else {
    line = fmt::format("cannot listen on port {} ({}): set PEMROX_PORT to another port", port, why);
  }
  return StartFailure(e.what(), std::move(line));
}

std::string keys_line(const std::string& folder, std::string_view error) {
  return fmt::format(
      "cannot unwrap the content key: {}. The keys delivered with the agent go into {}/keys/ "
      "(private.pem and aes_key.enc, readable by this user alone); for a test folder, "
      "`pemrox-pack keygen {}` makes a new set (--force replaces one that is there)",
      error, folder, folder);
}

std::string start_failure_line(const std::exception& e, const std::string& folder) {
  if (const auto* known = dynamic_cast<const StartFailure*>(&e)) return known->line();
  // Only a damaged file gets the database advice; another db::Error falls through to the general
  // line.
  if (const auto* db_error = dynamic_cast<const db::Error*>(&e);
      db_error && db_error->damaged_file()) {
    // The bare file name, since the side files are named by suffix: data.db gives data.db-wal and
    // data.db-shm.
    const std::string name = db::database_path().filename().string();
    return fmt::format(
        "{} is not a usable database ({}). The agent leaves it as it is: move it out of the "
        "folder, with {}-wal and {}-shm if they are there, to start on a new empty database, or "
        "put back a copy that works",
        (std::filesystem::path(folder) / db::database_path()).string(), e.what(), name, name);
  }
  return fmt::format("ended on a failure: {}; app.log in {} holds the lines before it",
                     e.what(), folder);
}

void tell(std::string_view line) {
  std::string text = core::clip_outside(line, kLineChars);
  // Without the cast, where char is signed, a UTF-8 byte such as 0xED would compare as -19 and be
  // blanked. The closing newline is added after this loop, which would otherwise erase it.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  text.insert(0, "pemrox-agent: ");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pemrox::app
