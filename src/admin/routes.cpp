#include "admin/routes.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "platform/file_manager.hpp"
#include "platform/rooted_dir.hpp"
#include "python/child.hpp"
#include "python/process.hpp"

namespace pemrox::admin {
namespace {

namespace fs = std::filesystem;

// The data folder, as it was found at start: a folder removed since is still named.
fs::path data_folder() {
  const std::string& known = config::settings().data_folder;
  return known.empty() ? fs::path(".") : fs::path(known);
}

http::Response get_admin_open(http::Request&) {
  const fs::path base = data_folder();
  std::error_code ec;
  if (!fs::is_directory(base, ec))
    return Json{{"status", false}, {"message", base.string() + " 경로가 존재하지 않습니다."}};
  try {
    platform::open_in_file_manager(base);
  } catch (const std::exception& e) {
    return Json{{"status", false}, {"message", e.what()}};
  }
  return Json{{"status", true}};
}

// Which entries of a folder are meant. A symbolic link is an entry like a file, and what it
// points to is never entered.
enum class Entries { real_folders, all_but_folders, all };

std::vector<std::string> names_in(const platform::Folder& folder, Entries which) {
  std::vector<std::string> names;
  folder.for_each([&](const platform::FolderEntry& e) {
    const bool is_folder = e.status.kind == platform::EntryKind::folder;
    if (which == Entries::all || is_folder == (which == Entries::real_folders))
      names.push_back(e.name);
  });
  return names;
}

// The session folders of runs still in progress: deleting a running step's working folder would
// break that run.
std::set<std::string> running_sessions() {
  std::set<std::string> ids;
  db::Connection c;
  for (const Json& row : c.all("SELECT session_id FROM log WHERE status = 'run'"))
    if (row["session_id"].is_string()) ids.insert(row["session_id"].get<std::string>());
  return ids;
}

// Errors throw (std::filesystem::filesystem_error) and end the request with 500; what was
// deleted stays deleted. Everything goes through descriptors of the storage folder and of the
// folders found in it: a folder swapped for a link while the clean runs is removed as a link,
// never followed.
void clean_storage() {
  std::optional<platform::RootedDir> storage;
  try {
    storage.emplace(data_folder() / "storage");
  } catch (const fs::filesystem_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;  // nothing to clean
    throw;
  }
  // A folder's open that met no real folder (a link took its place, or it is gone).
  const auto no_folder_there = [](const fs::filesystem_error& e) {
    return e.code() == std::errc::too_many_symbolic_link_levels ||
           e.code() == std::errc::not_a_directory ||
           e.code() == std::errc::no_such_file_or_directory;
  };
  // One of its folders; nothing when it is missing, no folder or leads out of the storage folder,
  // also when it changed between the look and the open.
  const auto folder = [&](const char* name) -> std::optional<platform::Folder> {
    try {
      if (storage->status(name).kind != platform::EntryKind::folder) return std::nullopt;
      return storage->open_folder(name);
    } catch (const platform::LeavesRoot&) {
      return std::nullopt;
    } catch (const fs::filesystem_error& e) {
      if (no_folder_there(e)) return std::nullopt;
      throw;
    }
  };
  if (const auto cache = folder("cache")) {
    const std::set<std::string> keep = running_sessions();
    for (const std::string& name : names_in(*cache, Entries::real_folders))
      if (!keep.count(name)) cache->remove_all(name);
  }
  if (const auto token = folder("token")) {
    for (const std::string& app_name : names_in(*token, Entries::real_folders)) {
      std::optional<platform::Folder> app;
      try {
        app.emplace(token->open_folder(app_name));
      } catch (const fs::filesystem_error& e) {
        if (no_folder_there(e)) continue;  // nothing to clean
        throw;
      }
      for (const std::string& name : names_in(*app, Entries::all_but_folders)) app->remove(name);
    }
  }
  if (const auto downloads = folder("downloads"))
    for (const std::string& name : names_in(*downloads, Entries::all)) downloads->remove_all(name);
}

http::Response get_admin_clean(http::Request& req) {
  const std::string type = req.query("type");
  if (type == "all") return Json{{"status", false}, {"message", "미사용"}};
  if (type != "storage")
    return Json{{"status", false},
                {"message", "type 파라미터는 all, storage, token 중 하나여야 합니다."}};
  clean_storage();
  return Json{{"status", true}};
}

// The encryption component runs in a child of the task-script interpreter: imported from the
// working directory, its run() called without arguments. The child reports how it ended as one
// marked line on its standard error.
constexpr const char* kEncryptProgram = R"PY(
import os, sys
sys.path.insert(0, os.getcwd())
def report(kind, text):
    import json
    sys.stderr.write("\n\x1epemrox-encrypt " + json.dumps({"kind": kind, "text": text}) + "\n")
    sys.stderr.flush()
try:
    import encrypted
except BaseException as e:
    report("load", type(e).__name__ + ": " + str(e))
    sys.exit(3)
try:
    encrypted.run()
except BaseException as e:
    report("run", str(e))
    sys.exit(4)
)PY";

constexpr const char* kEncryptMarker = "\x1epemrox-encrypt ";

// The child's report, or nothing when it wrote none.
std::optional<Json> encrypt_report(const std::string& stderr_tail) {
  const auto at = stderr_tail.rfind(kEncryptMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string text = stderr_tail.substr(at + std::char_traits<char>::length(kEncryptMarker));
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  auto report = core::try_parse_json(text);
  if (!report || !report->is_object()) return std::nullopt;
  return report;
}

// Runs the component under the time limit. Answers the failure text of its run(), or nothing when
// it succeeded; throws when it cannot be loaded.
std::optional<std::string> run_encryption_component() {
  const int limit = config::settings().encrypt_timeout;
  const python::Completed done = python::run_with_limit(
      {python::interpreter(), "-c", kEncryptProgram}, std::chrono::seconds(limit), 64 * 1024);
  if (!done.exit_status)
    return fmt::format("encrypted.py 실행이 {}초를 초과하여 중단되었습니다.", limit);
  if (*done.exit_status == 0) return std::nullopt;
  const auto report = encrypt_report(done.stderr_tail);
  const std::string text = report ? report->value("text", std::string()) : std::string();
  if (report && report->value("kind", std::string()) == "load")
    throw std::runtime_error("the encryption component cannot be loaded: " + text);
  if (report) return text;
  return fmt::format("encrypted.py ended with exit status {}", *done.exit_status);
}

http::Response get_admin_encrypt(http::Request&) {
  if (auto failure = run_encryption_component()) {
    log::error("Error in encrypted.py: {}", *failure);
    return Json{{"status", false}, {"message", *failure}};
  }
  return Json{{"status", true}};
}

Json member(const Json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() ? Json() : *it;
}

http::Response post_admin_workflow(http::Request& req) {
  const Json body = req.json_object();
  log::console(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The table refuses a row without type, name or scripts; the command list must be text.
  const Json script = member(body, "script");
  if (!script.is_null() && !script.is_string()) throw std::invalid_argument("script must be text");
  const std::string workflow_id = core::new_uuid4();
  db::Connection c;
  c.run(
      "INSERT INTO workflow (workflow_id, type, name, scripts, \"desc\", tag) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      workflow_id, member(body, "type"), member(body, "name"), script, member(body, "desc"),
      member(body, "tag"));
  return Json{
      {"status", true}, {"message", "워크플로우가 생성되었습니다."}, {"workflow_id", workflow_id}};
}

}  // namespace

void add_routes(http::Routes r) {
  namespace doc = http::doc;
  r.get("/open", get_admin_open,
        {.summary = "Open the data folder",
         .description = "Opens the agent's data folder in the file manager of this computer.",
         .answer = doc::status_answer()})
      .get("/clean", get_admin_clean,
           {.summary = "Clean the storage",
            .description = "type storage empties the session caches and downloads of the "
                           "storage folder; all is refused with the message \"미사용\" (not in "
                           "use); any other type is refused with a message naming the types.",
            .params = {doc::query_str("type", "storage (all is refused)").example_value("storage")},
            .answer = doc::status_answer()})
      .get("/encrypt", get_admin_encrypt,
           {.summary = "Run the administrator's encryption component",
            .description = "Runs run() of the administrator's encrypted.py in the data "
                           "folder under a time limit and answers its failure, if any, in "
                           "message; a component that cannot be loaded is answered 500.",
            .answer = doc::status_answer()})
      .post("/workflow", post_admin_workflow,
            {.summary = "Create a workflow",
             .description = "Adds a workflow row with a fresh id from the given fields; script "
                            "is the comma-separated list of its step commands.",
             .body = doc::json_body(doc::object({{"type", doc::string()},
                                                 {"name", doc::string()},
                                                 {"script", doc::string()},
                                                 {"desc", doc::any()},
                                                 {"tag", doc::any()}},
                                                {"type", "name", "script"}),
                                    Json{{"type", "local"},
                                         {"name", "demo"},
                                         {"script", "hello"},
                                         {"desc", "a demo"},
                                         {"tag", "demo"}}),
             .answer = doc::message_answer({{"workflow_id", doc::string()}}, {"workflow_id"})});
}

}  // namespace pemrox::admin
