#pragma once
// Declaration pieces shared by the share routes of routes.cpp, execute.cpp and storage.cpp.
#include "http/route_doc.hpp"

namespace pemrox::share {

http::Param peer_name_param();  // {peer_name}: a link's key
// A peer's answer passed on unchanged: `answer`, or the link's own refusal (the time-out
// object, a path the peer does not serve, an operation that failed there).
Json peer_answer(const char* what, Json answer);
Json refusal();  // {status: false, message}: a served request that failed
Json log_row();  // the execution log's row, as an execution answers it

}  // namespace pemrox::share
