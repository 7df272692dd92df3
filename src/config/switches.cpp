/*
 * Reads the command line in one pass from left to right and supplies the text that describes it.
 * The simple switches only set a flag, so their order and repetition do not matter, while the data
 * folder takes a value and may be given once. Nothing is acted on here: the caller gets the flags
 * and the folder's name, or an exception and no flags at all, so a faulty --data-dir wins over a
 * --help beside it.
 */
#include "config/switches.hpp"

#include <stdexcept>
#include <string_view>

namespace pemrox::config {

Switches parse_switches(int argc, char** argv) {
  Switches s;
  constexpr std::string_view kDataDir = "--data-dir";
  // Both spellings of the switch end here, so they share the same checks, and mixing them still
  // counts as giving it twice. An empty value is never stored, so a data_dir that is set always
  // holds a name. The "--" test catches a forgotten folder: in "--data-dir --dev" the next switch
  // would otherwise become the folder. A folder whose name really starts that way can be written
  // as ./--name.
  auto take_folder = [&](std::string_view value) {
    if (s.data_dir) throw std::invalid_argument("--data-dir is given twice");
    if (value.empty() || value.substr(0, 2) == "--")
      throw std::invalid_argument("--data-dir needs a folder: --data-dir DIR");
    s.data_dir = std::string(value);
  };
  for (int i = 1; i < argc; ++i) {
    // The comparisons want the whole argument in the same case, so "--dev=1" or "--Dev" matches
    // nothing and is passed over without an error.
    const std::string_view a = argv[i];
    if (a == "--dev") s.dev = true;
    if (a == "--reload") s.reload = true;
    if (a == "--help") s.help = true;
    if (a == "--version") s.version = true;
    // Moving i on consumes the folder, so it is not looked at as a switch in the next round. When
    // nothing follows, the empty text makes take_folder throw.
    if (a == kDataDir) take_folder(i + 1 < argc ? std::string_view(argv[++i]) : "");
    // The view still names the switch itself even if i has just moved on, so the separate form
    // cannot match here as well: it lacks the "=". For "--data-dir=work" the first 11 characters
    // match and "work" is passed on; with nothing after the "=" the value is empty and refused.
    if (a.substr(0, kDataDir.size() + 1) == "--data-dir=")
      take_folder(a.substr(kDataDir.size() + 1));
  }
  return s;
}

// Kept beside the README's settings table: a test checks that every setting listed there is named
// here with the same default.
const char* help_text() {
  // A raw string, so line breaks and column spacing print exactly as they stand. The defaults are
  // typed out by hand and not taken from load_settings: a limit written there as 16 << 20 appears
  // here as 16777216, and a change to one needs the same change in the other.
  return R"(Usage: pemrox-agent [--dev] [--reload] [--data-dir DIR]
       pemrox-agent --help | --version

The local automation agent: one background process that serves the web console's API on
port 8008 (HTTP and WebSocket) and works in its data folder, which is the working directory.

Switches (other arguments are ignored):
  --dev             development mode: output stays on the terminal, no console window at
                    start, no tray icon, central calls go to the development addresses
  --reload          accepted; has no effect in this build
  --data-dir DIR    change into the data folder DIR before anything else (also
                    --data-dir=DIR); a missing DIR, or one that cannot be entered, ends the
                    agent at once with status 2
  --help            print this text
  --version         print the version

Settings (environment variables; default in brackets):
  PEMROX_PORT                    [8008] the listening port, on all interfaces
  PEMROX_CENTRAL_URL             [https://api.pemrox.com] the central server's API
  PEMROX_DEV_CENTRAL_URL         [empty] with --dev: base of every central call (empty:
                                 http://127.0.0.1:8000 and http://localhost:8000)
  PEMROX_CONSOLE_URL             [https://www.pemrox.com] the web console opened at start
  PEMROX_CONSOLE_ORIGINS         [the console URL's origin with and without www.] comma-
                                 separated origins allowed besides http://127.0.0.1:3000
  PEMROX_CONSOLE_PROBE_TIMEOUT   [3] seconds one console probe at start may take
  PEMROX_PYTHON                  [python3] the interpreter for task scripts
  PEMROX_ENCRYPT_TIMEOUT         [300] seconds the encryption component may take
  PEMROX_GMAIL_API               [https://gmail.googleapis.com] the Gmail API base
  PEMROX_BODY_LIMIT              [16777216] largest request body in bytes
  PEMROX_WS_MESSAGE_LIMIT        [67108864] largest WebSocket message in bytes
  PEMROX_UPLOAD_LIMIT            [10737418240] largest library upload in bytes
  PEMROX_MAX_CONNECTIONS         [1024] open connections in all
  PEMROX_MAX_REMOTE_CONNECTIONS  [64] open connections from other hosts
  PEMROX_WRITE_TIMEOUT           [30] seconds one write to a connection may stall
  PEMROX_JSON_DEPTH              [256] deepest nesting of any JSON the agent reads
  PEMROX_LOG_MAX_BYTES           [10485760] bytes app.log may reach before it is rotated
  PEMROX_LOG_FILES               [5] older log files kept (app.log.1 the newest)
  PEMROX_MALLOC_ARENAS           [2] memory allocator arenas shared by all threads
  PEMROX_DEV_TODAY               [empty] with --dev: the date YYYY-MM-DD the log queries
                                 and the dashboard go by
  PEMROX_SCHEDULE_WAIT_STEP      [5] seconds between a scheduled run's checks for a worker
  PEMROX_SCHEDULE_WAIT_LIMIT     [600] seconds a scheduled run waits for a worker
  PEMROX_GMAIL_LINK_WAIT         [60] seconds the Google sign-in may take
  PEMROX_REMINDER_INTERVAL       [60] seconds between the reminder job's ticks
  PEMROX_SPARE_INTERPRETERS      [1] task interpreters kept started, each for one step
  PEMROX_SPARE_MAX               [4] most spare interpreters while steps come quickly
  PEMROX_PEER_EXECUTE_TIMEOUT    [3600] seconds a lent worker waits for the peer's run

Data folder:
  keys/private.pem, keys/aes_key.enc   the key pair delivered with the agent (required)
  keys/login.json                      the console's sign-in (written by the agent)
  data.db, app.log, app.lock           the database, the log, the running instance's id
  console_output.txt                   standard output when not started with --dev
  scripts/, task_libs/, storage/       script packages, their Python packages, the library
  unnamed.ico                          the tray icon (else the one installed with the agent)
)";
}

}  // namespace pemrox::config
