#pragma once
// The agent's settings: the command-line switches (config/switches.hpp) and environment variables
// with production defaults (the README lists them). The bottom layer: every subsystem may read
// them; the frame fills them once at start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/version.hpp"

namespace pemrox::config {

struct Settings {
  bool dev = false;                          // "--dev"
  bool reload = false;                       // "--reload": accepted, no effect in this build
  std::string central_url;                   // PEMROX_CENTRAL_URL
  std::string dev_central_url;               // PEMROX_DEV_CENTRAL_URL, empty: the built-in ones
  std::string console_url;                   // PEMROX_CONSOLE_URL
  std::vector<std::string> console_origins;  // PEMROX_CONSOLE_ORIGINS
  std::string python;                        // PEMROX_PYTHON
  unsigned short port = 8008;                // PEMROX_PORT
  std::string gmail_api;                     // PEMROX_GMAIL_API
  std::size_t body_limit = 0;                // PEMROX_BODY_LIMIT, bytes
  std::size_t websocket_message_limit = 0;   // PEMROX_WS_MESSAGE_LIMIT, bytes
  std::uint64_t upload_limit = 0;            // PEMROX_UPLOAD_LIMIT, bytes of one upload's body
  double console_probe_timeout = 0;          // PEMROX_CONSOLE_PROBE_TIMEOUT, seconds
  std::size_t connection_limit = 0;          // PEMROX_MAX_CONNECTIONS, open connections in all
  std::size_t remote_connection_limit = 0;   // PEMROX_MAX_REMOTE_CONNECTIONS, from other hosts
  double write_timeout = 0;                  // PEMROX_WRITE_TIMEOUT, seconds one write may stall
  int json_depth = 0;                        // PEMROX_JSON_DEPTH, nesting levels of any JSON read
  std::uint64_t log_max_bytes = 0;           // PEMROX_LOG_MAX_BYTES, of the live app.log
  int log_files = 0;                         // PEMROX_LOG_FILES, older files kept beside it
  int malloc_arenas = 0;                     // PEMROX_MALLOC_ARENAS, allocator arenas in all
  std::string dev_today;                     // PEMROX_DEV_TODAY ("%Y-%m-%d"), with --dev only
  // A scheduled run waits for a free local worker slot in steps of this many seconds, up to the
  // limit.
  std::int64_t schedule_wait_step = 5;     // PEMROX_SCHEDULE_WAIT_STEP, seconds
  std::int64_t schedule_wait_limit = 600;  // PEMROX_SCHEDULE_WAIT_LIMIT, seconds
  int encrypt_timeout = 0;                 // PEMROX_ENCRYPT_TIMEOUT, seconds
  double gmail_link_wait = 60;             // PEMROX_GMAIL_LINK_WAIT, seconds
  double reminder_interval = 60;           // PEMROX_REMINDER_INTERVAL, seconds between ticks
  // How long a lent worker waits for the peer's answer to the execution it asked for.
  double peer_execute_timeout = 3600;  // PEMROX_PEER_EXECUTE_TIMEOUT, seconds
  // Task interpreters kept started and waiting for a step, each used once; 0: none.
  int spare_interpreters = 1;  // PEMROX_SPARE_INTERPRETERS
  // The data folder (the working directory) in absolute form, taken once at start: it still
  // names the folder when the folder is removed while the agent runs.
  std::string data_folder;
  // The most spares held while steps come faster than one is replaced (never below the count
  // above); the extras go after a quiet minute.
  int spare_max = 4;  // PEMROX_SPARE_MAX
};

inline constexpr const char* kDevConsoleUrl = "http://127.0.0.1:3000";
// How deeply arrays and objects may nest in any JSON the agent reads, unless PEMROX_JSON_DEPTH
// says.
inline constexpr int kDefaultJsonDepth = 256;

// Reads the switches and the environment; throws std::invalid_argument on a malformed value.
Settings load_settings(int argc, char** argv);

// The settings of this process (set once at start, read-only afterwards).
const Settings& settings();
void set_settings(Settings s);

// Every origin that cross-origin rules and the access gate allow.
std::vector<std::string> allowed_origins(const Settings& s);

}  // namespace pemrox::config
