/*
 * Keeps the sets of held and marked folders under one mutex and hands out claims that give their
 * folders back on destruction. Each Claim points to its registry, which must therefore outlive it.
 * Ending a claim goes through release, which wakes the callers waiting in claim.
 */
#include "core/folder_claims.hpp"

#include <algorithm>

namespace pemrox::core {

FolderClaims::Claim::Claim(Claim&& other) noexcept
    : registry_(other.registry_), folders_(std::move(other.folders_)) {
  // The moved-from claim must release nothing. In try_claim a temporary is moved into the optional
  // and destroyed while mutex_ is still locked; a release from there would lock the mutex a second
  // time.
  other.registry_ = nullptr;
}

FolderClaims::Claim::~Claim() {
  if (registry_) registry_->release(folders_);
}

void FolderClaims::Claim::mark() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  registry_->marked_.insert(folders_.begin(), folders_.end());
}

bool FolderClaims::any_held(const std::vector<std::string>& folders) const {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return held_.count(f) != 0; });
}

FolderClaims::Claim FolderClaims::claim(std::vector<std::string> folders) {
  std::unique_lock lock(mutex_);
  // A waiting caller has inserted none of its folders yet, so it blocks nobody. A thread that
  // already holds one of them would wait for itself.
  released_.wait(lock, [&] { return !any_held(folders); });
  held_.insert(folders.begin(), folders.end());
  return Claim(*this, std::move(folders));
}

std::optional<FolderClaims::Claim> FolderClaims::try_claim(std::vector<std::string> folders) {
  std::lock_guard lock(mutex_);
  if (any_held(folders)) return std::nullopt;
  held_.insert(folders.begin(), folders.end());
  return Claim(*this, std::move(folders));
}

bool FolderClaims::held(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  return held_.count(folder) != 0;
}

bool FolderClaims::marked(const std::string& folder) const {
  std::lock_guard lock(mutex_);
  return marked_.count(folder) != 0;
}

void FolderClaims::release(const std::vector<std::string>& folders) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& f : folders) {
      held_.erase(f);
      marked_.erase(f);
    }
  }
  // Wakes all, since the waiters may want different folders and each has to test its own.
  released_.notify_all();
}

}  // namespace pemrox::core
