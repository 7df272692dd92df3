// Worker sign-in: the console hands over its Authorization header and the user's worker slots.
#include "db/workers.hpp"
#include "setting/login.hpp"
#include "setting/routes.hpp"

namespace pemrox::setting {
namespace {

[[noreturn]] void refuse(std::string type, Json loc, std::string msg, Json input) {
  throw http::ValidationError(
      Json::array({http::validation_item(std::move(type), std::move(loc), std::move(msg), input)}));
}

// The whole list is checked before anything is written, so a refused registration changes
// neither the login file nor the worker table.
Json worker_list(const Json& body) {
  auto it = body.find("worker_data");
  if (it == body.end() || it->is_null()) return Json::array();
  if (!it->is_array())
    refuse("list_type", {"body", "worker_data"}, "Input should be a valid list", *it);
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    if (!item.is_object())
      refuse("dict_type", {"body", "worker_data", i}, "Input should be a valid dictionary", item);
    if (!db::has_worker_id(item)) continue;
    if (auto field = db::worker_item_problem(item))
      refuse(item.contains(*field) ? "scalar_type" : "missing", {"body", "worker_data", i, *field},
             item.contains(*field) ? "Input should be a text, a number or null" : "Field required",
             item.value(*field, Json()));
  }
  return *it;
}

http::Response post_init_worker(http::Request& req) {
  Json workers = worker_list(req.json_object());
  write_login(req.header("authorization").value_or(""));
  db::replace_workers(workers);
  return Json{{"status", true}};
}

http::Response get_init_login(http::Request&) {
  auto login = read_login();
  if (!login) return Json{{"status", false}, {"message", "로그인되어 있지 않습니다."}};
  Json token = "";
  if (login->is_object())
    if (auto it = login->find("Authorization"); it != login->end()) token = *it;
  return Json{{"status", true}, {"x_token", token}};
}

http::Response get_init_logout(http::Request&) {
  delete_login();
  return Json{{"status", true}};
}

}  // namespace

void add_routes(http::Routes r) {
  r.post("/init/worker", post_init_worker)
      .get("/init/login", get_init_login)
      .get("/init/logout", get_init_logout);
}

}  // namespace pemrox::setting
