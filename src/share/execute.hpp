#pragma once
// Cross-peer execution. The lender claims one of its own free workers, asks a linked peer to
// run one of the peer's workflows under it, then frees the worker, charges it the run's
// duration and forwards the peer's log record to the central server. The executor runs the
// workflow from its own catalogue (every script in a fresh child under the console's time-limit
// rule) and records it in its own execution log under the lender's worker and session.
#include <boost/asio/awaitable.hpp>

#include "core/pyjson.hpp"
#include "http/router.hpp"
#include "share/share.hpp"

namespace pemrox::share {

// The executor (POST /share/receive-execute, and the request path of the same name): its
// answer. HttpError 400 for a body without `workflow_id` or `worker_info`, or with an unusable
// `worker_info`; HttpError 500 with the error text for an unexpected error. On the event loop.
boost::asio::awaitable<Json> receive_and_execute_workflow(const Json& body);

// GET /workers, POST /execute, POST /receive-execute and POST /peer/{peer_name}/workflow/action
// (under /share), lending through and asking the peers of `share`.
void add_execute_routes(http::Routes routes, Share& share);

}  // namespace pemrox::share
