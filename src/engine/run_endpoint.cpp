// GET /workflow/action: the console's call to run a workflow now, after the central server has
// authorised this computer's workers.
#include "central/client.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "db/workers.hpp"
#include "engine/pipeline.hpp"
#include "engine/requirements.hpp"
#include "engine/routes.hpp"
#include "setting/login.hpp"

namespace pemrox::engine {
namespace {

// Carries no message, only the code by which the caller tells the refusals apart.
Json refusal(const char* code) { return Json{{"status", false}, {"error_code", code}}; }

// The reply's JSON object; a reply that is not JSON ends the request as an internal error.
Json reply_object(const central::Reply& reply) {
  auto body = reply.json();
  if (!body) throw std::runtime_error("the central server's answer is not JSON");
  // Valid JSON that is not an object, such as a list, becomes {}. It then has no status and no
  // message, so run_workflow answers it with UNKNOWN_AUTH_ERROR.
  return body->is_object() ? *body : Json::object();
}

// contains() comes first because body is const and the lookup must not touch a missing key.
bool status_true(const Json& body) { return body.contains("status") && body["status"] == true; }

// Asks the central server for the user's current workers and replaces the table with them.
bool refresh_worker_table(const std::string& token) {
  // A failed call or a reply without status true returns false, which the caller turns into a
  // refusal; a malformed reply throws instead. The table is untouched in both cases.
  central::Reply reply = central::refresh_workers(token);
  if (reply.status != 200) return false;
  Json body = reply_object(reply);
  if (!status_true(body)) return false;
  // Without a list the table is kept: the request fails like one with a malformed worker item.
  auto workers = body.find("workers");
  if (workers == body.end() || !workers->is_array())
    throw std::runtime_error("the central server's worker list is missing");
  db::replace_workers(*workers);
  return true;
}

}  // namespace

// The checks run from local to remote: a free worker, the stored login, the central server's
// authorisation, then the required values. The first that fails decides the answer, and nothing is
// scheduled before all have passed.
http::Response run_workflow(http::Request& req, Pipeline& pipeline) {
  const std::string workflow_id = req.query("workflow_id");
  const bool force = req.query_bool("force", false);

  Json workers;
  {
    // The block closes the connection before the calls to the central server, so it is not held
    // open while they wait on the network.
    db::Connection c;
    if (count_free_local_workers(c) == 0)
      return Json{{"status", false},
                  {"message", "❌ 사용 가능한 워커가 없습니다. 워커를 추가해주세요."},
                  {"error_code", "NO_WORKER_AVAILABLE"}};
    workers = db::all_workers(c);
  }
  auto login = setting::read_login();
  if (!login) throw std::runtime_error("the login file is missing");
  const std::string token = setting::login_token(*login);

  central::Reply reply = central::authorize_workers(token, workers);
  if (reply.status != 200)
    return Json{{"status", false},
                {"message", "중앙서버와 통신에 실패하였습니다."},
                {"error_code", "CENTRAL_SERVER_COMM_ERROR"}};
  Json body = reply_object(reply);
  if (!status_true(body)) {
    // A missing message reads as null, which equals none of the texts below and so ends as
    // UNKNOWN_AUTH_ERROR.
    const Json message = body.value("message", Json());
    if (message == "NEED_LOGIN") {
      log::console("토큰 만료 > 자동 갱신");
      return refusal("TOKEN_EXPIRED");
    }
    if (message == "Permission Denied: Expired token by another.") {
      log::console("토큰 갱신으로 인한 만료 > 재 로그인 필요");
      return refusal("TOKEN_LOST");
    }
    // A worker mismatch is the one refusal that can be mended here: the local table is replaced
    // with the server's list and the request goes on. The texts are compared in full, so a change
    // in the server's wording would land in this branch.
    if (message != "Permission Denied: Worker info mismatch.") {
      log::console("알수없는 오류 > 중앙서버 문의 필요");
      return refusal("UNKNOWN_AUTH_ERROR");
    }
    if (!refresh_worker_table(token)) {
      log::console("워커 정보 갱신 실패 > 재 로그인 필요");
      return refusal("WORKER_INFO_REFRESH_FAILED");
    }
  }
  // With force the lookup is skipped as well, and with it the 404 that get_workflow_requirements
  // throws for an unknown workflow.
  if (!force) {
    Json requirements = get_workflow_requirements(workflow_id);
    Json missing = requirements.value("missing", Json::array());
    if (!missing.empty())
      return Json{{"status", false},
                  {"message", "워크플로우 실행에 필요한 요구사항이 충족되지 않았습니다."},
                  {"missing", missing}};
  }
  // The job runs after the answer has gone out, so it keeps its own copies of the job list and the
  // id and refers to nothing in req. The pipeline is captured by reference and must outlive the
  // job.
  http::BackgroundJobs jobs = req.background;
  jobs.add_async([&pipeline, workflow_id, jobs]() {
    return pipeline.handle_workflow_request(workflow_id, jobs);
  });
  return Json{{"status", true},
              {"message", "워크플로우 실행이 요청되었습니다. 잠시 후 실행됩니다."},
              {"workflow_id", workflow_id}};
}

// Covers every outcome of run_workflow in one closed schema: workflow_id comes with success,
// error_code or missing with a refusal. A new key in one of those answers has to be added here
// too.
Json run_answer() {
  namespace doc = http::doc;
  return doc::closed(doc::message_answer({{"workflow_id", doc::string()},
                                          {"error_code", doc::string()},
                                          {"missing", doc::array(doc::string())}}));
}

void add_run_routes(http::Routes& r, Pipeline& pipeline) {
  namespace doc = http::doc;
  // The lambda supplies the pipeline that a plain handler has no parameter for; it holds a
  // reference, so the pipeline must live as long as the route.
  r.get("/action", [&pipeline](http::Request& req) { return run_workflow(req, pipeline); },
        {.summary = "Run a workflow",
         .description =
             "Checks for a free local worker, has the central server authorise the workers "
             "with the stored login, checks the required values (unless force) and schedules "
             "the run, answering at once; the run's progress and result come as notifications "
             "and its log row. A refusal names its reason in error_code: NO_WORKER_AVAILABLE, "
             "CENTRAL_SERVER_COMM_ERROR, TOKEN_EXPIRED, TOKEN_LOST, UNKNOWN_AUTH_ERROR, "
             "WORKER_INFO_REFRESH_FAILED; unmet requirements list their keys in missing.",
         .params = {doc::query_str("workflow_id", "the workflow's id").example_value("wf-1"),
                    doc::query_bool("force", false, "run without checking the requirements")},
         .answer = run_answer()});
}

}  // namespace pemrox::engine
