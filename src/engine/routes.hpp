#pragma once
// The workflow engine's routes, mounted under /workflow.
#include "http/router.hpp"

namespace pemrox::engine {

class Pipeline;

// Adds every route of the engine; the run and approval routes start runs on `pipeline`.
void add_routes(http::Routes routes, Pipeline& pipeline);

// One group of routes each, defined next to its handlers; add_routes calls them all.
void add_requirements_routes(http::Routes& routes);                  // /requirements
void add_run_routes(http::Routes& routes, Pipeline& pipeline);       // /action
void add_approval_routes(http::Routes& routes, Pipeline& pipeline);  // /approval/...
void add_stop_routes(http::Routes& routes, Pipeline& pipeline);      // /stop
void add_catalogue_routes(http::Routes& routes);                     // "", /detail, /delete

// Handlers that peers reach through the share protocol as well, with the same answers.
http::Response get_workflow(http::Request& req);         // GET /workflow
http::Response get_workflow_detail(http::Request& req);  // GET /workflow/detail
// GET /workflow/action: the run starts on `pipeline` from req.background after the answer has
// gone out.
http::Response run_workflow(http::Request& req, Pipeline& pipeline);
Json run_answer();  // the JSON Schema of its answer, a peer's as well

}  // namespace pemrox::engine
