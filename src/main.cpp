// pemrox-agent: the local automation agent.
#include "app/frame.hpp"

int main(int argc, char** argv) { return pemrox::app::run_agent(argc, argv); }
