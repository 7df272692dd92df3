/*
 * Ends the direct children of this process, found by their parent id in a system-wide process
 * snapshot; grandchildren are not looked for.
 */
#include "platform/children.hpp"

#define WIN32_LEAN_AND_MEAN
#include <tlhelp32.h>
#include <windows.h>

namespace pemrox::platform {

void kill_child_processes() {
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  PROCESSENTRY32W entry{sizeof(entry)};
  for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    if (HANDLE child = ::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
      ::TerminateProcess(child, 1);
      ::CloseHandle(child);
    }
  }
  ::CloseHandle(snap);
}

}  // namespace pemrox::platform
