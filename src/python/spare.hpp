#pragma once
// Spare interpreters: children started ahead of time, their bootstrap loaded and waiting for a
// job, so that a step does not wait for an interpreter to start. A spare is a Child like any
// other (its own process group, registered with the guard, the same descriptor plan); it takes
// exactly one job and is never used again. One thread keeps them: when one is taken it starts
// another, so the start costs no step its time. The replacement of a spare taken from a settled
// pool waits a few milliseconds, so that its start does not take a processor from the step that
// took the spare; a take meanwhile ends the wait.
//
// The pool holds PEMROX_SPARE_INTERPRETERS while steps come one at a time. When steps come
// faster than a spare is replaced (one takes a spare still starting, or the last one loaded
// while others are still starting), it holds one more, up to PEMROX_SPARE_MAX, and starts them
// in parallel (a few at a time); a minute after the last such step the extras are ended.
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
// A spare that ends while it waits (killed from outside) is reaped and replaced by the keeper.
void start_spares();

// Ends the spares and starts no more: the agent's orderly stop. take_child then starts every
// child on demand.
void stop_spares();

}  // namespace pemrox::python
