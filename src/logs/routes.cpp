// The log router, mounted under /log.
#include "logs/logs.hpp"

namespace pemrox::logs {
namespace {

http::Response get_log_route(http::Request& req) {
  const auto limit = req.query_int("limit", 20);
  const auto offset = req.query_int("offset", 0);
  return get_log(limit, offset, req.query("keyword", ""), local_today());
}

http::Response get_log_summary_route(http::Request& req) {
  return get_log_summary(req.query("type"), local_today());
}

http::Response get_log_detail_route(http::Request& req) {
  return get_log_detail(req.query_int("log_id"));
}

}  // namespace

void add_log_routes(http::Routes r) {
  r.get("", get_log_route)
      .get("/summary", get_log_summary_route)
      .get("/detail", get_log_detail_route);
}

}  // namespace pemrox::logs
