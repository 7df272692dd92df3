// Serving a peer's storage requests, and the console's endpoints that send them to a peer.
#include "share/storage.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "library/guard.hpp"
#include "platform/rooted_dir.hpp"
#include "share/peers.hpp"
#include "share/route_docs.hpp"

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
  fs::path below;         // the same below the storage folder
};

fs::path without_trailing_separator(fs::path p) {
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The served area, opened for one request: the storage folder with its token folder kept out.
// Every use below goes through it, so a link met on the way that leads out of the area (or into
// the token folder) is refused however it got there.
platform::RootedDir served_area() {
  platform::RootedDir area(library::storage_dir());
  area.exclude("token");
  return area;
}

// The body's `path` as a place in the served area; AccessDenied when its name alone leads
// outside (".." above the root, an absolute path, the token folder).
Target target_of(const Json& body, const platform::RootedDir& area, bool log_steps) {
  Target t;
  t.requested = text_field(body, "path");
  if (log_steps) log::info("[STORAGE] Browse request - path: '{}'", t.requested);
  const fs::path& root = area.path();
  t.joined =
      without_trailing_separator((root / library::path_from_utf8(t.requested)).lexically_normal());
  if (log_steps) log::info("[STORAGE] Target path: {}", text_of(t.joined));
  const bool readable = t.requested.find('\0') == std::string::npos;
  if (!readable || !is_inside(t.joined, root) || is_inside(t.joined, root / "token")) {
    if (log_steps) log::warning("[STORAGE] Access denied: path outside storage");
    throw AccessDenied();
  }
  t.below = t.joined.lexically_relative(root);
  return t;
}

Json failure(const std::string& message) { return Json{{"status", false}, {"message", message}}; }

bool is_not_found(const fs::filesystem_error& e) {
  return e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory;
}

// One folder item. A link is described by what it points to, and only inside the served area:
// one that leads out (or nowhere) shows as an empty file.
Json folder_item(const platform::FolderEntry& entry, const platform::RootedDir& area,
                 const fs::path& folder) {
  using platform::EntryKind;
  platform::EntryStatus st = entry.status;
  if (st.kind == EntryKind::link) {
    try {
      st = area.status(folder / library::path_from_utf8(entry.name));
    } catch (const std::exception&) {
      st = {};
    }
  }
  const std::string type = st.kind == EntryKind::folder ? "directory" : "file";
  const std::uint64_t size = st.kind == EntryKind::file ? st.size : 0;
  return Json{{"name", entry.name}, {"type", type}, {"size", size}};
}

Json browse(const Json& body) {
  try {
    const platform::RootedDir area = served_area();
    const Target t = target_of(body, area, true);
    Json items = Json::array();
    try {
      if (area.status(t.below).kind == platform::EntryKind::missing) {
        log::warning("[STORAGE] Path not found: {}", text_of(t.joined));
        return failure("Path not found");
      }
      std::size_t bytes = 0;
      const std::size_t limit = link_message_limit();
      const platform::Folder folder = area.open_folder(t.below);
      folder.for_each([&](const platform::FolderEntry& entry) {
        items.push_back(folder_item(entry, area, t.below));
        bytes += entry.name.size() + 48;
        if (bytes > limit)
          throw std::runtime_error(fmt::format(
              "The folder '{}' holds more entries than one link message can list", t.requested));
      });
    } catch (const platform::LeavesRoot&) {
      log::warning("[STORAGE] Access denied: path outside storage");
      throw AccessDenied();
    } catch (const fs::filesystem_error& e) {
      throw std::runtime_error(fmt::format("{}: '{}'", e.code().message(), text_of(t.joined)));
    }
    log::info("[STORAGE] Found {} items", items.size());
    return Json{{"status", true}, {"path", t.requested}, {"data", std::move(items)}};
  } catch (const std::exception& e) {
    log::error("[STORAGE] Error: {}", e.what());
    return failure(e.what());
  }
}

Json download(const Json& body) {
  try {
    const platform::RootedDir area = served_area();
    const Target t = target_of(body, area, false);
    platform::Descriptor file;
    try {
      file = area.open_file(t.below);
    } catch (const platform::LeavesRoot&) {
      throw AccessDenied();
    } catch (const fs::filesystem_error& e) {
      if (is_not_found(e)) return failure("File not found");
      throw;
    }
    const platform::EntryStatus st = platform::status_of(file);
    if (st.kind != platform::EntryKind::file) return failure("File not found");
    // The Base64 text is four thirds of the file, and all of it travels in one message.
    const std::size_t largest = (link_message_limit() - kEnvelopeRoom) / 4 * 3;
    if (st.size > largest)
      return failure(
          fmt::format("The file is {} bytes; a file sent over a link may have at most {} bytes",
                      st.size, largest));
    const std::string bytes = platform::read_all(file, largest, t.joined);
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
    const platform::RootedDir area = served_area();
    const Target t = target_of(body, area, false);
    const std::string data = text_field(body, "data");
    try {
      if (t.below.has_parent_path()) area.make_folders(t.below.parent_path());
      const std::string bytes = core::base64_decode_lenient(data);
      // A temporary beside the target renamed over it: concurrent uploads to one path end with
      // one of them whole, and a failed one leaves the old file as it was. A link in the
      // target's place is followed: the file it points to is replaced.
      core::write_file_atomic(area.place(t.below, platform::LastLink::follow), bytes, false);
      return Json{{"status", true},
                  {"message", "File uploaded successfully"},
                  {"path", t.requested},
                  {"size", bytes.size()}};
    } catch (const platform::LeavesRoot&) {
      throw AccessDenied();
    }
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

std::string answer_text(const Json& v) {
  return core::cut_code_points(v.dump(-1, ' ', false, Json::error_handler_t::replace),
                               kLoggedAnswer);
}

asio::awaitable<http::Response> browse_peer_storage(http::Request& req,
                                                    PeerConnectionManager& peer_manager) {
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
http::AsyncHandler pass_on(PeerConnectionManager& peer_manager, const char* request_path,
                           const char* failure_label) {
  return [&peer_manager, request_path,
          failure_label](http::Request& req) -> asio::awaitable<http::Response> {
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

void add_storage_routes(http::Routes r, PeerConnectionManager& peer_manager) {
  namespace doc = http::doc;
  auto& peers = peer_manager;
  const std::vector<http::Answer> link_answers = {
      {404, "No link by the name: detail \"Peer not connected\"."},
      {413, "A request larger than a link message may be."}};
  auto path_body = [](const char* what, const char* example) {
    return doc::json_body(doc::object({{"path", doc::string(what)}}), Json{{"path", example}});
  };
  r.post_async(
       "/peer/{peer_name}/storage/browse",
       [&peers](http::Request& req) { return browse_peer_storage(req, peers); },
       {.summary = "Browse a peer's storage",
        .description = "Lists one folder of the peer's served storage area.",
        .params = {peer_name_param()},
        .body = path_body("the folder, relative to the peer's storage; \"\" its top", ""),
        .answer = peer_answer(
            "the folder's items in the order the peer's file system lists them",
            doc::any_of(
                {doc::row({{"status", doc::boolean()},
                           {"path", doc::string("as requested")},
                           {"data", doc::array(doc::row(
                                        {{"name", doc::string()},
                                         {"type", doc::string("\"directory\" or \"file\"")},
                                         {"size", doc::integer("bytes; 0 for a folder")}}))}}),
                 refusal()})),
        .answers = link_answers})
      .post_async(
          "/peer/{peer_name}/storage/download",
          pass_on(peers, "/storage/download", "download from"),
          {.summary = "Download a file from a peer",
           .description = "Fetches one file of the peer's storage, Base64 in data.",
           .params = {peer_name_param()},
           .body = path_body("the file, relative to the peer's storage", "upload.txt"),
           .answer = peer_answer("the file, whole",
                                 doc::any_of({doc::row({{"status", doc::boolean()},
                                                        {"filename", doc::string("its base name")},
                                                        {"data", doc::string("its bytes, Base64")},
                                                        {"size", doc::integer("bytes")}}),
                                              refusal()})),
           .answers = link_answers})
      .post_async(
          "/peer/{peer_name}/storage/upload", pass_on(peers, "/storage/upload", "upload to"),
          {.summary = "Upload a file to a peer",
           .description = "Writes one file into the peer's storage from Base64 data.",
           .params = {peer_name_param()},
           .body = doc::json_body(doc::object({{"path", doc::string("the file to write")},
                                               {"data", doc::string("the content, Base64")}}),
                                  Json{{"path", "note.txt"}, {"data", "aGk="}}),
           .answer = peer_answer("the file written",
                                 doc::any_of({doc::row({{"status", doc::boolean()},
                                                        {"message", doc::string()},
                                                        {"path", doc::string("as requested")},
                                                        {"size", doc::integer("bytes written")}}),
                                              refusal()})),
           .answers = link_answers});
}

}  // namespace pemrox::share
