#pragma once
// The process frame: initialisation, the start-up and shutdown sequence around serving, and the
// main entry of the agent.

namespace pemrox::app {

// Runs the agent in the working directory; answers the process exit status.
int run_agent(int argc, char** argv);

}  // namespace pemrox::app
