#pragma once
// What the subsystems share, owned by the frame: built before the routes are mounted, each
// subsystem's routes given references to the parts they may use, kept until the event loop has
// stopped and the worker pool has been joined.
#include "download/routes.hpp"
#include "gmail/link.hpp"
#include "share/share.hpp"

namespace pemrox::app {

struct Services {
  download::Downloads downloads;  // the package folders held by downloads under way
  gmail::LinkFlows gmail_link;    // the Gmail link's sign-in flows
  share::Share share;             // the share service and the peer links
};

}  // namespace pemrox::app
