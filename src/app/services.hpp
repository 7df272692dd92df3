#pragma once
// What the subsystems share, owned by the frame: built before the routes are mounted, each
// subsystem's routes given references to the parts they may use, kept until the event loop has
// stopped and the worker pool has been joined.
#include "download/routes.hpp"
#include "engine/pipeline.hpp"
#include "gmail/link.hpp"
#include "notify/notify.hpp"
#include "share/share.hpp"
#include "streams/streams.hpp"

namespace pemrox::app {

// The members are built in this order: each is given references to those above it only.
struct Services {
  notify::ConnectManager connect_manager;          // the core socket slot
  engine::Pipeline pipeline{connect_manager};      // the run requests and the runs they start
  download::Downloads downloads{connect_manager};  // the downloads' events and package folders
  gmail::LinkFlows gmail_link;                     // the Gmail link's sign-in flows
  share::Share share{pipeline};                    // the share service and the peer links
  streams::Metrics metrics;                        // the "/ws/metrics" sampler and its thread
};

}  // namespace pemrox::app
