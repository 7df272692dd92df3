#pragma once
// A small HTTP listener on 127.0.0.1 at a port the system picks, for the one redirect a browser
// brings back to a sign-in started by the agent. It serves on the caller's thread until its handler
// says it is done or a deadline passes, then closes; nothing listens after serve() returns.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pemrox::http {

class LoopbackListener {
 public:
  struct Incoming {
    std::string method;
    std::string path;                                         // percent-decoded
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
  };
  struct Answer {
    int status = 200;
    std::string text;   // a plain page
    bool done = false;  // stop serving after this answer
  };
  using Handler = std::function<Answer(const Incoming&)>;

  // Binds 127.0.0.1:0 and listens; throws std::runtime_error when it cannot.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const;

  // Serves until a handler's answer is `done` (true) or the deadline passes (false), then closes.
  // Each connection gets one request with small size and time bounds and is closed after the
  // answer; a request that breaks them is dropped without reaching the handler.
  bool serve(std::chrono::steady_clock::time_point deadline, const Handler& handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pemrox::http
