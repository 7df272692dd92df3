#pragma once
// A registry of claimed folders: a claim holds its folders from its start until it is destroyed,
// and a second claim of any of them waits (or, tried, gives nothing) until the first has ended.
// The folders of one claim are taken all at once, which keeps claims free of deadlocks. A claim
// may mark its folders ("being filled") for those who look without claiming.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pemrox::core {

class FolderClaims {
 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    // Marks the claim's folders until it ends.
    void mark();

   private:
    friend class FolderClaims;
    Claim(FolderClaims& registry, std::vector<std::string> folders)
        : registry_(&registry), folders_(std::move(folders)) {}
    FolderClaims* registry_;  // null once moved from
    std::vector<std::string> folders_;
  };

  FolderClaims() = default;
  FolderClaims(const FolderClaims&) = delete;
  FolderClaims& operator=(const FolderClaims&) = delete;

  // Waits until no claim holds any of the folders, then holds them all.
  Claim claim(std::vector<std::string> folders);
  // The claim when none of the folders is held now; nothing otherwise.
  std::optional<Claim> try_claim(std::vector<std::string> folders);
  bool held(const std::string& folder) const;
  // Held by a claim that has marked it.
  bool marked(const std::string& folder) const;

 private:
  bool any_held(const std::vector<std::string>& folders) const;  // under mutex_
  void release(const std::vector<std::string>& folders);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;
  std::set<std::string> marked_;
};

}  // namespace pemrox::core
