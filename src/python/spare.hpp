#pragma once
// Spare interpreters: children started ahead of time (PEMROX_SPARE_INTERPRETERS of them), their
// bootstrap loaded and waiting for a job, so that a step does not wait for an interpreter to
// start. A spare is a Child like any other (its own process group, registered with the guard, the
// same descriptor plan); it takes exactly one job and is never used again. A new one is started
// on a thread of its own as soon as one is taken, so the start costs no step its time.
//
// A spare is handed out only while it fits: still alive, started with the interpreter the setting
// names now, in the working directory and with the environment a child started now would get.
// Otherwise it is ended and the step gets a child started on demand.
#include "python/child.hpp"

namespace pemrox::python {

// A child for one job: a spare that fits, else one started now. Throws std::system_error when
// the interpreter cannot be started.
Child take_child();

// Starts the spares the setting asks for (the agent's start; a first take_child does the same).
void start_spares();

// Reaps spares that ended while they waited (killed from outside) and has them replaced; cheap,
// for when a child of the agent ended.
void reap_spares();

// Ends the spares and starts no more: the agent's orderly stop. take_child then starts every
// child on demand.
void stop_spares();

}  // namespace pemrox::python
