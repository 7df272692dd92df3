#pragma once
// What the subsystems share, owned by the frame: built before the routes are mounted, each
// subsystem's routes given references to the parts they may use, kept until the event loop has
// stopped and the worker pool has been joined.
#include "download/routes.hpp"
#include "engine/pipeline.hpp"
#include "gmail/link.hpp"
#include "share/share.hpp"

namespace pemrox::app {

// The members are built in this order: each is given references to those above it only.
struct Services {
  engine::Pipeline pipeline;      // the run requests and the runs started from them
  download::Downloads downloads;  // the package folders held by downloads under way
  gmail::LinkFlows gmail_link;    // the Gmail link's sign-in flows
  share::Share share{pipeline};   // the share service and the peer links
};

}  // namespace pemrox::app
