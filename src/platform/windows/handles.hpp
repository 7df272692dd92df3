#pragma once
// Entries opened through the handle of the folder that holds them (windows/rooted_dir.cpp), for
// the rooted folder and the replacement file.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace pemrox::platform::windows {

// Opens `name` inside `folder` relative to the folder's handle (the name is never looked up
// from the top again); a reparse point (link, junction) is opened itself. `disposition` is
// FILE_OPEN, FILE_CREATE, ...; a new entry gets `security` when given, else what the folder
// passes on. INVALID_HANDLE_VALUE with the error in GetLastError().
HANDLE open_child(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG options,
                  ULONG disposition, PSECURITY_DESCRIPTOR security = nullptr);

// Renames the entry open as `entry` to `name` in `folder`; replaces an entry there only when
// `replace` is set. FALSE with GetLastError() on failure.
BOOL rename_into(HANDLE entry, HANDLE folder, const std::wstring& name, bool replace);

// Marks the entry open as `entry` for deletion when its last handle closes.
BOOL delete_on_close(HANDLE entry);

}  // namespace pemrox::platform::windows
