#pragma once
// Declaration pieces shared by the share routes of routes.cpp, execute.cpp and storage.cpp.
#include "http/route_doc.hpp"

namespace pemrox::share {

http::Param peer_name_param();       // {peer_name}: a link's key
Json peer_answer(const char* what);  // a peer's answer passed on unchanged

}  // namespace pemrox::share
