/*
 * Gives handlers typed access to a request and builds the responses and errors they send back. A
 * parameter getter first compares the read with the route's declaration, then looks the value up,
 * then converts it. A mismatch with the declaration is a std::logic_error, a mistake in the
 * program, while missing or unreadable client input is a ValidationError whose items say where the
 * fault lies. Bodies are read either whole, through json(), or in pieces, through read_body().
 */
#include "http/request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "core/text.hpp"

namespace pemrox::http {

// The base is initialised before the members, so what() is made from detail before detail is moved
// away. A text is used as it is; any other JSON is dumped.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status(status),
      detail(std::move(detail)) {}

ValidationError::ValidationError(Json errors)
    : std::runtime_error("request validation failed"), errors(std::move(errors)) {}

// Bytes that are not valid UTF-8 become replacement characters, so a response can still be sent
// when its data holds, say, an oddly encoded file name.
Response::Response(Json body, int status)
    : status(status), body(body.dump(-1, ' ', false, Json::error_handler_t::replace)) {}

Response Response::text(std::string body, std::string content_type, int status) {
  // The constructor takes JSON and writes "null" as the body; the next line replaces it.
  Response r(Json(nullptr), status);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

namespace {

// A plain printable ASCII name goes in quotes as it is; any other (non-ASCII, quotes, control
// characters) is percent-encoded as UTF-8 (RFC 6266), so that no name can break the header.
std::string content_disposition(std::string_view name) {
  // Bytes from 0x80 up fail one of the two bounds whether char is signed or not. A percent sign
  // also takes the encoded form, where it cannot be mistaken for an escape.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
  });
  if (plain) return "attachment; filename=\"" + std::string(name) + "\"";
  // The listed characters are the punctuation RFC 5987 lets stand unencoded in such a value.
  return "attachment; filename*=utf-8''" + core::percent_encode(name, "!#$&+-.^_`|~");
}

}  // namespace

Response Response::file(platform::Descriptor opened, std::string content_type,
                        std::string attachment_name) {
  Response r = text("", std::move(content_type));
  // Held through a shared_ptr, so copies of the response refer to the same open file. The text
  // body stays empty.
  r.file_body = std::make_shared<platform::Descriptor>(std::move(opened));
  r.headers.emplace_back("Content-Disposition", content_disposition(attachment_name));
  return r;
}

// The queue sits behind a shared_ptr, so a memberwise copy adds to and takes from the same jobs.
// It has no lock of its own.
BackgroundJobs::BackgroundJobs() : jobs_(std::make_shared<std::deque<Job>>()) {}
// Both kinds of job go into one queue, which keeps them in the order they were added.
void BackgroundJobs::add_blocking(Blocking job) { jobs_->emplace_back(std::move(job)); }
void BackgroundJobs::add_async(Async job) { jobs_->emplace_back(std::move(job)); }
bool BackgroundJobs::empty() const { return jobs_->empty(); }
std::optional<BackgroundJobs::Job> BackgroundJobs::take_next() {
  if (jobs_->empty()) return std::nullopt;
  // The job leaves the queue before it is handed out, so it may add further jobs while it runs.
  Job job = std::move(jobs_->front());
  jobs_->pop_front();
  return job;
}

// loc is the way to the value, such as ["query", "limit"]. The optional "ctx" is added by json()
// alone.
Json validation_item(std::string type, Json loc, std::string msg, Json input) {
  Json item = Json::object();
  item["type"] = std::move(type);
  item["loc"] = std::move(loc);
  item["msg"] = std::move(msg);
  item["input"] = std::move(input);
  return item;
}

namespace {

// Returns a view into the caller's text, empty when there is nothing but white space. The casts
// are needed because isspace() is undefined for negative values.
std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(std::string type, std::string where, std::string_view name, std::string msg,
                       Json input) {
  throw ValidationError(Json::array(
      {validation_item(std::move(type), Json::array({where, name}), std::move(msg), input)}));
}

[[noreturn]] void missing(std::string where, std::string_view name) {
  fail("missing", std::move(where), name, "Field required", nullptr);
}

// The error returns the value as the client sent it, untrimmed. A number too large for 64 bits
// gets the same error as a text.
std::int64_t as_int(std::string where, std::string_view name, const std::string& value) {
  if (auto v = parse_int(value)) return *v;
  fail("int_parsing", std::move(where), name,
       "Input should be a valid integer, unable to parse string as an integer", value);
}

}  // namespace

// Takes the whole text or nothing: " +7 " gives 7, while "7x", "1.0", an empty text and
// 9223372036854775808 give nothing. from_chars() does not accept a leading plus, so it is removed
// first.
std::optional<std::int64_t> parse_int(std::string_view text) {
  text = strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Ignores case and outer white space: " On " is true. Anything outside the two lists, such as "2",
// gives nothing and is left for the caller to refuse.
std::optional<bool> parse_bool(std::string_view text) {
  std::string t(strip(text));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* yes[] = {"1", "true", "t", "yes", "y", "on"};
  static const char* no[] = {"0", "false", "f", "no", "n", "off"};
  for (const char* w : yes)
    if (t == w) return true;
  for (const char* w : no)
    if (t == w) return false;
  return std::nullopt;
}

// Names are compared exactly, so the caller must use the case in which headers holds them. The
// first match wins.
std::optional<std::string> Request::header(std::string_view name) const {
  // Values are Latin-1 on the wire; as text they keep every byte the client sent.
  for (const auto& [k, v] : headers)
    if (k == name) return core::latin1_to_utf8(v);
  return std::nullopt;
}

void Request::check_declared(std::string_view name, ParamIn in, ParamType type, Form form,
                             const Json& fallback) const {
  // Without a declaration there is nothing to compare with, and the read goes through unchecked.
  if (!route_doc || !route_doc->declared()) return;
  const char* where = in == ParamIn::path ? "path" : "query";
  const std::string route = method + " " + path;
  // Looked up by name and place, so a query parameter does not pass for a path parameter of the
  // same name.
  const Param* p = route_doc->param(name, in);
  if (!p)
    throw std::logic_error(route + " reads the " + where + " parameter '" + std::string(name) +
                           "', which its route does not declare");
  if (p->type != type)
    throw std::logic_error(route + " reads the " + where + " parameter '" + std::string(name) +
                           "' as " + type_name(type) + ", declared " + type_name(p->type));
  if ((form == Form::required) != p->required)
    throw std::logic_error(
        route + " reads the " + where + " parameter '" + std::string(name) +
        (p->required ? "' as optional, declared required" : "' as required, declared optional"));
  // Keeps the default shown in the API document equal to the one the handler really uses. Reads
  // without a fallback skip this test.
  if (form == Form::fallback && p->fallback != fallback)
    throw std::logic_error(route + " reads the query parameter '" + std::string(name) +
                           "' with the fallback " + fallback.dump() + ", declared " +
                           p->fallback.dump());
}

// The first of repeated names wins: "a=1&a=2" gives "1". An empty value still counts as present.
std::optional<std::string> Request::find_query(std::string_view name) const {
  for (const auto& [k, v] : query_params)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_opt(std::string_view name) const {
  check_declared(name, ParamIn::query, ParamType::string, Form::optional);
  return find_query(name);
}

std::string Request::query(std::string_view name) const {
  check_declared(name, ParamIn::query, ParamType::string, Form::required);
  if (auto v = find_query(name)) return *v;
  missing("query", name);
}

std::string Request::query(std::string_view name, std::string fallback) const {
  // The check gets its own JSON copy of the fallback, so the text is still whole when the next
  // line moves it.
  check_declared(name, ParamIn::query, ParamType::string, Form::fallback, fallback);
  return find_query(name).value_or(std::move(fallback));
}

std::int64_t Request::query_int(std::string_view name) const {
  check_declared(name, ParamIn::query, ParamType::integer, Form::required);
  if (auto v = find_query(name)) return as_int("query", name, *v);
  missing("query", name);
}

// The fallback stands in for an absent parameter only; one that is present but empty or unreadable
// is refused.
std::int64_t Request::query_int(std::string_view name, std::int64_t fallback) const {
  check_declared(name, ParamIn::query, ParamType::integer, Form::fallback, fallback);
  auto v = find_query(name);
  return v ? as_int("query", name, *v) : fallback;
}

std::optional<std::int64_t> Request::query_int_opt(std::string_view name) const {
  check_declared(name, ParamIn::query, ParamType::integer, Form::optional);
  auto v = find_query(name);
  if (!v) return std::nullopt;
  return as_int("query", name, *v);
}

// As with integers, a value that cannot be read is an error and does not turn into the fallback.
bool Request::query_bool(std::string_view name, bool fallback) const {
  check_declared(name, ParamIn::query, ParamType::boolean, Form::fallback, fallback);
  auto v = find_query(name);
  if (!v) return fallback;
  if (auto b = parse_bool(*v)) return *b;
  fail("bool_parsing", "query", name, "Input should be a valid boolean, unable to interpret input",
       *v);
}

std::string Request::path_param(std::string_view name) const {
  check_declared(name, ParamIn::path, ParamType::string, Form::required);
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  missing("path", name);
}

// A segment that is not a number is reported as a validation error at ["path", name].
std::int64_t Request::path_int(std::string_view name) const {
  check_declared(name, ParamIn::path, ParamType::integer, Form::required);
  for (const auto& [k, v] : path_params)
    if (k == name) return as_int("path", name, v);
  missing("path", name);
}

Json Request::json() const {
  if (route_doc && route_doc->declared() && route_doc->body.kind != BodyKind::json)
    throw std::logic_error(method + " " + path + " reads a JSON body its route does not declare");
  // A body of nothing but white space is reported as missing, not as a syntax error at some byte.
  if (strip(body).empty())
    throw ValidationError(Json::array(
        {validation_item("missing", Json::array({"body"}), "Field required", nullptr)}));
  try {
    return core::parse_json(body);
  } catch (const core::JsonError& e) {
    using Kind = core::JsonError::Kind;
    // A depth error names just the body; the other kinds add the byte where parsing stopped, as in
    // ["body", 12].
    Json loc = e.kind == Kind::depth ? Json::array({"body"}) : Json::array({"body", e.byte});
    // The input is an empty object, so the unreadable body is not sent back.
    Json item =
        validation_item("json_invalid", std::move(loc), "JSON decode error", Json::object());
    std::string why = "Invalid JSON";
    if (e.kind == Kind::depth)
      why = "Arrays and objects nested deeper than " + std::to_string(core::json_depth_limit()) +
            " levels";
    if (e.kind == Kind::number) why = "Number out of range";
    item["ctx"] = {{"error", std::move(why)}};
    throw ValidationError(Json::array({item}));
  }
}

boost::asio::awaitable<std::size_t> Request::read_body(char* buf, std::size_t n) {
  // A result of 0 means the end of the body, so a read with no room could not be told from it.
  if (n == 0) throw std::invalid_argument("read_body needs room for at least one byte");
  if (body_source) co_return co_await body_source(buf, n);
  // Without a source the stored body is handed out from where the last call stopped: 10 bytes read
  // with n = 4 come as 4, 4, 2 and then 0.
  const std::size_t count = std::min(n, body.size() - body_read_);
  std::memcpy(buf, body.data() + body_read_, count);
  body_read_ += count;
  co_return count;
}

// For handlers that look up keys: arrays, plain values and null are valid JSON but are refused
// here, with the value returned as the error's input.
Json Request::json_object() const {
  Json v = json();
  if (!v.is_object())
    throw ValidationError(Json::array({validation_item("dict_type", Json::array({"body"}),
                                                       "Input should be a valid dictionary", v)}));
  return v;
}

}  // namespace pemrox::http
