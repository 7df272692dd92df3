// The request catalogue a receiving agent serves over a peer link: the same operations, and the
// same answers, as over HTTP, with the catalogue's defaults for absent body fields.
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "engine/requirements.hpp"
#include "engine/routes.hpp"
#include "http/runtime.hpp"
#include "logs/logs.hpp"
#include "share/execute.hpp"
#include "share/peers.hpp"
#include "share/storage.hpp"

namespace pemrox::share {
namespace {

namespace asio = boost::asio;

enum class Kind { text, integer, boolean };

// A body field as the operation's query parameter would give it; nothing when it is absent (the
// default applies). A value of another type is refused.
std::optional<std::string> field(const Json& body, const char* name, Kind kind) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  const Json& v = *it;
  switch (kind) {
    case Kind::text:
      if (v.is_string()) return v.get<std::string>();
      if (v.is_number_integer()) return v.dump();
      break;
    case Kind::integer:  // of 64 bits, as the query parameter would be
      if (auto n = core::json_integer(v)) return std::to_string(*n);
      break;
    case Kind::boolean:
      if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
      break;
  }
  const char* expected = kind == Kind::text      ? "a text"
                         : kind == Kind::integer ? "an integer"
                                                 : "a boolean";
  throw std::invalid_argument(fmt::format("'{}' must be {}", name, expected));
}

struct Field {
  const char* name;
  Kind kind;
  const char* fallback;  // null: no default (the operation requires it)
};

// A request for a route handler, its query made of the body's fields.
http::Request query_of(const std::string& path, const Json& body,
                       std::initializer_list<Field> fields) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  for (const Field& f : fields) {
    std::optional<std::string> value = field(body, f.name, f.kind);
    if (!value && f.fallback) value = f.fallback;
    if (value) req.query_params.emplace_back(f.name, std::move(*value));
  }
  return req;
}

Json answer_of(const http::Response& response) { return core::parse_json(response.body); }

// POST /workflow/requirements over a link: the items are stored as received, but only as the
// list of objects every reader of `params` expects.
Json save_requirements(const Json& body) {
  try {
    const std::string workflow_id = field(body, "workflow_id", Kind::text).value_or("");
    Json requirements = body.value("requirements", Json::array());
    if (requirements.is_null()) requirements = Json::array();
    const bool objects =
        requirements.is_array() && std::all_of(requirements.begin(), requirements.end(),
                                               [](const Json& item) { return item.is_object(); });
    if (!objects) throw std::invalid_argument("'requirements' must be a list of objects");
    db::Connection c;
    if (!c.one("SELECT 1 FROM workflow WHERE workflow_id = ?", workflow_id))
      return Json{{"status", false}, {"message", "Workflow not found"}};
    c.run("UPDATE workflow SET params = ? WHERE workflow_id = ?", core::python_dumps(requirements),
          workflow_id);
    return Json{{"status", true}, {"message", "Requirements saved successfully"}};
  } catch (const std::exception& e) {
    log::error("[RPC] Error saving requirements: {}", e.what());
    return Json{{"status", false}, {"message", e.what()}};
  }
}

// The blocking part of one request: the answer, or nothing for an unknown path.
std::optional<Json> serve_blocking(engine::Pipeline& pipeline, const std::string& path,
                                   const std::string& method, const Json& body,
                                   http::BackgroundJobs& after) {
  if (auto answer = serve_storage_request(path, body)) return answer;
  if (path == "/dashboard") {
    // Over a link the dashboard also tells the peer which workers this agent has.
    Json answer = logs::get_dashboard();
    db::Connection c;
    answer["data"] =
        Json{{"workers", c.all("SELECT worker_id, name, type, is_locked, time_used FROM worker "
                               "ORDER BY rowid")}};
    return answer;
  }
  if (path == "/workflow") {
    http::Request req = query_of(path, body,
                                 {{"is_active", Kind::text, "전체"},
                                  {"limit", Kind::integer, "20"},
                                  {"offset", Kind::integer, "0"}});
    return answer_of(engine::get_workflow(req));
  }
  if (path == "/workflow/action") {
    http::Request req = query_of(
        path, body, {{"workflow_id", Kind::text, nullptr}, {"force", Kind::boolean, "false"}});
    Json answer = answer_of(engine::run_workflow(req, pipeline));
    after = req.background;
    return answer;
  }
  if (path == "/workflow/requirements") {
    if (method == "GET") {
      http::Request req = query_of(path, body, {{"workflow_id", Kind::text, nullptr}});
      return engine::get_workflow_requirements(req.query("workflow_id"));
    }
    if (method == "POST") return save_requirements(body);
    return Json::object();
  }
  if (path == "/workflow/detail") {
    http::Request req = query_of(path, body, {{"workflow_id", Kind::text, nullptr}});
    return answer_of(engine::get_workflow_detail(req));
  }
  if (path == "/log") {
    const std::int64_t limit = std::stoll(field(body, "limit", Kind::integer).value_or("20"));
    const std::int64_t offset = std::stoll(field(body, "offset", Kind::integer).value_or("0"));
    const std::string keyword = field(body, "keyword", Kind::text).value_or("");
    return logs::get_log(limit, offset, keyword, logs::local_today());
  }
  if (path == "/log/summary")
    return logs::get_log_summary(field(body, "type", Kind::text).value_or("daily"),
                                 logs::local_today());
  if (path == "/log/detail") {
    const std::optional<std::string> log_id = field(body, "log_id", Kind::integer);
    if (!log_id) throw std::invalid_argument("'log_id' must be an integer");
    return logs::get_log_detail(std::stoll(*log_id));
  }
  return std::nullopt;
}

// "/share/receive-execute": a run under a worker the peer lends; the data is the executor's
// answer, or its failure as `status` false.
asio::awaitable<Json> serve_execution(const std::string& peer, const Json& body) {
  log::info("[SHARE] Received execute request from {}", peer);
  log::info("[SHARE] workflow_id: {}, worker_info: {}",
            core::python_str(body.value("workflow_id", Json())),
            core::python_str(body.value("worker_info", Json())));
  std::string failure;
  try {
    Json answer = co_await receive_and_execute_workflow(body);
    log::info("[SHARE] Execute completed: {}", answer_field_text(answer, "status"));
    co_return answer;
  } catch (const http::HttpError& e) {
    failure = link_error_text(e);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("[SHARE] Execute failed: {}", failure);
  co_return Json{{"status", false}, {"message", failure}};
}

}  // namespace

asio::awaitable<Json> serve_catalogue_request(engine::Pipeline& pipeline, const std::string& peer,
                                              const std::string& path, const std::string& method,
                                              const Json& body, http::BackgroundJobs& after) {
  if (path == "/share/receive-execute" && body.is_object()) {
    Json answer = co_await serve_execution(peer, body);
    co_return answer;
  }
  std::optional<Json> answer;
  try {
    if (!body.is_object()) throw std::invalid_argument("'body' must be an object");
    answer = co_await http::run_blocking(
        [&] { return serve_blocking(pipeline, path, method, body, after); });
  } catch (const http::HttpError& e) {
    throw std::runtime_error(link_error_text(e));
  } catch (const http::ValidationError& e) {
    throw std::runtime_error("422: " + e.errors.dump());
  }
  if (answer) co_return std::move(*answer);
  log::warning("[RPC] Unknown path requested: {}", core::cut_code_points(path, 200));
  co_return Json{
      {"status", false}, {"error", "Not Found"}, {"message", "Path '" + path + "' not found."}};
}

}  // namespace pemrox::share
