#include "platform/mdns.hpp"

#include <stdexcept>

// LAN discovery is not built for Windows yet: sharing answers that it cannot start, and finding
// peers finds none.
namespace pemrox::platform::mdns {

std::unique_ptr<Responder> open_responder() {
  throw std::runtime_error("LAN discovery is not available in the Windows build yet");
}

}  // namespace pemrox::platform::mdns
