#pragma once
// The command line: switches are looked up anywhere among the arguments; unknown ones are ignored.
#include <optional>
#include <string>

namespace pemrox::config {

struct Switches {
  bool dev = false;                     // "--dev"
  bool reload = false;                  // "--reload"
  bool help = false;                    // "--help": print help_text() and end
  bool version = false;                 // "--version": print the version and end
  std::optional<std::string> data_dir;  // "--data-dir DIR" or "--data-dir=DIR"
};

// Throws std::invalid_argument when --data-dir has no folder after it (missing, empty, another
// switch) or is given twice.
Switches parse_switches(int argc, char** argv);

// What --help prints: the switches, every setting with its default, the data folder's layout.
const char* help_text();

}  // namespace pemrox::config
