// Route declarations: refused when they do not fit their route, written into the API document,
// and binding on the handler, whose parameter reads must be the declared ones.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/pyjson.hpp"
#include "http/openapi.hpp"
#include "http/router.hpp"

namespace http = pemrox::http;
namespace doc = pemrox::http::doc;
using pemrox::Json;

namespace {

http::Response ok(http::Request&) { return Json::object(); }
boost::asio::awaitable<void> socket_handler(http::WebSocket&, http::Request&) { co_return; }

// A complete, valid declaration. The tests spoil one part of it at a time, so a refusal can only
// come from that part.
http::RouteDoc declared(std::vector<http::Param> params = {}) {
  return {.summary = "A route",
          .description = "What it does.",
          .params = std::move(params),
          .answer = doc::status_answer()};
}

// Returns the message of a logic_error, or an empty string when nothing was thrown, so a search
// for a route in the result fails if there was no refusal. Exceptions of other kinds pass through
// to the test.
std::string thrown_by(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

// These mistakes are caught when the route is added, before any document is built or request
// served. The message must name the method and the full path, prefix included, such as "GET
// /r/x/{id}".
TEST(RouteDeclaration, RefusedWhenTheDocumentCouldNotDescribeItTruthfully) {
  struct Case {
    const char* what;
    const char* pattern;
    http::RouteDoc doc;
  };
  http::RouteDoc no_description = declared();
  no_description.description.clear();
  http::RouteDoc no_answer = declared();
  no_answer.answer = nullptr;
  // The helpers build consistent parameters, so the contradictory ones are made by changing a
  // field afterwards: an optional path parameter, a required one with a fallback of 20, and an
  // integer whose fallback is the text "twenty".
  http::RouteDoc optional_path = declared({doc::path_int("id", "")});
  optional_path.params[0].required = false;
  http::RouteDoc required_with_fallback = declared({doc::query_int("limit", "")});
  required_with_fallback.params[0].fallback = 20;
  http::RouteDoc fallback_of_another_type = declared({doc::query_int("limit", 20, "")});
  fallback_of_another_type.params[0].fallback = "twenty";
  http::RouteDoc body_without_schema = declared();
  body_without_schema.body.kind = http::BodyKind::json;
  const Case cases[] = {
      {"no description", "/x", no_description},
      {"no answer", "/x", no_answer},
      {"path parameter not declared", "/x/{id}", declared()},
      {"path parameter declared under another name", "/x/{id}", declared({doc::path_int("n", "")})},
      {"path parameter the pattern lacks", "/x", declared({doc::path_int("id", "")})},
      {"optional path parameter", "/x/{id}", optional_path},
      {"a parameter declared twice", "/x",
       declared({doc::query_str("a", ""), doc::query_int("a", 1, "")})},
      {"a parameter without a name", "/x", declared({doc::query_str("", "")})},
      {"required parameter with a fallback", "/x", required_with_fallback},
      {"fallback of another type", "/x", fallback_of_another_type},
      {"body without its schema", "/x", body_without_schema},
  };
  for (const Case& c : cases) {
    // A new router for each case keeps the routes apart, since several cases use the same pattern.
    http::Router router;
    const std::string why = thrown_by([&] { router.under("/r").get(c.pattern, ok, c.doc); });
    EXPECT_NE(why.find(std::string("GET /r") + c.pattern), std::string::npos)
        << c.what << ": " << why;
  }
  // A WebSocket route's messages are described in words; it takes no parameters or body.
  http::Router router;
  http::RouteDoc socket = declared({doc::query_str("a", "")});
  EXPECT_NE(thrown_by([&] {
              router.under("/ws/x").websocket("", socket_handler, socket);
            }).find("WS /ws/x"),
            std::string::npos);
}

// Adding a route without a declaration is allowed; only building the document refuses it. The
// declared route beside it must not be the one that is named.
TEST(RouteDeclaration, ADocumentOfATableWithAnUndeclaredRouteIsAStartErrorNamingIt) {
  http::Router router;
  router.under("/a").get("/declared", ok, declared()).post("/forgotten", ok);
  const std::string why = thrown_by([&] { http::openapi_document(router, {}); });
  EXPECT_NE(why.find("POST /a/forgotten"), std::string::npos) << why;
  EXPECT_NE(why.find("without a declaration"), std::string::npos) << why;
}

// Unlike the mistakes refused on adding, a status listed twice is found when the document is
// built: the route is added outside thrown_by, where an exception would fail the test.
TEST(RouteDeclaration, TwoDeclarationsOfOneAnswerAreRefused) {
  http::Router router;
  http::RouteDoc twice = declared();
  twice.answers = {{404, "one"}, {404, "two"}};
  router.under("/a").get("/x", ok, twice);
  EXPECT_NE(thrown_by([&] { http::openapi_document(router, {}); }).find("GET /a/x"),
            std::string::npos);
}

// Parsing the text again also checks that the document is valid JSON.
Json document_of(const http::Router& router) {
  return pemrox::core::parse_json(http::openapi_document(
      router, {.title = "t", .version = "1", .description = "intro", .server_url = "http://h"}));
}

TEST(ApiDocument, EveryRouteOfTheTableWithItsDeclaration) {
  http::Router router;
  router.under("/n")
      .get("", ok,
           declared({doc::query_int("limit", 20, "rows"), doc::query_bool("all", false, "")}))
      .del("/{id}", ok,
           {.summary = "Delete",
            .description = "Deletes one.",
            .params = {doc::path_int("id", "the id")},
            .answer = doc::message_answer(),
            .answers = {{404, "No such row."}}})
      .post("/body", ok,
            {.summary = "With a body",
             .description = "Reads JSON.",
             .body = doc::json_body(doc::object({{"a", doc::string()}}, {"a"}), Json{{"a", "x"}}),
             .answer = doc::status_answer()})
      .post_streamed("/upload", nullptr,
                     {.summary = "Upload",
                      .description = "A form.",
                      .body = doc::multipart_body(doc::object({{"file", doc::string()}})),
                      .answer = doc::status_answer()});
  router.under("/plain").get("", ok, declared());
  router.under("/ws/n").websocket("", socket_handler,
                                  {.summary = "The socket.", .description = "Its messages."});
  const Json d = document_of(router);
  EXPECT_EQ(d["openapi"], "3.1.0");
  // Four paths under /n and /plain make five. The WebSocket route is not among them, since its
  // description goes into the introduction.
  ASSERT_EQ(d["paths"].size(), 5u);
  EXPECT_FALSE(d["paths"].contains("/ws/n"));
  const std::string intro = d["info"]["description"];
  // rfind from position 0 tests for a prefix: the given introduction stays first and the socket's
  // section follows it.
  EXPECT_EQ(intro.rfind("intro", 0), 0u);
  EXPECT_NE(intro.find("### /ws/n\n\nThe socket.\n\nIts messages."), std::string::npos);

  const Json& list = d["paths"]["/n"]["get"];
  EXPECT_EQ(list["summary"], "A route");
  ASSERT_EQ(list["parameters"].size(), 2u);
  // The fallback of 20 makes the parameter optional and appears twice, as the schema's default and
  // as the example. Comparing the whole object also rules out extra keys.
  EXPECT_EQ(list["parameters"][0], (Json{{"name", "limit"},
                                         {"in", "query"},
                                         {"required", false},
                                         {"schema", {{"type", "integer"}, {"default", 20}}},
                                         {"example", 20},
                                         {"description", "rows"}}));
  EXPECT_EQ(list["parameters"][1]["schema"]["type"], "boolean");
  EXPECT_TRUE(list["responses"].contains("422"));

  const Json& del = d["paths"]["/n/{id}"]["delete"];
  EXPECT_EQ(del["parameters"][0]["in"], "path");
  EXPECT_EQ(del["parameters"][0]["required"], true);
  EXPECT_EQ(del["responses"]["404"]["description"], "No such row.");
  // Both fields are required in this answer, listed in this order.
  EXPECT_EQ(del["responses"]["200"]["content"]["application/json"]["schema"]["required"],
            Json::array({"status", "message"}));

  const Json& body = d["paths"]["/n/body"]["post"]["requestBody"];
  EXPECT_EQ(body["content"]["application/json"]["example"], (Json{{"a", "x"}}));
  EXPECT_TRUE(
      d["paths"]["/n/upload"]["post"]["requestBody"]["content"].contains("multipart/form-data"));

  // A route with nothing to validate cannot answer 422; every route may answer 403 and 500.
  const Json& plain = d["paths"]["/plain"]["get"]["responses"];
  EXPECT_FALSE(plain.contains("422"));
  EXPECT_TRUE(plain.contains("403"));
  EXPECT_TRUE(plain.contains("500"));
  std::set<std::string> ids;
  for (const auto& [path, item] : d["paths"].items())
    for (const auto& [method, op] : item.items())
      EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << path;
}

// The request of a declared route, as the server hands it to the handler.
struct Declared {
  // The request points at the doc member of the same object. A copy or move would leave that
  // pointer on the old object, so a Declared is built in place and used there.
  explicit Declared(std::vector<http::Param> params) : doc(declared(std::move(params))) {
    req.method = "GET";
    req.path = "/r";
    // This pointer is what makes the reads checked; a request without it is read freely.
    req.route_doc = &doc;
  }
  http::RouteDoc doc;
  http::Request req;
};

// A read must agree with its declaration in name, place, type and fallback. Otherwise the
// published document would describe something other than what the handler does.
TEST(RouteDeclaration, AHandlerReadsOnlyWhatItsRouteDeclaresAsDeclared) {
  Declared d({doc::query_int("limit", 20, ""), doc::query_str("name", ""),
              doc::query_str("keyword", "", ""), doc::query_opt_str("dir", ""),
              doc::query_bool("deep", false, ""), doc::path_int("id", "")});
  // "keyword" and "dir" are not sent, so the first gives its declared fallback and the second no
  // value. "yes" is read as true.
  d.req.query_params = {{"limit", "5"}, {"name", "n"}, {"deep", "yes"}};
  d.req.path_params = {{"id", "7"}};
  // As declared: values as before.
  EXPECT_EQ(d.req.query_int("limit", 20), 5);
  EXPECT_EQ(d.req.query("name"), "n");
  EXPECT_EQ(d.req.query("keyword", ""), "");
  EXPECT_EQ(d.req.query_opt("dir"), std::nullopt);
  EXPECT_TRUE(d.req.query_bool("deep", false));
  EXPECT_EQ(d.req.path_int("id"), 7);

  struct Case {
    const char* what;
    std::function<void(const http::Request&)> read;
  };
  // Several of these reads would succeed by value alone: "limit" is sent as 5, so a fallback of 50
  // would never be used, yet it is refused. A mismatch therefore shows on any request and not only
  // when the parameter is left out.
  const Case drifted[] = {
      {"undeclared name", [](const http::Request& r) { r.query("other"); }},
      {"another type", [](const http::Request& r) { r.query("limit", "20"); }},
      {"integer read as text", [](const http::Request& r) { r.query_opt("limit"); }},
      {"another fallback", [](const http::Request& r) { r.query_int("limit", 50); }},
      {"optional read as required", [](const http::Request& r) { r.query_int("limit"); }},
      {"required read with a fallback", [](const http::Request& r) { r.query("name", "x"); }},
      {"another boolean fallback", [](const http::Request& r) { r.query_bool("deep", true); }},
      {"path read from the query", [](const http::Request& r) { r.query_int("id"); }},
      {"query read from the path", [](const http::Request& r) { r.path_param("name"); }},
      {"path integer read as text", [](const http::Request& r) { r.path_param("id"); }},
      {"an undeclared body", [](const http::Request& r) { r.json(); }},
  };
  for (const Case& c : drifted) {
    const std::string why = thrown_by([&] { c.read(d.req); });
    EXPECT_NE(why.find("GET /r"), std::string::npos) << c.what << ": " << why;
  }
}

// A mistake in the request raises ValidationError, while a mismatch between handler and
// declaration raises a logic_error. Here "many" is not an integer, and the required "name" was not
// sent.
TEST(RouteDeclaration, DeclaredParametersStillAnswer422ForBadValues) {
  Declared d({doc::query_int("limit", 20, ""), doc::query_str("name", "")});
  d.req.query_params = {{"limit", "many"}};
  EXPECT_THROW(d.req.query_int("limit", 20), http::ValidationError);
  EXPECT_THROW(d.req.query("name"), http::ValidationError);
}

TEST(RouteDeclaration, ARequestOutsideARouteReadsFreely) {
  // The peer link builds requests for handlers from a message's fields.
  http::Request req;
  // No route_doc is set, so undeclared names can be read. The ordinary rules still hold: the
  // missing "limit" gives the fallback of the call, 20.
  req.query_params = {{"workflow_id", "w"}};
  EXPECT_EQ(req.query("workflow_id"), "w");
  EXPECT_EQ(req.query_int("limit", 20), 20);
}

}  // namespace
