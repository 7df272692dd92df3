#pragma once
// What a route handler sees and answers: requests, responses, errors and background jobs.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/pyjson.hpp"
#include "http/route_doc.hpp"
#include "platform/descriptor.hpp"

namespace pemrox::http {

// Answered as the given status with {"detail": detail}.
struct HttpError : std::runtime_error {
  HttpError(int status, Json detail);
  int status;
  Json detail;
};

// A missing or mistyped parameter: answered 422 with a list of error objects in `detail`.
struct ValidationError : std::runtime_error {
  explicit ValidationError(Json errors);
  Json errors;
};

struct Response {
  Response() : Response(Json::object()) {}
  Response(Json body, int status = 200);
  static Response text(std::string body, std::string content_type, int status = 200);
  // The file, already open for reading, is streamed from disk, never held in memory.
  static Response file(platform::Descriptor opened, std::string content_type,
                       std::string attachment_name);

  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::shared_ptr<platform::Descriptor> file_body;  // an answer whose body is this file
  std::vector<std::pair<std::string, std::string>> headers;
};

// Jobs that run, in order, after the answer has been written. A job may append further jobs.
// Blocking jobs run on the worker pool, async jobs on the event loop. Copies share one list.
class BackgroundJobs {
 public:
  using Blocking = std::function<void()>;
  using Async = std::function<boost::asio::awaitable<void>()>;
  using Job = std::variant<Blocking, Async>;

  BackgroundJobs();
  void add_blocking(Blocking job);
  void add_async(Async job);
  bool empty() const;
  std::optional<Job> take_next();

 private:
  std::shared_ptr<std::deque<Job>> jobs_;
};

// Runs the jobs in order on the awaiting coroutine's executor (blocking ones on the worker pool),
// including jobs added while they run; a failing job is logged and the next one runs.
boost::asio::awaitable<void> run_background_jobs(BackgroundJobs jobs);

class Request {
 public:
  std::string method;
  std::string path;          // percent-decoded
  std::string encoded_path;  // as sent: routing splits it before decoding its components
  std::string body;
  std::string remote_address;
  std::vector<std::pair<std::string, std::string>> headers;       // names in lower case
  std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> path_params;

  std::optional<std::string> header(std::string_view lower_case_name) const;

  // The declaration of the route the request matched (null outside a route: a request built for
  // a handler by the peer link). With one, each accessor below must name a parameter the route
  // declares, with the accessor's type, and its required or fallback form must be the one
  // declared: anything else is a std::logic_error, so a handler cannot drift from its document.
  const RouteDoc* route_doc = nullptr;

  // Query parameters. The required forms answer 422 when the parameter is missing; every typed
  // form answers 422 when the value does not parse.
  std::optional<std::string> query_opt(std::string_view name) const;
  std::string query(std::string_view name) const;
  std::string query(std::string_view name, std::string fallback) const;
  std::int64_t query_int(std::string_view name) const;
  std::int64_t query_int(std::string_view name, std::int64_t fallback) const;
  std::optional<std::int64_t> query_int_opt(std::string_view name) const;
  bool query_bool(std::string_view name, bool fallback) const;

  std::string path_param(std::string_view name) const;
  std::int64_t path_int(std::string_view name) const;

  // The body as JSON (422 when it is missing or malformed); json_object() also requires an object.
  Json json() const;
  Json json_object() const;

  // The next up to n (> 0) bytes of the body into buf: how many, 0 at the end of the body. On a
  // route with a streamed body they come from the connection (and the call throws when it
  // breaks); on any other route from `body`.
  boost::asio::awaitable<std::size_t> read_body(char* buf, std::size_t n);
  // Set by the server for a streamed body.
  std::function<boost::asio::awaitable<std::size_t>(char*, std::size_t)> body_source;

  BackgroundJobs background;

 private:
  enum class Form { required, optional, fallback };
  void check_declared(std::string_view name, ParamIn in, ParamType type, Form form,
                      const Json& fallback = nullptr) const;
  std::optional<std::string> find_query(std::string_view name) const;

  std::size_t body_read_ = 0;  // how much of `body` read_body has handed out
};

// Shared by the parameter parsers and the body readers; exposed for handlers with own fields.
Json validation_item(std::string type, Json loc, std::string msg, Json input);
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);

}  // namespace pemrox::http
