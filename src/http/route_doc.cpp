/*
 * Builds the declarations a route carries: parameters, JSON Schema fragments and bodies. The
 * functions share no state and hand back values, so calls nest freely: inner schemas are built
 * first and moved or copied into the outer ones. The parameter builders all go through one helper,
 * and the answer builders extend one another. Nothing is checked here; the router checks a
 * declaration when its route is added, and lookups by name then serve both that check and the
 * requests.
 */
#include "http/route_doc.hpp"

namespace pemrox::http {

// Callable only on a temporary, so it chains onto a builder: query_int("n",
// "...").example_value(5) sets the example and moves the same parameter on.
Param Param::example_value(Json value) && {
  example = std::move(value);
  return std::move(*this);
}

const char* type_name(ParamType type) {
  switch (type) {
    case ParamType::integer:
      return "integer";
    case ParamType::boolean:
      return "boolean";
    case ParamType::number:
      return "number";
    // Strings leave the switch and share the final return, which also gives the function a result
    // on every path.
    case ParamType::string:
      break;
  }
  return "string";
}

// Name and place must both match, so a path parameter and a query parameter may share a name. The
// pointer goes into params and is valid only while that vector is unchanged; null means not
// declared.
const Param* RouteDoc::param(std::string_view name, ParamIn in) const {
  for (const Param& p : params)
    if (p.name == name && p.in == in) return &p;
  return nullptr;
}

namespace doc {
namespace {

// A null fallback means there is none. With required false that gives an optional parameter
// without a default; a required one must keep it null, or the router refuses the route.
Param make(std::string name, ParamIn in, ParamType type, bool required, Json fallback,
           std::string description) {
  Param p;
  p.name = std::move(name);
  p.in = in;
  p.type = type;
  p.required = required;
  p.fallback = std::move(fallback);
  p.description = std::move(description);
  return p;
}

// The elements of an initializer_list are const, so each schema is copied into the list, not
// moved.
Json combined(const char* keyword, std::initializer_list<Json> schemas) {
  Json list = Json::array();
  for (const Json& s : schemas) list.push_back(s);
  return Json{{keyword, std::move(list)}};
}

Json typed(const char* type, std::string description) {
  Json s = {{"type", type}};
  // The key is left out when there is no text, so a bare type stays {"type": "integer"}.
  if (!description.empty()) s["description"] = std::move(description);
  return s;
}

}  // namespace

Param path_int(std::string name, std::string description) {
  return make(std::move(name), ParamIn::path, ParamType::integer, true, nullptr,
              std::move(description));
}
Param path_str(std::string name, std::string description) {
  return make(std::move(name), ParamIn::path, ParamType::string, true, nullptr,
              std::move(description));
}
Param query_str(std::string name, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::string, true, nullptr,
              std::move(description));
}
// With three arguments the second is the fallback, with two it is the description. The fallback is
// stored as a JSON string, which keeps it distinct from the null of query_opt_str.
Param query_str(std::string name, std::string fallback, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::string, false, std::move(fallback),
              std::move(description));
}
Param query_opt_str(std::string name, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::string, false, nullptr,
              std::move(description));
}
Param query_int(std::string name, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::integer, true, nullptr,
              std::move(description));
}
Param query_int(std::string name, std::int64_t fallback, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::integer, false, fallback,
              std::move(description));
}
Param query_bool(std::string name, bool fallback, std::string description) {
  return make(std::move(name), ParamIn::query, ParamType::boolean, false, fallback,
              std::move(description));
}

Json integer(std::string description) { return typed("integer", std::move(description)); }
Json string(std::string description) { return typed("string", std::move(description)); }
Json boolean(std::string description) { return typed("boolean", std::move(description)); }
Json number(std::string description) { return typed("number", std::move(description)); }
// Sets no "type", so the schema accepts every JSON value.
Json any(std::string description) {
  Json s = Json::object();
  if (!description.empty()) s["description"] = std::move(description);
  return s;
}

Json nullable(Json schema) {
  // A copy, because schema["type"] is overwritten below while the old type is still needed. A
  // schema with no "type", such as one from one_of, gives null here and takes the oneOf path.
  Json types = schema.contains("type") ? schema["type"] : Json();
  if (types.is_string()) {
    // {"type": "integer"} becomes {"type": ["integer", "null"]}; a description and other keys stay
    // in place.
    schema["type"] = Json::array({types, "null"});
    return schema;
  }
  return Json{{"oneOf", Json::array({std::move(schema), {{"type", "null"}}})}};
}

Json one_of(std::initializer_list<Json> schemas) { return combined("oneOf", schemas); }
Json any_of(std::initializer_list<Json> schemas) { return combined("anyOf", schemas); }

Json array(Json items, std::string description) {
  Json s = {{"type", "array"}, {"items", std::move(items)}};
  if (!description.empty()) s["description"] = std::move(description);
  return s;
}

// Replaces a description the schema already has.
Json with_description(Json schema, std::string description) {
  schema["description"] = std::move(description);
  return schema;
}

Json object(std::initializer_list<std::pair<const char*, Json>> properties,
            std::initializer_list<const char*> required) {
  Json s = {{"type", "object"}};
  Json props = Json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  // Empty "properties" and "required" are left out, so a caller that later appends to "required"
  // must have passed at least one name here.
  if (!props.empty()) s["properties"] = std::move(props);
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* name : required) names.push_back(name);
    s["required"] = std::move(names);
  }
  return s;
}

Json closed(Json object_schema) {
  object_schema["additionalProperties"] = false;
  return object_schema;
}

// The names are taken from the columns themselves, so the required list cannot fall out of step
// with the properties: columns a and b give "required": ["a", "b"].
Json row(std::initializer_list<std::pair<const char*, Json>> columns) {
  Json s = closed(object(columns));
  Json names = Json::array();
  for (const auto& column : columns) names.push_back(column.first);
  s["required"] = std::move(names);
  return s;
}

Json status_answer(std::initializer_list<std::pair<const char*, Json>> more,
                   std::initializer_list<const char*> required) {
  // Passing "status" as required makes object() create the array that the loop below and
  // message_answer append to.
  Json s = object({{"status", boolean("true: done; false: refused, with the reason in message")},
                   {"message", string()}},
                  {"status"});
  // A further field named like an existing one replaces its schema, which lets a caller describe
  // "message" more closely.
  for (const auto& [name, schema] : more) s["properties"][name] = schema;
  for (const char* name : required) s["required"].push_back(name);
  return s;
}

Json message_answer(std::initializer_list<std::pair<const char*, Json>> more,
                    std::initializer_list<const char*> required) {
  Json s = status_answer(more, required);
  // The list ends up as "status", then the caller's names, then "message"; the caller therefore
  // names only its further fields.
  s["required"].push_back("message");
  return s;
}

Body json_body(Json schema, Json example) {
  return Body{BodyKind::json, std::move(schema), std::move(example)};
}

Body multipart_body(Json fields_schema) {
  return Body{BodyKind::multipart, std::move(fields_schema), nullptr};
}

}  // namespace doc
}  // namespace pemrox::http
