#pragma once
// The process layer as the Python child and its callers name it.
#include "platform/process.hpp"

namespace pemrox::python {

using platform::Completed;
using platform::Process;
using platform::run_with_limit;
using platform::SpawnOptions;
using platform::SteadyClock;

}  // namespace pemrox::python
