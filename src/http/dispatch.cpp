// Requests handed to their routes behind the access gate, and the jobs that run after an answer.
#include "core/log.hpp"
#include "http/server_impl.hpp"

namespace pemrox::http {

Response error_response(int status, Json detail) {
  return Response(Json{{"detail", std::move(detail)}}, status);
}

asio::awaitable<Response> Server::Impl::dispatch(Request& req, Router::Match& match) {
  try {
    // The gate comes before the 404 and 405 answers, so a caller it refuses gets 403 whether or
    // not a route matched.
    if (auto refusal = gate.check(req, match.route)) co_return error_response(403, *refusal);
    // A preflight asks with OPTIONS, for which no route need exist, so it must be answered before
    // the missing-route test below.
    if (gate.is_preflight(req)) {
      Response res = Response::text("OK", "text/plain; charset=utf-8");
      for (auto& h : gate.preflight_headers(req)) res.headers.push_back(std::move(h));
      co_return res;
    }
    if (!match.route) {
      if (match.method_mismatch) co_return error_response(405, "Method Not Allowed");
      co_return error_response(404, "Not Found");
    }
    req.path_params = std::move(match.params);
    req.route_doc = &match.route->doc;
    const Handler& handler = match.route->handler;
    // The lambda borrows handler and req, which stay alive because this coroutine is suspended
    // until the blocking call is done.
    if (auto* blocking = std::get_if<BlockingHandler>(&handler))
      co_return co_await run_blocking([&] { return (*blocking)(req); });
    co_return co_await std::get<AsyncHandler>(handler)(req);
  } catch (const HttpError& e) {
    co_return error_response(e.status, e.detail);
  } catch (const ValidationError& e) {
    co_return error_response(422, e.errors);
  } catch (const std::exception& e) {
    // The exception's text goes to the log alone; the client gets a fixed message.
    log::error("Exception in request {} {}: {}", req.method, req.path, e.what());
    co_return error_response(500, "Internal Server Error");
  }
}

// g++ 12 mishandles non-trivial temporaries inside co_await expressions, so every job is
// moved into a named local before it is awaited.
asio::awaitable<void> run_background_jobs(BackgroundJobs jobs) {
  for (;;) {
    std::optional<BackgroundJobs::Job> job = jobs.take_next();
    if (!job) break;
    // Jobs run one after another. The try sits inside the loop, so a job that throws is logged and
    // the next one still runs.
    try {
      if (auto* blocking = std::get_if<BackgroundJobs::Blocking>(&*job)) {
        BackgroundJobs::Blocking fn = std::move(*blocking);
        co_await run_blocking([&fn] { fn(); });
      } else {
        BackgroundJobs::Async fn = std::move(std::get<BackgroundJobs::Async>(*job));
        // fn must stay alive while running is awaited: a coroutine made from a lambda reads its
        // captures from the lambda object, not from its own frame.
        asio::awaitable<void> running = fn();
        co_await std::move(running);
      }
    } catch (const std::exception& e) {
      log::error("Background job failed: {}", e.what());
    }
  }
}

}  // namespace pemrox::http
