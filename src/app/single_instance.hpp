#pragma once
// One agent per working directory: the lock file "app.lock", holding the running instance's
// process id and locked for its whole life, and a probe of that instance's health check.
#include <optional>
#include <string>

namespace pemrox::app {

inline constexpr const char* kLockFile = "app.lock";

// Decides whether this process may go on. An answer: another instance runs in this folder (the
// console was opened and "이미 실행 중입니다." printed; the caller ends with status 1, leaves the
// lock file alone and tells the answer, the reason for the user: which process serves which
// folder). None: this process holds the lock file now, with its process id in it. Throws when
// the lock file cannot be made or written.
std::optional<std::string> check_already_running();

// Deletes the lock file when this process holds it.
void cleanup();

}  // namespace pemrox::app
