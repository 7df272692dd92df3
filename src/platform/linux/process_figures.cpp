/*
 * Reads the process's own CPU time and resident memory from two one-line files under /proc/self. A
 * file that cannot be read or parsed throws, so a returned result has both figures filled in.
 */
#include "platform/process_figures.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pemrox::platform {

ProcessFigures own_process_figures() {
  ProcessFigures f;
  std::ifstream stat("/proc/self/stat");
  std::string text;
  if (!std::getline(stat, text)) throw std::runtime_error("cannot read /proc/self/stat");
  // The command name in parentheses may hold blanks: the fields are counted after its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("malformed /proc/self/stat");
  // In "1234 (a b) S 1 ..." the last parenthesis is at index 9, so the text from index 11 starts
  // with "S", field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) throw std::runtime_error("malformed /proc/self/stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The kernel counts in clock ticks: 250 + 50 ticks at 100 a second give 3.0 seconds.
  f.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);

  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
  // The file counts pages: 2560 resident pages of 4096 bytes are 10485760 bytes.
  f.resident_bytes = resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  return f;
}

}  // namespace pemrox::platform
