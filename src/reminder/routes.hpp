#pragma once
// The reminder rules and the reminder history, mounted under /setting/reminder.
#include "http/router.hpp"

namespace pemrox::reminder {

void add_routes(http::Routes routes);

}  // namespace pemrox::reminder
