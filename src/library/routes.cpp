#include "library/routes.hpp"

#include <algorithm>
#include <memory>

#include "config/settings.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/pyjson.hpp"
#include "core/text.hpp"
#include "http/multipart.hpp"
#include "http/runtime.hpp"
#include "library/guard.hpp"
#include "library/media_types.hpp"
#include "library/read.hpp"
#include "library/search.hpp"
#include "platform/file_manager.hpp"
#include "platform/files.hpp"

namespace pemrox::library {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using http::HttpError;
using http::Request;
using http::Response;

// Any failure of the file system below a handler is answered 500 with its text; the handler's
// own refusals and parameter errors pass through as they are.
template <class F>
auto fs_errors_as_500(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const HttpError&) {
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(500, e.what());
  }
}

// A path parameter made absolute and guarded (403 "Access denied").
fs::path guarded(std::string_view raw, bool is_danger) {
  fs::path path = absolute_path(path_from_utf8(raw));
  if (!passes_guard(path, is_danger)) throw HttpError(403, "Access denied");
  // The system would stop reading the path at a NUL and act on a shorter one.
  if (raw.find('\0') != std::string_view::npos) throw HttpError(500, "embedded null byte");
  return path;
}

// A new path from a parent and a name, guarded like the parent.
fs::path guarded_child(const fs::path& parent, std::string_view name, bool is_danger) {
  fs::path path = child_path(parent, name);
  if (!passes_guard(path, is_danger)) throw HttpError(403, "Access denied");
  if (name.find('\0') != std::string_view::npos) throw HttpError(500, "embedded null byte");
  return path;
}

// The file system's answers without exceptions: an entry that cannot be looked at is not there.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Json done(std::string message) { return Json{{"status", true}, {"message", std::move(message)}}; }

// Standard Base64 that passes over characters outside its alphabet, then UTF-8 text.
std::string decode_path_parameter(std::string_view text) {
  std::string kept;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept += c;
  std::string bytes = core::base64_decode(kept);
  if (!core::is_valid_utf8(bytes)) throw std::invalid_argument("the path is not UTF-8 text");
  return bytes;
}

// --- Browse ----------------------------------------------------------------------------------

struct BrowseItem {
  std::string name;
  fs::path path;
  bool is_directory = false;
  std::optional<std::uintmax_t> size;  // null for a folder, and for a link that leads nowhere
};

Response browse_refusal(std::string message) {
  return Json{{"status", false}, {"message", std::move(message)}};
}

Response browse_files(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const auto directory = req.query_opt("directory");
  fs::path start;
  if (!directory || directory->empty())
    start = is_danger ? fs::current_path().root_path() : storage_dir();
  else
    start = path_from_utf8(*directory);
  const fs::path current = absolute_path(start);
  if (!passes_guard(current, is_danger)) return browse_refusal("Access denied");
  if (!path_exists(current)) return browse_refusal("Directory not found");

  std::vector<BrowseItem> items;
  std::error_code ec;
  for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
    BrowseItem item;
    item.name = utf8_of(it->path().filename());
    item.path = it->path();
    std::error_code err;
    item.is_directory = fs::is_directory(it->status(err));
    if (!item.is_directory) {
      const std::uintmax_t size = fs::file_size(item.path, err);
      if (err == std::errc::permission_denied) {
        ec = err;
        break;
      }
      // A pipe or socket has no size of its own; a link that leads nowhere has none at all.
      if (!err)
        item.size = size;
      else if (path_exists(item.path))
        item.size = 0;
    }
    items.push_back(std::move(item));
  }
  if (ec == std::errc::permission_denied) return browse_refusal("Permission denied");
  if (ec) throw fs::filesystem_error("cannot list the folder", current, ec);

  std::sort(items.begin(), items.end(), [](const BrowseItem& a, const BrowseItem& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;  // byte order of UTF-8 is code-point order
  });
  Json list = Json::array();
  for (const BrowseItem& item : items) {
    Json entry = Json::object();
    entry["name"] = item.name;
    entry["path"] = utf8_of(item.path);
    entry["is_directory"] = item.is_directory;
    entry["size"] = item.size ? Json(*item.size) : Json(nullptr);
    list.push_back(std::move(entry));
  }

  const fs::path parent = current.parent_path();
  Json parent_path = nullptr;
  if (parent != current && passes_guard(parent, is_danger)) parent_path = utf8_of(parent);
  Json answer = Json::object();
  answer["status"] = true;
  answer["current_path"] = utf8_of(current);
  answer["parent_path"] = std::move(parent_path);
  answer["items"] = std::move(list);
  return answer;
}

// --- Folders ---------------------------------------------------------------------------------

Response open_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  std::string decoded;
  try {
    decoded = decode_path_parameter(req.query("path"));
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, std::string("Invalid base64 path: ") + e.what());
  }
  const fs::path path = guarded(decoded, is_danger);
  return fs_errors_as_500([&] {
    if (!path_exists(path)) throw HttpError(404, "Path not found");
    // A file stands for the folder that holds it.
    const fs::path folder = is_folder(path) ? path : path.parent_path();
    platform::open_in_file_manager(folder);
    return done("Opened folder: " + utf8_of(folder));
  });
}

Response create_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path parent = guarded(req.query("path"), is_danger);
  const fs::path folder = guarded_child(parent, req.query("folder_name"), is_danger);
  return fs_errors_as_500([&] {
    std::error_code ec;
    // A dangling link holds the name as well.
    if (fs::exists(fs::symlink_status(folder, ec)) || !fs::create_directories(folder))
      throw HttpError(400, "Folder already exists");
    return done("Folder created: " + utf8_of(folder));
  });
}

Response delete_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path folder = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&] {
    if (!is_folder(folder)) throw HttpError(404, "Folder not found");
    if (is_protected_folder(folder)) throw HttpError(403, "Cannot delete important system folder");
    // A linked folder loses its link only: remove_all never follows links.
    fs::remove_all(folder);
    return done("Folder deleted: " + utf8_of(folder));
  });
}

Response rename_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path folder = guarded(req.query("path"), is_danger);
  const std::string new_name = req.query("new_name");
  return fs_errors_as_500([&] {
    if (!is_folder(folder)) throw HttpError(404, "Folder not found");
    const fs::path renamed = guarded_child(folder.parent_path(), new_name, is_danger);
    if (renamed != folder) platform::rename_no_replace(folder, renamed);
    return done("Folder renamed to: " + utf8_of(renamed));
  });
}

// --- Files -----------------------------------------------------------------------------------

// JSON text of a string, as the answers write it.
void append_json_string(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The answer is written as text while the tree is walked: a search may list every file of a large
// tree, and a JSON value per match would cost several times the text's size.
Response search_files(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path folder = guarded(req.query("directory"), is_danger);
  const std::string query = req.query("query");
  return fs_errors_as_500([&] {
    if (!is_folder(folder)) throw HttpError(404, "Directory not found");
    std::string body = R"({"status":true,"matches":[)";
    bool first = true;
    search_tree(folder, query, [&](const fs::path& path, std::uintmax_t size) {
      body += first ? "{\"name\":" : ",{\"name\":";
      first = false;
      append_json_string(body, utf8_of(path.filename()));
      body += ",\"path\":";
      append_json_string(body, utf8_of(path));
      body += ",\"size\":";
      body += std::to_string(size);
      body += '}';
    });
    body += "]}";
    return Response::text(std::move(body), "application/json");
  });
}

// The uploaded bytes stream into a temporary file beside the target, which replaces the target
// only once the whole body has arrived: a failed, refused or interrupted upload leaves the old
// file as it was and no temporary behind. The disk writes run on the worker pool, a few hundred
// KiB at a time, so that a slow disk never stalls the event loop.
asio::awaitable<Response> upload_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path folder = guarded(req.query("directory"), is_danger);
  const std::string filename = req.query("filename");
  if (!is_folder(folder)) throw HttpError(404, "Directory not found");
  const fs::path target = guarded_child(folder, filename, is_danger);
  if (is_folder(target)) throw HttpError(500, "A folder has the name: " + utf8_of(target));

  const auto file =
      fs_errors_as_500([&] { return std::make_unique<platform::ReplacementFile>(target); });
  const http::FormFileSink sink = [&](std::string_view bytes) -> asio::awaitable<void> {
    co_await http::run_blocking([&] { fs_errors_as_500([&] { file->write(bytes); }); });
  };
  const http::FormFile form =
      co_await http::receive_form_file(req, "file", sink, config::settings().upload_limit);
  if (!form.found)
    throw http::ValidationError(Json::array({http::validation_item(
        "missing", Json::array({"body", "file"}), "Field required", nullptr)}));
  co_await http::run_blocking([&] { fs_errors_as_500([&] { file->commit(); }); });
  co_return done("File uploaded: " + utf8_of(target));
}

Response delete_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path file = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&] {
    if (!is_file(file)) throw HttpError(404, "File not found");
    fs::remove(file);
    return done("File deleted: " + utf8_of(file));
  });
}

Response rename_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path file = guarded(req.query("path"), is_danger);
  const std::string new_name = req.query("new_name");
  return fs_errors_as_500([&] {
    if (!is_file(file)) throw HttpError(404, "File not found");
    const fs::path renamed = guarded_child(file.parent_path(), new_name, is_danger);
    if (renamed != file) platform::rename_no_replace(file, renamed);
    return done("File renamed to: " + utf8_of(renamed));
  });
}

// The server streams the file from disk; it is never held in memory.
asio::awaitable<Response> download_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path file = guarded(req.query("path"), is_danger);
  if (!is_file(file)) throw HttpError(404, "File not found");
  co_return Response::file(file, system_media_types().for_file(file), utf8_of(file.filename()));
}

Response read_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const fs::path file = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&]() -> Response {
    if (!is_file(file)) throw HttpError(404, "File not found");
    const ReadKind kind = read_kind(file);
    if (kind == ReadKind::unsupported)
      return Json{{"status", false}, {"message", "Unsupported file type"}};
    const std::string bytes = core::read_file(file);
    std::string content;
    std::string type;
    if (kind == ReadKind::text) {
      auto text = decode_text(bytes);
      if (!text) throw HttpError(400, "File encoding not supported");
      content = std::move(*text);
      type = "text";
    } else {
      content = core::base64_encode(bytes);
      type = kind == ReadKind::pdf ? "pdf" : "image";
    }
    return Json{{"status", true}, {"content", std::move(content)}, {"type", std::move(type)}};
  });
}

}  // namespace

void add_routes(http::Routes routes) {
  routes.get("/file/browse", browse_files)
      .get("/open/folder", open_folder)
      .post("/folder/create", create_folder)
      .del("/folder/delete", delete_folder)
      .post("/folder/rename", rename_folder)
      .get("/file/search", search_files)
      .post_streamed("/file/upload", upload_file)
      .del("/file/delete", delete_file)
      .post("/file/rename", rename_file)
      .get_async("/file/download", download_file)
      .get("/file/read", read_file);
}

}  // namespace pemrox::library
