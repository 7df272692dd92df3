// A small program the platform tests start as a child, built for every system from the platform
// layer alone. Its modes:
//   echo             copies what descriptor 3 brings to descriptor 4, then ends
//   probe            writes "N " to descriptor 3 for each of the numbers 3..9 it was handed, then
//                    waits until its standard input ends
//   tree             starts a grandchild ("sleep") that shares its standard output, writes
//                    "started\n" there and sleeps
//   agent            as the agent does: starts the process guard, then a "tree" child leading a
//                    group of its own on the same standard output, writes "holding\n" once the
//                    start has returned, and sleeps
//   sleep            sleeps (a minute at most, so that nothing is left behind for long)
//   lock PATH        takes the lock file PATH, writes its state ("created", "left_behind",
//                    "held") and waits until its standard input ends
//   hold PATH        opens PATH as the agent opens files (through a rooted folder), writes
//                    "open\n", waits until its standard input ends, then writes what it reads
//                    through the file it opened
//   read PATH        the same as hold, the file opened as the agent's readers of whole files
//                    open it (open_for_reading)
//   glance PATH      opens PATH as most programs do (a C++ stream), writes its content and a
//                    newline, keeps it open a third of a second more, closes it and waits until
//                    its standard input ends
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/lock_file.hpp"
#include "platform/own_files.hpp"
#include "platform/process.hpp"
#include "platform/rooted_dir.hpp"

namespace platform = pemrox::platform;
namespace fs = std::filesystem;

namespace {

void say(const std::string& text) { std::cout << text << std::flush; }

void sleep_a_while() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

// Reads standard input to its end.
void wait_for_input_end() {
  const int in = platform::inherited_descriptor(0);
  char buf[256];
  for (long n; (n = platform::read_some(in, buf, sizeof buf)) > 0;) {
  }
}

void write_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const long n = platform::write_some(fd, data.data() + sent, data.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string self() {
  for (const char* name : {"platform_test_child", "platform_test_child.exe"}) {
    const auto found = platform::find_own_file(platform::OwnFiles::kPlugins, name);
    if (!found.empty()) return found.string();
  }
  return "";
}

std::string slurp(std::istream& in) {
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    const int in = platform::inherited_descriptor(3);
    const int out = platform::inherited_descriptor(4);
    if (in < 0 || out < 0) return 2;
    std::string got;
    char buf[4096];
    for (long n; (n = platform::read_some(in, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    write_all(out, got);
    return 0;
  }
  if (mode == "probe") {
    const int out = platform::inherited_descriptor(3);
    if (out < 0) return 2;
    std::string report;
    for (int n = 3; n <= 9; ++n)
      if (platform::inherited_descriptor(n) >= 0) report += std::to_string(n) + " ";
    write_all(out, report);
    wait_for_input_end();
    return 0;
  }
  if (mode == "tree" || mode == "agent") {
    if (mode == "agent") platform::start_process_guard();
    platform::SpawnOptions options;
    options.argv = {self(), mode == "agent" ? "tree" : "sleep"};
    options.own_group = mode == "agent";
    platform::Process child(options);
    // The agent says when the child it started is in its hands (ended with it from then on).
    say(mode == "tree" ? "started\n" : "holding\n");
    sleep_a_while();
    return 0;
  }
  if (mode == "sleep") {
    sleep_a_while();
    return 0;
  }
  if (mode == "lock" && argc > 2) {
    platform::LockFile lock(argv[2]);
    const auto state = lock.state();
    say(state == platform::LockFile::State::created       ? "created\n"
        : state == platform::LockFile::State::left_behind ? "left_behind\n"
                                                          : "held\n");
    wait_for_input_end();
    return 0;
  }
  if ((mode == "hold" || mode == "read") && argc > 2) {
    const fs::path path = argv[2];
    platform::RootedDir folder(path.parent_path(), platform::Confinement::none);
    const platform::Descriptor file =
        mode == "hold" ? folder.open_file(path.filename()) : platform::open_for_reading(path);
    say("open\n");
    wait_for_input_end();
    say(platform::read_all(file, 1 << 20, path));
    return 0;
  }
  if (mode == "glance" && argc > 2) {
    {
      std::ifstream file(argv[2], std::ios::binary);
      if (!file) return 2;
      say(slurp(file) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    wait_for_input_end();
    return 0;
  }
  std::cerr << "platform_test_child: unknown mode " << mode << "\n";
  return 64;
}
