// Serving a peer's storage requests, and the console's endpoints that send them to a peer.
#include "share/storage.hpp"

#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "library/guard.hpp"
#include "share/peers.hpp"

namespace pemrox::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using library::is_inside;

constexpr const char* kAccessDenied = "403: Access denied";
// Bytes of a link message around a downloaded file's Base64 text (field names, the file name).
constexpr std::size_t kEnvelopeRoom = 64 * 1024;
// Code points of an answer in a log line.
constexpr std::size_t kLoggedAnswer = 4000;

struct AccessDenied : std::runtime_error {
  AccessDenied() : std::runtime_error(kAccessDenied) {}
};

std::string text_of(const fs::path& p) { return library::utf8_of(p); }

// A text field of the body; empty when absent or null.
std::string text_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(fmt::format("'{}' must be a text", name));
  return it->get<std::string>();
}

struct Target {
  std::string requested;  // the path as received
  fs::path joined;        // the storage folder joined with it, normalised
  fs::path resolved;      // the same with its symbolic links resolved
};

fs::path without_trailing_separator(fs::path p) {
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

bool in_served_area(const fs::path& p, const fs::path& root, const fs::path& token) {
  return is_inside(p, root) && !is_inside(p, token) && !is_inside(p, root / "token");
}

struct Area {
  fs::path root;   // the storage folder, links resolved
  fs::path token;  // its token folder, links resolved
};

Area served_area() {
  Area a;
  a.root = fs::weakly_canonical(library::storage_dir());
  a.token = fs::weakly_canonical(a.root / "token");
  return a;
}

// The body's `path` as a place in the served area; AccessDenied when it leads outside.
Target target_of(const Json& body, const Area& area, bool log_steps) {
  Target t;
  t.requested = text_field(body, "path");
  if (log_steps) log::info("[STORAGE] Browse request - path: '{}'", t.requested);
  t.joined = without_trailing_separator(
      (area.root / library::path_from_utf8(t.requested)).lexically_normal());
  if (log_steps) log::info("[STORAGE] Target path: {}", text_of(t.joined));
  const bool readable = t.requested.find('\0') == std::string::npos;
  if (readable) t.resolved = without_trailing_separator(fs::weakly_canonical(t.joined));
  if (!readable || !in_served_area(t.joined, area.root, area.token) ||
      !in_served_area(t.resolved, area.root, area.token)) {
    if (log_steps) log::warning("[STORAGE] Access denied: path outside storage");
    throw AccessDenied();
  }
  return t;
}

Json failure(const std::string& message) { return Json{{"status", false}, {"message", message}}; }

// One folder item. A link is described by what it points to, and only inside the served area:
// one that leads out shows as an empty file.
Json folder_item(const fs::directory_entry& entry, const Area& area) {
  std::error_code ec;
  fs::path described = entry.path();
  if (entry.is_symlink(ec)) {
    described = fs::canonical(entry.path(), ec);
    if (ec || !in_served_area(described, area.root, area.token)) described.clear();
  }
  std::string type = "file";
  std::uintmax_t size = 0;
  if (!described.empty()) {
    const fs::file_status st = fs::status(described, ec);
    if (fs::is_directory(st)) type = "directory";
    if (fs::is_regular_file(st)) {
      size = fs::file_size(described, ec);
      if (ec) size = 0;
    }
  }
  return Json{{"name", text_of(entry.path().filename())}, {"type", type}, {"size", size}};
}

Json browse(const Json& body) {
  try {
    const Area area = served_area();
    const Target t = target_of(body, area, true);
    std::error_code ec;
    if (!fs::exists(t.resolved, ec)) {
      log::warning("[STORAGE] Path not found: {}", text_of(t.joined));
      return failure("Path not found");
    }
    fs::directory_iterator it(t.resolved, ec);
    if (ec) throw std::runtime_error(fmt::format("{}: '{}'", ec.message(), text_of(t.joined)));
    Json items = Json::array();
    std::size_t bytes = 0;
    const std::size_t limit = link_message_limit();
    // A failed step ends the iteration with `ec` set.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      items.push_back(folder_item(*it, area));
      bytes += items.back()["name"].get_ref<const std::string&>().size() + 48;
      if (bytes > limit)
        throw std::runtime_error(fmt::format(
            "The folder '{}' holds more entries than one link message can list", t.requested));
    }
    if (ec) throw std::runtime_error(fmt::format("{}: '{}'", ec.message(), text_of(t.joined)));
    log::info("[STORAGE] Found {} items", items.size());
    return Json{{"status", true}, {"path", t.requested}, {"data", std::move(items)}};
  } catch (const std::exception& e) {
    log::error("[STORAGE] Error: {}", e.what());
    return failure(e.what());
  }
}

Json download(const Json& body) {
  try {
    const Area area = served_area();
    const Target t = target_of(body, area, false);
    std::error_code ec;
    if (!fs::is_regular_file(t.resolved, ec)) return failure("File not found");
    // The Base64 text is four thirds of the file, and all of it travels in one message.
    const std::size_t largest = (link_message_limit() - kEnvelopeRoom) / 4 * 3;
    const std::uintmax_t size = fs::file_size(t.resolved, ec);
    if (!ec && size > largest)
      return failure(
          fmt::format("The file is {} bytes; a file sent over a link may have at most {} bytes",
                      size, largest));
    const std::string bytes = core::read_file(t.resolved, largest);
    return Json{{"status", true},
                {"filename", text_of(t.joined.filename())},
                {"data", core::base64_encode(bytes)},
                {"size", bytes.size()}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

Json upload(const Json& body) {
  try {
    const Area area = served_area();
    const Target t = target_of(body, area, false);
    const std::string data = text_field(body, "data");
    if (t.resolved.has_parent_path()) fs::create_directories(t.resolved.parent_path());
    const std::string bytes = core::base64_decode_lenient(data);
    // A temporary beside the target renamed over it: concurrent uploads to one path end with
    // one of them whole, and a failed one leaves the old file as it was.
    core::write_file_atomic(t.resolved, bytes, false);
    return Json{{"status", true},
                {"message", "File uploaded successfully"},
                {"path", t.requested},
                {"size", bytes.size()}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

std::string answer_text(const Json& v) {
  return core::cut_code_points(v.dump(-1, ' ', false, Json::error_handler_t::replace),
                               kLoggedAnswer);
}

asio::awaitable<http::Response> browse_peer_storage(http::Request& req) {
  const std::string peer_name = req.path_param("peer_name");
  const Json body = req.json_object();
  const Json path = body.value("path", Json(""));
  log::info("[STORAGE-API] Browse request to {}, path: {}", peer_name,
            path.is_string() ? path.get<std::string>() : path.dump());
  try {
    Json data =
        co_await peer_manager.send_request_to_peer(peer_name, "/storage/browse", "POST", body);
    log::info("[STORAGE-API] Browse response: {}", answer_text(data));
    co_return data;
  } catch (const http::HttpError& e) {
    log::error("[STORAGE-API] HTTP error: {}", link_error_text(e));
    throw;
  } catch (const std::exception& e) {
    log::error("[STORAGE-API] Failed to browse storage on {}: {}", peer_name, e.what());
    throw http::HttpError(500, e.what());
  }
}

// Download and upload: the peer's answer, unchanged; no log line unless it fails.
http::AsyncHandler pass_on(const char* request_path, const char* failure_label) {
  return [request_path, failure_label](http::Request& req) -> asio::awaitable<http::Response> {
    const std::string peer_name = req.path_param("peer_name");
    const Json body = req.json_object();
    try {
      Json data = co_await peer_manager.send_request_to_peer(peer_name, request_path, "POST", body);
      co_return data;
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::exception& e) {
      log::error("Failed to {} {}: {}", failure_label, peer_name, e.what());
      throw http::HttpError(500, e.what());
    }
  };
}

}  // namespace

std::optional<Json> serve_storage_request(const std::string& path, const Json& body) {
  if (path == "/storage/browse") return browse(body);
  if (path == "/storage/download") return download(body);
  if (path == "/storage/upload") return upload(body);
  return std::nullopt;
}

void add_storage_routes(http::Routes r) {
  r.post_async("/peer/{peer_name}/storage/browse", browse_peer_storage)
      .post_async("/peer/{peer_name}/storage/download",
                  pass_on("/storage/download", "download from"))
      .post_async("/peer/{peer_name}/storage/upload", pass_on("/storage/upload", "upload to"));
}

}  // namespace pemrox::share
