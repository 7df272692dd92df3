#pragma once
// Installing one workflow from the central server: fetch the package archive, unpack it below
// scripts/, install what each script package declares, insert the workflow row, and tell the
// console every step on the core socket ("workflow_download" events). A failure rolls back what
// this download made.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_claims.hpp"
#include "core/pyjson.hpp"
#include "db/db.hpp"
#include "notify/notify.hpp"

namespace pemrox::download {

inline constexpr std::chrono::seconds kFetchTimeout{120};
inline constexpr std::size_t kArchiveMaxBytes = std::size_t{256} << 20;

// A download failure whose what() is the text the console and the log show.
class DownloadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The workflow's identity in its catalogue entry: `workflow_id`, or `uuid` when that is absent
// or empty. Null when neither is given.
Json workflow_identity(const Json& workflow);

// The entry's `name` for messages and events; "Unknown" when it has none.
Json display_name(const Json& workflow);

// GET of the package archive: the whole body, or DownloadFailure with the console's text for a
// time-out, a 403, a 404, any other status of 400 or more and a transport failure.
std::string fetch_package(const std::string& url);

struct PackageFolder {
  std::string name;
  bool existed;  // scripts/<name> was there before the extraction
};

// What the downloads share: the core socket their progress events go out on and the package
// folders held by the downloads under way. Built before the routes and kept until the worker pool
// that runs the downloads has been joined.
struct Downloads {
  explicit Downloads(notify::ConnectManager& connect_manager) : connect_manager(connect_manager) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  notify::ConnectManager& connect_manager;
  core::FolderClaims package_folders;
};

// _send_download_notification: one progress event on the core socket of `connect_manager`, sent
// by the event loop and waited for. Never fails; the outcome is logged.
void send_download_notification(notify::ConnectManager& connect_manager, const Json& workflow_id,
                                const Json& workflow_name, std::string_view status,
                                std::string_view message);

// Undoes a failed download: the row when it was inserted, and the package folders this download
// made (those that existed before stay). Closes the connection in every case.
void rollback_download(std::unique_ptr<db::Connection>& connection,
                       const std::vector<PackageFolder>& folders, bool row_inserted,
                       const Json& workflow_id);

// _download_workflow_task: the whole download, on a worker thread. Nothing is thrown; the outcome
// reaches the console by the events (on `downloads.connect_manager`) and the workflow list. The
// package folders are held in `downloads.package_folders` from before the download looks at them
// until it has finished or rolled back, so that two downloads that install the same folders never
// interleave: the second finds the folders as the first left them.
void download_workflow_task(const std::string& download_url, const Json& workflow,
                            Downloads& downloads);

}  // namespace pemrox::download
