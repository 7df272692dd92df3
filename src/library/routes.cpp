#include "library/routes.hpp"

#include <algorithm>
#include <memory>

#include "config/settings.hpp"
#include "core/base64.hpp"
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
#include "platform/rooted_dir.hpp"

namespace pemrox::library {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using http::HttpError;
using http::Request;
using http::Response;

using platform::EntryKind;

// Any failure of the file system below a handler is answered 500 with its text; a name that
// leads out of the storage folder on the way (through a link) is refused like one that is
// outside to begin with; the handler's own refusals and parameter errors pass through as they
// are.
template <class F>
auto fs_errors_as_500(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const HttpError&) {
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const platform::LeavesRoot&) {
    throw HttpError(403, "Access denied");
  } catch (const std::exception& e) {
    throw HttpError(500, e.what());
  }
}

// A path parameter made absolute and guarded (403 "Access denied"), with its area open.
Located guarded(std::string_view raw, bool is_danger) {
  fs::path path = absolute_path(path_from_utf8(raw));
  if (!passes_guard(path, is_danger)) throw HttpError(403, "Access denied");
  // The system would stop reading the path at a NUL and act on a shorter one.
  if (raw.find('\0') != std::string_view::npos) throw HttpError(500, "embedded null byte");
  return fs_errors_as_500([&] { return locate(path, is_danger); });
}

// A new path from a parent and a name, guarded like the parent and used in the parent's area.
struct Named {
  fs::path below;
  fs::path path;
};

Named guarded_child(const fs::path& parent, std::string_view name, bool is_danger) {
  fs::path path = child_path(parent, name);
  if (!passes_guard(path, is_danger)) throw HttpError(403, "Access denied");
  if (name.find('\0') != std::string_view::npos) throw HttpError(500, "embedded null byte");
  return Named{below_root(path, is_danger), path};
}

// What the entry is, links followed: one that cannot be looked at is not there. A link on the
// way that leads out of the area throws platform::LeavesRoot.
EntryKind kind_of(const platform::RootedDir& area, const fs::path& below) {
  try {
    return area.status(below).kind;
  } catch (const platform::LeavesRoot&) {
    throw;
  } catch (const std::exception&) {
    return EntryKind::missing;
  }
}
EntryKind kind_of(const Located& at) { return kind_of(at.area, at.below); }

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

Response browse_listing(const fs::path& current, bool is_danger) {
  const Located at = locate(current, is_danger);
  if (kind_of(at) == EntryKind::missing) return browse_refusal("Directory not found");
  std::vector<BrowseItem> items;
  try {
    const platform::Folder folder = at.area.open_folder(at.below);
    folder.for_each([&](const platform::FolderEntry& e) {
      BrowseItem item;
      item.name = e.name;
      item.path = current / path_from_utf8(e.name);
      platform::EntryStatus st = e.status;
      if (st.kind == EntryKind::link) {
        // Described by what it points to; a link that leads nowhere, or out of the area, has
        // nothing to describe.
        try {
          st = at.area.status(at.below / path_from_utf8(e.name));
        } catch (const std::exception&) {
          st = {};
        }
      }
      item.is_directory = st.kind == EntryKind::folder;
      // A pipe or socket has no size of its own.
      if (!item.is_directory && st.kind != EntryKind::missing)
        item.size = st.kind == EntryKind::file ? st.size : 0;
      items.push_back(std::move(item));
    });
  } catch (const platform::LeavesRoot&) {
    throw;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::permission_denied) return browse_refusal("Permission denied");
    throw;
  }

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
  try {
    return browse_listing(current, is_danger);
  } catch (const platform::LeavesRoot&) {
    return browse_refusal("Access denied");
  }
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
  const Located at = guarded(decoded, is_danger);
  return fs_errors_as_500([&] {
    const EntryKind kind = kind_of(at);
    if (kind == EntryKind::missing) throw HttpError(404, "Path not found");
    // A file stands for the folder that holds it. The file manager is a program of its own: it
    // can only be given the folder's path.
    const fs::path folder = kind == EntryKind::folder ? at.path : at.path.parent_path();
    platform::open_in_file_manager(folder);
    return done("Opened folder: " + utf8_of(folder));
  });
}

Response create_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located parent = guarded(req.query("path"), is_danger);
  const Named folder = guarded_child(parent.path, req.query("folder_name"), is_danger);
  return fs_errors_as_500([&] {
    // A dangling link holds the name as well.
    if (!parent.area.make_folders(folder.below)) throw HttpError(400, "Folder already exists");
    return done("Folder created: " + utf8_of(folder.path));
  });
}

Response delete_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&] {
    if (kind_of(at) != EntryKind::folder) throw HttpError(404, "Folder not found");
    // What is looked at is what is removed: one place, found once. A linked folder loses its
    // link only: links are removed, never followed.
    const platform::Place place = at.area.place(at.below, platform::LastLink::keep);
    if (ProtectedFolders().holds(place))
      throw HttpError(403, "Cannot delete important system folder");
    at.area.remove_all(place);
    return done("Folder deleted: " + utf8_of(at.path));
  });
}

// Renames the folder or file `at` (of the kind given) to `new_name` in the same parent folder,
// never over what has that name already.
Named rename_entry(const Located& at, std::string_view new_name, EntryKind kind, bool is_danger) {
  return fs_errors_as_500([&] {
    if (kind_of(at) != kind)
      throw HttpError(404, kind == EntryKind::folder ? "Folder not found" : "File not found");
    const platform::Place from = at.area.place(at.below, platform::LastLink::keep);
    if (kind == EntryKind::folder && ProtectedFolders().holds(from))
      throw HttpError(403, "Cannot rename important system folder");
    Named renamed = guarded_child(at.path.parent_path(), new_name, is_danger);
    if (renamed.path == at.path) return renamed;
    try {
      at.area.rename_no_replace(from, at.area.place(renamed.below, platform::LastLink::keep));
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists) throw;
      throw HttpError(500, "'" + utf8_of(renamed.path.filename()) + "' already exists");
    }
    return renamed;
  });
}

Response rename_folder(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  const Named renamed = rename_entry(at, req.query("new_name"), EntryKind::folder, is_danger);
  return done("Folder renamed to: " + utf8_of(renamed.path));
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
  const Located at = guarded(req.query("directory"), is_danger);
  const std::string query = req.query("query");
  return fs_errors_as_500([&] {
    if (kind_of(at) != EntryKind::folder) throw HttpError(404, "Directory not found");
    std::string body = R"({"status":true,"matches":[)";
    bool first = true;
    search_tree(at.area, at.below, at.path, query, [&](const fs::path& path, std::uintmax_t size) {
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
  const Located folder = guarded(req.query("directory"), is_danger);
  const std::string filename = req.query("filename");
  if (fs_errors_as_500([&] { return kind_of(folder); }) != EntryKind::folder)
    throw HttpError(404, "Directory not found");
  const Named target = guarded_child(folder.path, filename, is_danger);
  // The temporary is made in the folder found now, and renamed over the target there: a link
  // that replaces a folder on the way meanwhile changes nothing. A link in the target's own
  // place is replaced by the file, as a rename does.
  const auto file = fs_errors_as_500([&] {
    if (kind_of(folder.area, target.below) == EntryKind::folder)
      throw HttpError(500, "A folder has the name: " + utf8_of(target.path));
    return std::make_unique<platform::ReplacementFile>(
        folder.area.place(target.below, platform::LastLink::keep));
  });
  const http::FormFileSink sink = [&](std::string_view bytes) -> asio::awaitable<void> {
    co_await http::run_blocking([&] { fs_errors_as_500([&] { file->write(bytes); }); });
  };
  const http::FormFile form =
      co_await http::receive_form_file(req, "file", sink, config::settings().upload_limit);
  if (!form.found)
    throw http::ValidationError(Json::array({http::validation_item(
        "missing", Json::array({"body", "file"}), "Field required", nullptr)}));
  co_await http::run_blocking([&] { fs_errors_as_500([&] { file->commit(); }); });
  co_return done("File uploaded: " + utf8_of(target.path));
}

Response delete_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&] {
    if (kind_of(at) != EntryKind::file) throw HttpError(404, "File not found");
    at.area.remove(at.below);
    return done("File deleted: " + utf8_of(at.path));
  });
}

Response rename_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  const Named renamed = rename_entry(at, req.query("new_name"), EntryKind::file, is_danger);
  return done("File renamed to: " + utf8_of(renamed.path));
}

// The file, opened for reading: 404 "File not found" when it is no file (also when it became
// something else between the look and the open).
platform::Descriptor open_regular_file(const Located& at) {
  if (kind_of(at) != EntryKind::file) throw HttpError(404, "File not found");
  platform::Descriptor file = at.area.open_file(at.below);
  if (platform::status_of(file).kind != EntryKind::file) throw HttpError(404, "File not found");
  return file;
}

// The server streams the file from disk; it is never held in memory.
asio::awaitable<Response> download_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  platform::Descriptor file = fs_errors_as_500([&] {
    try {
      return open_regular_file(at);
    } catch (const platform::LeavesRoot&) {
      throw;
    } catch (const fs::filesystem_error&) {
      throw HttpError(404, "File not found");  // there, but it cannot be opened
    }
  });
  co_return Response::file(std::move(file), system_media_types().for_file(at.path),
                           utf8_of(at.path.filename()));
}

Response read_file(Request& req) {
  const bool is_danger = req.query_bool("is_danger", false);
  const Located at = guarded(req.query("path"), is_danger);
  return fs_errors_as_500([&]() -> Response {
    if (kind_of(at) != EntryKind::file) throw HttpError(404, "File not found");
    const ReadKind kind = read_kind(at.path);
    if (kind == ReadKind::unsupported)
      return Json{{"status", false}, {"message", "Unsupported file type"}};
    const std::string bytes = platform::read_all(open_regular_file(at), SIZE_MAX, at.path);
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
  namespace doc = http::doc;
  // Every route takes is_danger: false keeps it inside the storage folder, true opens the whole
  // file system but the protected folders.
  const http::Param is_danger =
      doc::query_bool("is_danger", false, "true: anywhere but the protected folders");
  auto text = [](const char* name, const char* what, const char* example) {
    return doc::query_str(name, what).example_value(example);
  };
  const http::Answer refused = {403,
                                "Outside the area is_danger allows (detail \"Access denied\"), "
                                "a protected folder, or refused by the access gate."};
  auto missing = [](const char* what) { return http::Answer{404, what}; };
  const Json done = doc::message_answer();
  routes
      .get("/file/browse", browse_files,
           {.summary = "List a folder",
            .description = "The entries of one folder, folders first; without directory the "
                           "storage folder (or the root with is_danger). A refusal is status "
                           "false with the reason.",
            .params = {doc::query_opt_str("directory", "the folder").example_value("storage"),
                       is_danger},
            .answer = doc::closed(doc::status_answer(
                {{"current_path", doc::string("absolute")},
                 {"parent_path", doc::nullable(doc::string("null at the top or when guarded"))},
                 {"items", doc::array(doc::row(
                               {{"name", doc::string()},
                                {"path", doc::string("absolute")},
                                {"is_directory", doc::boolean()},
                                {"size", doc::nullable(doc::integer("bytes of a file; null for a "
                                                                    "folder"))}}))}}))})
      .get("/open/folder", open_folder,
           {.summary = "Open a folder in the file manager",
            .description = "Opens the folder (or the folder that holds the file) in this "
                           "computer's file manager.",
            .params = {text("path", "Base64 of the UTF-8 path", "c3RvcmFnZQ=="), is_danger},
            .answer = done,
            .answers = {{400, "A path that is not Base64."},
                        refused,
                        missing("detail \"Path not found\".")}})
      .post("/folder/create", create_folder,
            {.summary = "Create a folder",
             .description = "Creates folder_name inside path.",
             .params = {text("path", "the parent folder", "storage"),
                        text("folder_name", "the new folder's name", "new-folder"), is_danger},
             .answer = done,
             .answers = {{400, "detail \"Folder already exists\"."}, refused}})
      .del("/folder/delete", delete_folder,
           {.summary = "Delete a folder",
            .description = "Deletes the folder with everything in it; the protected folders "
                           "and the folders that hold them are refused.",
            .params = {text("path", "the folder", "storage/renamed"), is_danger},
            .answer = done,
            .answers = {refused, missing("detail \"Folder not found\".")}})
      .post("/folder/rename", rename_folder,
            {.summary = "Rename a folder",
             .description = "Gives the folder a new name in the same parent.",
             .params = {text("path", "the folder", "storage/new-folder"),
                        text("new_name", "its new name", "renamed"), is_danger},
             .answer = done,
             .answers = {refused, missing("detail \"Folder not found\".")}})
      .get("/file/search", search_files,
           {.summary = "Search for files",
            .description = "Files under directory, at any depth, whose name holds query.",
            .params = {text("directory", "where to search", "storage"),
                       text("query", "a part of the name", "txt"), is_danger},
            .answer = doc::status_answer(
                {{"matches", doc::array(doc::row({{"name", doc::string()},
                                                  {"path", doc::string("absolute")},
                                                  {"size", doc::integer("bytes")}}))}},
                {"matches"}),
            .answers = {refused, missing("detail \"Directory not found\".")}})
      .post_streamed(
          "/file/upload", upload_file,
          {.summary = "Upload a file",
           .description = "Writes the form's file field as filename inside directory; the old "
                          "file is replaced only once the whole upload has arrived.",
           .params = {text("directory", "the folder", "storage"),
                      text("filename", "the file's name", "upload.txt"), is_danger},
           .body = doc::multipart_body(doc::object(
               {{"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}}}},
               {"file"})),
           .answer = done,
           .answers = {refused,
                       missing("detail \"Directory not found\"."),
                       {413, "An upload over the size limit."}}})
      .del("/file/delete", delete_file,
           {.summary = "Delete a file",
            .description = "Deletes one file.",
            .params = {text("path", "the file", "storage/final.txt"), is_danger},
            .answer = done,
            .answers = {refused, missing("detail \"File not found\".")}})
      .post("/file/rename", rename_file,
            {.summary = "Rename a file",
             .description = "Gives the file a new name in the same folder.",
             .params = {text("path", "the file", "storage/draft.txt"),
                        text("new_name", "its new name", "final.txt"), is_danger},
             .answer = done,
             .answers = {refused, missing("detail \"File not found\".")}})
      .get_async("/file/download", download_file,
                 {.summary = "Download a file",
                  .description = "The file itself, as an attachment, with the media type of "
                                 "its extension; pages of other sites may open it.",
                  .params = {text("path", "the file", "storage/upload.txt"), is_danger},
                  .answer = {{"type", "string"}, {"contentMediaType", "application/octet-stream"}},
                  .answer_type = "application/octet-stream",
                  .answers = {refused, missing("detail \"File not found\".")}})
      .get("/file/read", read_file,
           {.summary = "Read a file",
            .description = "A text file as text, a PDF or image as Base64, with its kind in "
                           "type; other kinds are refused with status false.",
            .params = {text("path", "the file", "storage/upload.txt"), is_danger},
            .answer = doc::status_answer(
                {{"content", doc::string()}, {"type", doc::string("text, pdf or image")}}),
            .answers = {{400, "detail \"File encoding not supported\"."},
                        refused,
                        missing("detail \"File not found\".")}});
}

}  // namespace pemrox::library
