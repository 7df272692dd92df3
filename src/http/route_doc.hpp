#pragma once
// What a route declares beside its handler: a summary and a description, its path and query
// parameters, its body and its answers. The router keeps it with the handler; the request hands
// a handler only the parameters its route declares (anything else is a std::logic_error), and the
// API document is written from these declarations alone.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/pyjson.hpp"

namespace pemrox::http {

enum class ParamIn { path, query };
enum class ParamType { integer, string, boolean, number };
const char* type_name(ParamType type);  // as the document names it: "integer", ...

// Every member has an initializer, so a declaration names only what it needs.
struct Param {
  std::string name{};
  ParamIn in = ParamIn::query;
  ParamType type = ParamType::string;
  bool required = false;
  Json fallback{};  // the value an absent optional parameter takes; null: none
  std::string description{};
  Json example{};  // a value a valid call may send; null: the fallback, else a value of the type

  Param example_value(Json value) &&;
};

enum class BodyKind { none, json, multipart };

struct Body {
  BodyKind kind = BodyKind::none;
  Json schema{};  // JSON Schema of the JSON body, or of the form's fields
  Json example{};
};

// One answer besides the usual 200, the 422 of the parameters and the 500 of a failed handler.
struct Answer {
  int status = 0;
  std::string description{};  // when it is answered, with its `detail` texts
};

struct RouteDoc {
  std::string summary{};      // one line
  std::string description{};  // what it does, for whom; on a WebSocket route its messages too
  std::vector<Param> params{};
  Body body{};
  Json answer{};  // JSON Schema of the 200 answer
  std::string answer_type = "application/json";
  std::vector<Answer> answers{};

  bool declared() const { return !summary.empty(); }
  const Param* param(std::string_view name, ParamIn in) const;
};

// Short forms for the declarations beside each registration.
namespace doc {

Param path_int(std::string name, std::string description);
Param path_str(std::string name, std::string description);
Param query_str(std::string name, std::string description);  // required
Param query_str(std::string name, std::string fallback, std::string description);
Param query_opt_str(std::string name, std::string description);  // optional, no fallback
Param query_int(std::string name, std::string description);      // required
Param query_int(std::string name, std::int64_t fallback, std::string description);
Param query_bool(std::string name, bool fallback, std::string description);

// JSON Schema pieces.
Json integer(std::string description = "");
Json string(std::string description = "");
Json boolean(std::string description = "");
Json number(std::string description = "");
Json any(std::string description = "");
Json nullable(Json schema);
Json one_of(std::initializer_list<Json> schemas);  // exactly one of them
Json any_of(std::initializer_list<Json> schemas);  // at least one: forms that may overlap
Json array(Json items, std::string description = "");
Json with_description(Json schema, std::string description);
// An object with these properties; `required` names the ones always present.
Json object(std::initializer_list<std::pair<const char*, Json>> properties,
            std::initializer_list<const char*> required = {});
// An object with no properties besides its declared ones.
Json closed(Json object_schema);
// A row of fixed columns: a closed object whose columns are all present (null where the column
// is empty: declare those nullable).
Json row(std::initializer_list<std::pair<const char*, Json>> columns);
// The usual answer: a boolean `status`, a `message` text always present (message_answer) or
// present on some outcomes (status_answer), and the given further fields.
Json message_answer(std::initializer_list<std::pair<const char*, Json>> more = {},
                    std::initializer_list<const char*> required = {});
Json status_answer(std::initializer_list<std::pair<const char*, Json>> more = {},
                   std::initializer_list<const char*> required = {});

Body json_body(Json schema, Json example);
Body multipart_body(Json fields_schema);

}  // namespace doc
}  // namespace pemrox::http
