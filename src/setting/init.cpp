// Worker sign-in: the console hands over its Authorization header and the user's worker slots.
#include "db/workers.hpp"
#include "setting/login.hpp"
#include "setting/routes.hpp"

namespace pemrox::setting {
namespace {

// Throws a validation error that holds a single item, so checking ends at the first fault found.
// loc is the path to the offending value: the name of the third item is body, worker_data, 2,
// name.
[[noreturn]] void refuse(std::string type, Json loc, std::string msg, Json input) {
  throw http::ValidationError(
      Json::array({http::validation_item(std::move(type), std::move(loc), std::move(msg), input)}));
}

// The whole list is checked before anything is written, so a refused registration changes
// neither the login file nor the worker table.
Json worker_list(const Json& body) {
  auto it = body.find("worker_data");
  // A missing or null worker_data counts as an empty list, so such a sign-in still goes on to
  // db::replace_workers, with no items.
  if (it == body.end() || it->is_null()) return Json::array();
  if (!it->is_array())
    refuse("list_type", {"body", "worker_data"}, "Input should be a valid list", *it);
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    if (!item.is_object())
      refuse("dict_type", {"body", "worker_data", i}, "Input should be a valid dictionary", item);
    // An item without a worker_id is not checked further and stays in the returned list; what
    // becomes of it is up to db::replace_workers.
    if (!db::has_worker_id(item)) continue;
    // The reported field decides between two errors: if the item has it, its value is of the wrong
    // type; if not, it is missing and null is given as the input.
    if (auto field = db::worker_item_problem(item))
      refuse(item.contains(*field) ? "scalar_type" : "missing", {"body", "worker_data", i, *field},
             item.contains(*field) ? "Input should be a text, a number or null" : "Field required",
             item.value(*field, Json()));
  }
  return *it;
}

http::Response post_init_worker(http::Request& req) {
  Json workers = worker_list(req.json_object());
  // Without the header an empty text is stored. The login file exists even then, and its existence
  // is what makes get_init_login answer status true.
  write_login(req.header("authorization").value_or(""));
  db::replace_workers(workers);
  return Json{{"status", true}};
}

http::Response get_init_login(http::Request&) {
  auto login = read_login();
  // Only a missing file gives status false. A file that cannot be read or parsed makes read_login
  // throw, so it is not mistaken for being signed out.
  if (!login) return Json{{"status", false}, {"message", "로그인되어 있지 않습니다."}};
  Json token = "";
  // A stored value that is not an object, or has no Authorization, still answers status true with
  // an empty x_token. The value goes out as stored, "Bearer " included, unlike the result of
  // login_token.
  if (login->is_object())
    if (auto it = login->find("Authorization"); it != login->end()) token = *it;
  return Json{{"status", true}, {"x_token", token}};
}

http::Response get_init_logout(http::Request&) {
  // Signing out twice is no error, because std::filesystem::remove does not report a file that is
  // already gone. The worker table is left as it is.
  delete_login();
  return Json{{"status", true}};
}

}  // namespace

void add_routes(http::Routes r) {
  namespace doc = http::doc;
  // Each item with a worker_id carries every column of the worker table, as text, number or null.
  Json worker = doc::object({});
  // The schema follows db::kWorkerColumns by itself, while example_worker below is written by hand
  // and has to be extended when a column is added.
  for (const char* column : db::kWorkerColumns) {
    worker["properties"][column] = {{"type", {"string", "number", "boolean", "null"}}};
    worker["required"].push_back(column);
  }
  const Json example_worker = {{"worker_id", "w-1"},
                               {"type", "local"},
                               {"name", "PC w-1"},
                               {"user_id", 7},
                               {"team_id", 3},
                               {"is_locked", 0},
                               {"lock_session", nullptr},
                               {"lock_datetime", nullptr},
                               {"is_allocate", 1},
                               {"allocate_user_id", 7},
                               {"is_active", 1},
                               {"time_used", nullptr},
                               {"time_limit", 36000},
                               {"last_run_datetime", nullptr}};
  r.post("/init/worker", post_init_worker,
         {.summary = "Sign in: keep the login and the worker slots",
          .description = "Keeps the request's Authorization header as the login the agent "
                         "uses toward the central server, and replaces the worker table with "
                         "worker_data. The whole list is checked before anything is written.",
          .body = doc::json_body(doc::object({{"worker_data", doc::array(worker)}}),
                                 Json{{"worker_data", Json::array({example_worker})}}),
          .answer = doc::status_answer()})
      .get("/init/login", get_init_login,
           {.summary = "The kept login",
            .description = "The Authorization value kept at sign-in, as x_token; status false "
                           "when no one is signed in.",
            .answer = doc::status_answer({{"x_token", doc::any("the kept header value")}})})
      .get("/init/logout", get_init_logout,
           {.summary = "Sign out",
            .description = "Removes the kept login.",
            .answer = doc::status_answer()});
}

}  // namespace pemrox::setting
