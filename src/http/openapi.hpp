#pragma once
// The API document (OpenAPI 3.1) written from a route table's declarations, once, at start.
#include <string>

#include "http/router.hpp"

namespace pemrox::http {

struct ApiInfo {
  std::string title;
  std::string version;
  std::string description;  // the document's introduction; the WebSocket routes follow it
  std::string server_url;   // where the document's reader calls the API
  std::string license;      // the licence's name
};

// The document as compact JSON. HTTP routes become its paths; WebSocket routes, which the format
// cannot describe, a section of info.description each. A route without a declaration is a
// std::logic_error naming it, so that a table cannot be served with a route left out.
std::string openapi_document(const Router& router, const ApiInfo& info);

}  // namespace pemrox::http
