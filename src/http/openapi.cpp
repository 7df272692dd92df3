/*
 * Turns the route table into one JSON text. openapi_document() first refuses a table with an
 * undeclared route, then has operation() describe each HTTP route while it gathers the operation
 * names and tags seen so far. Operations point by "$ref" at the shared schemas and responses that
 * components() defines, so the names used on both sides must agree. WebSocket routes take no part
 * in the paths and end up as text in the description. Contradictions in the declarations are
 * thrown as std::logic_error.
 */
#include "http/openapi.hpp"

#include <cctype>
#include <set>
#include <stdexcept>

namespace pemrox::http {
namespace {

// The declared example wins, then the fallback, then a sample by type. Only null counts as absent,
// so a fallback of 0 or false is used as the example.
Json example_of(const Param& p) {
  if (!p.example.is_null()) return p.example;
  if (!p.fallback.is_null()) return p.fallback;
  switch (p.type) {
    case ParamType::integer:
      return 1;
    case ParamType::boolean:
      return false;
    case ParamType::number:
      return 1.5;
    case ParamType::string:
      break;
  }
  return "text";
}

Json parameter(const Param& p) {
  Json schema = {{"type", type_name(p.type)}};
  // A null fallback means there is none, so the schema then carries no default.
  if (!p.fallback.is_null()) schema["default"] = p.fallback;
  Json out = {{"name", p.name},
              {"in", p.in == ParamIn::path ? "path" : "query"},
              {"required", p.required},
              {"schema", std::move(schema)},
              {"example", example_of(p)}};
  if (!p.description.empty()) out["description"] = p.description;
  return out;
}

// "get" and "/share/peer/{peer_name}/request" give "post_share_peer_peer_name_request".
std::string operation_id(const std::string& method, const std::string& pattern) {
  std::string id;
  for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starts true so that an underscore follows the method. A run of other characters, underscores
  // included, gives a single one: "/{" before a name adds one underscore, not two.
  bool gap = true;
  for (char c : pattern) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) id += '_';
      id += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  // Only a GET pattern without letters or digits, such as "/", leaves the bare method.
  return id == "get" ? "get_root" : id;
}

std::string tag_of(const Route& route) {
  if (route.segments.empty()) return "health";
  return route.segments.front();
}

// The name must be a key under "responses" in components(), or the reference points nowhere.
Json ref(const std::string& name) { return Json{{"$ref", "#/components/responses/" + name}}; }

Json operation(const Route& route, std::set<std::string>& ids) {
  const RouteDoc& doc = route.doc;
  Json op = Json::object();
  op["operationId"] = operation_id(route.method, route.pattern);
  // Different patterns can collapse to one name: GET "/a/b" and GET "/a_b" both give "get_a_b".
  // Operation ids must be unique in a document, so the second one stops the build.
  if (!ids.insert(op["operationId"].get<std::string>()).second)
    throw std::logic_error("the route " + route.method + " " + route.pattern +
                           " gives the operation name of another route");
  op["summary"] = doc.summary;
  op["description"] = doc.description;
  op["tags"] = Json::array({tag_of(route)});
  if (!doc.params.empty()) {
    Json params = Json::array();
    for (const Param& p : doc.params) params.push_back(parameter(p));
    op["parameters"] = std::move(params);
  }
  // A route whose body kind is neither JSON nor multipart gets no requestBody at all.
  if (doc.body.kind == BodyKind::json) {
    Json media = {{"schema", doc.body.schema}};
    if (!doc.body.example.is_null()) media["example"] = doc.body.example;
    op["requestBody"] = {{"required", true}, {"content", {{"application/json", media}}}};
  } else if (doc.body.kind == BodyKind::multipart) {
    op["requestBody"] = {{"required", true},
                         {"content", {{"multipart/form-data", {{"schema", doc.body.schema}}}}}};
  }
  Json responses = Json::object();
  // The success answer reuses the route's summary, as OpenAPI requires a description for each
  // response.
  Json ok = {{"description", doc.summary}};
  ok["content"][doc.answer_type] = {{"schema", doc.answer}};
  responses["200"] = std::move(ok);
  for (const Answer& a : doc.answers) {
    const std::string status = std::to_string(a.status);
    // 200 was entered above, so declaring it again is refused like any other repeated status.
    if (a.status < 100 || a.status > 599 || status == "200" || responses.contains(status))
      throw std::logic_error("the route " + route.method + " " + route.pattern +
                             " declares the answer " + status + " twice or out of range");
    responses[status] = {
        {"description", a.description},
        {"content",
         {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HttpError"}}}}}}}};
  }
  // A route that declares its own 403 keeps that text; the others share the general one.
  if (!responses.contains("403")) responses["403"] = ref("Refused");
  // A path text is there whenever the route matched; anything else may be refused.
  bool validated = doc.body.kind != BodyKind::none;
  // Examples: an optional text in the query cannot fail and adds no 422. A required one can be
  // missing, and an integer can be unreadable even when it is optional, so either adds it.
  for (const Param& p : doc.params)
    validated |= p.type != ParamType::string || (p.in == ParamIn::query && p.required);
  if (validated) responses["422"] = ref("ValidationFailed");
  responses["500"] = ref("Failed");
  op["responses"] = std::move(responses);
  return op;
}

Json components() {
  // Describes the objects validation_item() builds. "input" has an empty schema, which admits any
  // JSON value, and "loc" mixes texts and integers because a JSON syntax error gives a byte
  // position, as in ["body", 12].
  Json item = {{"type", "object"},
               {"required", {"type", "loc", "msg"}},
               {"properties",
                {{"type", {{"type", "string"}, {"description", "missing, int_parsing, ..."}}},
                 {"loc",
                  {{"type", "array"},
                   {"description", "where: \"query\", \"path\" or \"body\", then the name"},
                   {"items", {{"type", {"string", "integer"}}}}}},
                 {"msg", {{"type", "string"}}},
                 {"input", Json::object()},
                 {"ctx", {{"type", "object"}}}}}};
  Json items = {{"$ref", "#/components/schemas/ValidationItem"}};
  Json validation = {{"type", "object"},
                     {"required", {"detail"}},
                     {"properties", {{"detail", {{"type", "array"}, {"items", items}}}}}};
  // "detail" has no type here because HttpError can carry any JSON value, not just a text.
  Json error = {{"type", "object"},
                {"required", {"detail"}},
                {"properties", {{"detail", {{"description", "the reason, usually a text"}}}}}};
  auto answer = [](const char* description, const char* schema) {
    return Json{{"description", description},
                {"content",
                 {{"application/json",
                   {{"schema", {{"$ref", std::string("#/components/schemas/") + schema}}}}}}}};
  };
  // These keys are the targets of the "$ref" texts written by ref() and operation(); rename them
  // together.
  return Json{
      {"schemas",
       {{"ValidationItem", std::move(item)},
        {"ValidationError", std::move(validation)},
        {"HttpError", std::move(error)}}},
      {"responses",
       {{"ValidationFailed",
         answer("A parameter or the body is missing or of the wrong type; refused before the "
                "handler ran.",
                "ValidationError")},
        {"Refused",
         answer("Refused by the access gate: another host, a foreign Origin or Host, or a "
                "cross-site request that would change state.",
                "HttpError")},
        {"Failed", answer("The handler failed on an error it did not expect (detail \"Internal "
                          "Server Error\"; the cause is in app.log).",
                          "HttpError")}}}};
}

// The blank lines around each heading matter: the result is appended to the description as
// Markdown.
std::string websocket_sections(const Router& router) {
  std::string text =
      "\n\n## WebSocket paths\n\nThe format has no WebSocket object; each path "
      "the agent answers with an upgrade is described here with its messages.";
  for (const Route& route : router.routes())
    if (route.method == "WS")
      text +=
          "\n\n### " + route.pattern + "\n\n" + route.doc.summary + "\n\n" + route.doc.description;
  return text;
}

}  // namespace

std::string openapi_document(const Router& router, const ApiInfo& info) {
  // Runs over the whole table before anything is built and includes the WebSocket routes, which
  // the loop below skips.
  for (const Route& route : router.routes())
    if (!route.doc.declared())
      throw std::logic_error("the route " + route.method + " " + route.pattern +
                             " is registered without a declaration");
  Json paths = Json::object();
  // ids lives across all routes so that operation() can spot repeats. tags, being a set, lists
  // each tag once and in sorted order, whatever the order of registration.
  std::set<std::string> ids, tags;
  for (const Route& route : router.routes()) {
    if (route.method == "WS") continue;
    std::string method;
    for (char c : route.method) method += static_cast<char>(std::tolower(c));
    // Indexing by pattern first merges methods: GET and POST on one pattern become two keys of the
    // same path object.
    paths[route.pattern][method] = operation(route, ids);
    tags.insert(tag_of(route));
  }
  Json tag_list = Json::array();
  for (const std::string& tag : tags)
    tag_list.push_back({{"name", tag},
                        {"description", tag == "health" ? std::string("The health check at /")
                                                        : "The routes under /" + tag}});
  // The extra braces around the server entry make "servers" an array of one object; without them
  // it would become a plain object.
  Json document = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", info.title},
        {"version", info.version},
        {"description", info.description + websocket_sections(router)},
        {"license", {{"name", info.license}}}}},
      {"servers", {{{"url", info.server_url}, {"description", "this agent"}}}},
      // No route takes credentials: who may call is the access gate's rule (info.description).
      {"security", Json::array()},
      {"tags", std::move(tag_list)},
      {"paths", std::move(paths)},
      {"components", components()}};
  // Strict handling throws on text that is not valid UTF-8, so a bad declaration fails here and is
  // not silently altered.
  return document.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace pemrox::http
