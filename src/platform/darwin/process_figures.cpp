/*
 * Reads this process's CPU time from getrusage and its resident memory from the Mach task; a
 * failure of either throws, so no half-filled figures are returned.
 */
#include "platform/process_figures.hpp"

#include <mach/mach.h>
#include <sys/resource.h>

#include <stdexcept>

namespace pemrox::platform {

ProcessFigures own_process_figures() {
  ProcessFigures f;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) throw std::runtime_error("getrusage failed");
  // User and system time together: 1 s + 2 s and 300000 + 900000 microseconds make 4.2.
  f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  mach_task_basic_info_data_t info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (::task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info),
                  &count) != KERN_SUCCESS)
    throw std::runtime_error("task_info failed");
  f.resident_bytes = info.resident_size;
  return f;
}

}  // namespace pemrox::platform
