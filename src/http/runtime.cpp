#include "http/runtime.hpp"

#include <boost/asio/post.hpp>

namespace pemrox::http {

asio::io_context& event_loop() {
  static asio::io_context loop{1};
  return loop;
}

asio::thread_pool& worker_pool() {
  // Runs hold a pool thread while their step's child runs, so the pool is sized for many at once.
  static asio::thread_pool pool{40};
  return pool;
}

void post_to_loop(std::function<void()> fn) { asio::post(event_loop(), std::move(fn)); }

}  // namespace pemrox::http
