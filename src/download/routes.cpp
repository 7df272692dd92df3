/*
 * Takes an order for a workflow package, answers it at once and leaves the download to a
 * background job. The body is checked first, then the workflow's identity, then whether the
 * workflow table already holds it; an order that fails one of these is never queued. The queued
 * job runs the blocking download on the worker pool, so the answer says only that it starts.
 * `downloads` is passed by reference all the way and must outlive the queued jobs.
 */
#include "download/routes.hpp"

#include "core/pyvalue.hpp"
#include "db/db.hpp"
#include "download/task.hpp"
#include "http/runtime.hpp"

namespace pemrox::download {
namespace {

using http::validation_item;

// The body: `downloadUrl` (text, required) and `workflow` (object, default {}).
struct DownloadRequest {
  std::string download_url;
  Json workflow = Json::object();
};

// Gathers the errors of both fields before throwing, so that one answer names them all:
// {"workflow": 5} gives "missing" for downloadUrl and "dict_type" for workflow.
DownloadRequest read_body(const http::Request& req) {
  const Json body = req.json_object();
  Json errors = Json::array();
  DownloadRequest out;
  if (auto url = body.find("downloadUrl"); url == body.end())
    errors.push_back(
        validation_item("missing", Json::array({"body", "downloadUrl"}), "Field required", body));
  else if (!url->is_string())
    errors.push_back(validation_item("string_type", Json::array({"body", "downloadUrl"}),
                                     "Input should be a valid string", *url));
  else
    out.download_url = url->get<std::string>();
  // An absent workflow is no error here: it stays {}, which has no identity, so the order is
  // refused later with "workflow_id is required".
  if (auto workflow = body.find("workflow"); workflow != body.end()) {
    if (workflow->is_object())
      out.workflow = *workflow;
    else
      errors.push_back(validation_item("dict_type", Json::array({"body", "workflow"}),
                                       "Input should be a valid dictionary", *workflow));
  }
  if (!errors.empty()) throw http::ValidationError(errors);
  return out;
}

// The task on the worker pool, awaited by the request's job list. The blocking call gets a
// reference-capturing function: a job holding the values itself would be copied inside an
// awaited call, which g++ 12 mishandles.
boost::asio::awaitable<void> run_download(std::string url, Json workflow, Downloads& downloads) {
  co_await http::run_blocking([&] { download_workflow_task(url, workflow, downloads); });
}

// The name may be any JSON value, so it is turned into text before it is joined into the message.
std::string name_text(const Json& workflow) {
  const Json name = display_name(workflow);
  return core::python_str(name);
}

http::Response download_from_central(http::Request& req, Downloads& downloads) {
  DownloadRequest request = read_body(req);
  const Json workflow_id = workflow_identity(request.workflow);
  if (workflow_id.is_null()) return Json{{"status", false}, {"message", "workflow_id is required"}};
  {
    // The block closes this connection before the job is queued; the download opens its own.
    db::Connection c;
    if (c.one("SELECT 1 FROM workflow WHERE workflow_id = ?", workflow_id))
      return Json{{"status", false},
                  {"message",
                   "이미 설치된 워크플로우입니다.\n(재설치시 기존 워크플로우 삭제 후 다시 "
                   "시도하세요.)"}};
  }
  // Built before the moves below, which take the workflow and its name out of `request`.
  const std::string message =
      "워크플로우 '" + name_text(request.workflow) + "' 다운로드를 시작합니다.";
  // The job owns the url and the workflow, because `request` is gone once this function returns.
  // run_download takes both by value, so its coroutine frame holds them while the worker reads
  // them by reference.
  req.background.add_async([url = std::move(request.download_url),
                            workflow = std::move(request.workflow),
                            &downloads] { return run_download(url, workflow, downloads); });
  Json answer = Json::object();
  answer["status"] = true;
  answer["message"] = message;
  answer["workflow_id"] = workflow_id;
  return answer;
}

}  // namespace

void add_routes(http::Routes routes, Downloads& downloads) {
  namespace doc = http::doc;
  routes.post(
      "", [&downloads](http::Request& req) { return download_from_central(req, downloads); },
      {.summary = "Download and install a workflow package",
       .description = "Answers at once, then downloads the package archive from downloadUrl, "
                      "installs its scripts and their packages and adds the workflow; progress "
                      "comes as workflow_download messages on /ws/core. Refused with status "
                      "false for a workflow without an id or one already installed.",
       .body = doc::json_body(
           doc::object({{"downloadUrl", doc::string("where the package archive is")},
                        {"workflow", doc::object({{"workflow_id", doc::string()},
                                                  {"uuid", doc::string("used without an id")},
                                                  {"name", doc::string()}})}},
                       {"downloadUrl"}),
           Json{{"downloadUrl", "http://127.0.0.1:9/package.zip"},
                {"workflow", {{"workflow_id", "wf-download"}, {"name", "demo"}}}}),
       .answer = doc::message_answer({{"workflow_id", doc::any()}})});
}

}  // namespace pemrox::download
