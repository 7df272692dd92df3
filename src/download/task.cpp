/*
 * Carries one package from its url to a row in the workflow table. The archive is fetched into
 * memory, its folders are claimed and unpacked, their dependencies installed, and the row is
 * inserted last, so a workflow is listed only once its scripts are in place. The worker's function
 * keeps the connection, the folder list and the row flag outside its try block, because the
 * rollback needs them to tell what this download made. Each failure ends as one text that is
 * logged and sent to the console before the rollback.
 */
#include "download/task.hpp"

#include <filesystem>
#include <optional>

#include "central/client.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "download/archive.hpp"
#include "download/dependencies.hpp"

namespace pemrox::download {
namespace {

namespace fs = std::filesystem;

// Relative, so it is resolved against the process's working directory.
const fs::path kScriptsFolder = "scripts";

// Only an absent key gives the fallback; a key that is present with null gives null.
Json member_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

// What Python's HTTP client says about an error status.
std::string http_error_text(long status, const std::string& url) {
  // Called for 400 and above only, so 410 reads as "Client Error" and 503 as "Server Error".
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  return std::to_string(status) + " " + kind + " for url: " + url;
}

// Does not follow links, so a dangling symlink counts as existing. So does a path that cannot be
// examined, which keeps the rollback from removing a folder it knows nothing about.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

Json folder_names(const std::vector<PackageFolder>& folders) {
  Json names = Json::array();
  for (const auto& f : folders) names.push_back(f.name);
  return names;
}

void insert_workflow_row(db::Connection& c, const Json& workflow_id, const Json& workflow) {
  c.run(
      "INSERT INTO workflow (workflow_id, type, name, scripts, \"desc\", tag, approval_points) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      workflow_id, member_or(workflow, "type", ""), member_or(workflow, "name", ""),
      member_or(workflow, "scripts", ""), member_or(workflow, "desc", ""),
      member_or(workflow, "tag", ""), member_or(workflow, "approval_points", "[]"));
}

}  // namespace

Json workflow_identity(const Json& workflow) {
  const Json id = member_or(workflow, "workflow_id", nullptr);
  // An empty workflow_id counts as not given: {"workflow_id": "", "uuid": "u1"} is identified by
  // "u1".
  if (core::python_truthy(id)) return id;
  const Json uuid = member_or(workflow, "uuid", nullptr);
  return core::python_truthy(uuid) ? uuid : Json();
}

Json display_name(const Json& workflow) { return member_or(workflow, "name", "Unknown"); }

std::string fetch_package(const std::string& url) {
  central::Fetch request;
  request.url = url;
  request.timeout = kFetchTimeout;
  request.max_body = kArchiveMaxBytes;
  central::Reply reply;
  try {
    reply = central::fetch(request);
  } catch (const central::TransportError& e) {
    if (e.timed_out)
      throw DownloadFailure("다운로드 시간 초과 (120초). 네트워크 연결을 확인하세요.");
    throw DownloadFailure(std::string("다운로드 중 네트워크 오류: ") + e.what());
  }
  if (reply.status == 403)
    throw DownloadFailure(
        "다운로드 중 오류 발생: 다운로드 권한이 없습니다 (403 Forbidden). URL이 만료되었거나 "
        "접근 권한이 없습니다.");
  if (reply.status == 404)
    throw DownloadFailure(
        "다운로드 중 오류 발생: 파일을 찾을 수 없습니다 (404 Not Found). 중앙 서버에 파일이 "
        "존재하지 않습니다.");
  // Comes after the two statuses with texts of their own. Whatever is below 400 passes, and the
  // caller finds out whether the body is a ZIP.
  if (reply.status >= 400)
    throw DownloadFailure("다운로드 중 네트워크 오류: " + http_error_text(reply.status, url));
  // A member of a local is not moved by a plain return, and a copy here could be up to 256 MiB.
  return std::move(reply.body);
}

void rollback_download(std::unique_ptr<db::Connection>& connection,
                       const std::vector<PackageFolder>& folders, bool row_inserted,
                       const Json& workflow_id) {
  try {
    // The row goes before the folders: if the DELETE throws, the folders stay with the row that
    // still refers to them.
    if (row_inserted) {
      if (!connection) throw std::runtime_error("the database connection is closed");
      connection->run("DELETE FROM workflow WHERE workflow_id = ?", workflow_id);
      log::info("[ROLLBACK] DB에서 workflow_id={} 삭제 완료", core::python_str(workflow_id));
    }
    for (const PackageFolder& folder : folders) {
      const fs::path path = kScriptsFolder / folder.name;
      // A folder that is not there was never reached by the extraction.
      if (folder.existed || !entry_exists(path)) continue;
      fs::remove_all(path);
      log::info("[ROLLBACK] 폴더 삭제 완료: {}", path.generic_string());
    }
    log::info("[ROLLBACK] 롤백 완료");
  } catch (const std::exception& e) {
    log::error("[ROLLBACK] 롤백 중 오류: {}", e.what());
  }
  connection.reset();
}

void download_workflow_task(const std::string& download_url, const Json& workflow,
                            Downloads& downloads) {
  const Json workflow_id = workflow_identity(workflow);
  const Json workflow_name = display_name(workflow);
  auto notify = [&](std::string_view status, std::string_view message) {
    send_download_notification(downloads.connect_manager, workflow_id, workflow_name, status,
                               message);
  };

  // Opened before anything is fetched, so that a database failure ends the download while there is
  // nothing to roll back.
  std::unique_ptr<db::Connection> connection;
  try {
    connection = std::make_unique<db::Connection>();
  } catch (const std::exception& e) {
    const std::string message = std::string("다운로드 중 오류 발생: ") + e.what();
    log::error("[DOWNLOAD] {}", message);
    notify("failed", message);
    return;
  }
  std::vector<PackageFolder> folders;
  bool row_inserted = false;
  // The package folders stay claimed until this function returns, after any rollback.
  std::optional<core::FolderClaims::Claim> claim;

  notify("started", "다운로드 시작");
  log::info("[DOWNLOAD] 워크플로우 다운로드 시작: {}", download_url);
  std::string failure;
  try {
    std::string body = fetch_package(download_url);

    notify("extracting", "압축 해제 중");
    log::info("[DOWNLOAD] ZIP 파일 압축 해제 중...");
    std::optional<PackageArchive> archive;
    try {
      archive.emplace(std::move(body));
    } catch (const NotAZipError&) {
      throw DownloadFailure("다운로드된 파일이 올바른 ZIP 형식이 아닙니다.");
    }
    // Claimed before the folders are looked at; otherwise a folder that another download is still
    // making could be recorded as existing.
    claim.emplace(downloads.package_folders.claim(archive->package_folders()));
    // Must be noted before the extraction, after which every folder exists and the rollback could
    // not tell old from new.
    for (const std::string& name : archive->package_folders())
      folders.push_back({name, entry_exists(kScriptsFolder / name)});
    archive->extract_to(fs::absolute(kScriptsFolder));
    // Drops the archive before the installs, which need only the folder names.
    archive.reset();
    log::info("[DOWNLOAD] 압축 해제 완료: {}", core::python_str(folder_names(folders)));

    notify("installing", "의존성 설치 중");
    for (const PackageFolder& folder : folders) install_package_dependencies(folder.name);

    insert_workflow_row(*connection, workflow_id, workflow);
    // From here on a failure must also delete the row.
    row_inserted = true;
    log::info("[DOWNLOAD] 워크플로우 '{}' 다운로드 완료", core::python_str(workflow_name));

    notify("completed", "다운로드 완료");
    // Closes the connection before the claim is released: `claim` was declared later, so it would
    // otherwise be destroyed first.
    connection.reset();
    return;
  } catch (const DownloadFailure& e) {
    // Must stand before the std::exception handler, which would catch it too and put a second
    // prefix before a text that is already complete.
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("다운로드 중 오류 발생: ") + e.what();
  }
  log::error("[DOWNLOAD] {}", failure);
  notify("failed", failure);
  rollback_download(connection, folders, row_inserted, workflow_id);
}

}  // namespace pemrox::download
