#pragma once
// The schedule routes: the list of active schedules (/schedule) and one workflow's schedule
// (/workflow/schedule). Saving a schedule re-registers or removes its job at once.
#include "core/pyjson.hpp"
#include "http/router.hpp"

namespace pemrox::schedule {

void add_schedule_routes(http::Routes routes);           // mounted under /schedule
void add_workflow_schedule_routes(http::Routes routes);  // mounted under /workflow/schedule

// The Korean description of a schedule row ("매일 9시 5분", ...).
std::string readable_frequency(const Json& row);

}  // namespace pemrox::schedule
