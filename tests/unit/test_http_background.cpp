// Background job lists run after the answer, in order, also when a job appends another one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"

namespace http = pemrox::http;
using pemrox::Json;

namespace {

// Sends one blocking request and returns the raw answer, headers included. A failed connection
// gives an empty string, which the caller's search for "200 OK" then reports.
std::string get(unsigned short port, const std::string& path) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  // The loop below reads until the server closes, so the request must ask for "Connection: close";
  // a connection kept alive would leave it waiting.
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(req), ec);
  std::string answer;
  char buf[4096];
  for (std::size_t n; (n = socket.read_some(asio::buffer(buf), ec)) > 0 && !ec;)
    answer.append(buf, n);
  return answer;
}

TEST(BackgroundJobs, RunInOrderAfterTheAnswerWithCapturedValuesIntact) {
  std::promise<std::vector<std::string>> done;
  // The handler has returned by the time the jobs run, so they share ownership of the list instead
  // of referring to a local of the handler.
  auto order = std::make_shared<std::vector<std::string>>();
  http::Router router;
  router.under("").get("/start", [&](http::Request& req) -> http::Response {
    const std::string text(200, 'x');  // larger than any small-string buffer
    const Json payload{{"key", text}, {"list", Json::array({1, 2, 3})}};
    // This copy still reaches the request's job list: what the first job adds through it must run
    // too.
    http::BackgroundJobs jobs = req.background;
    jobs.add_blocking([order, text, payload, jobs, &done]() mutable {
      order->push_back("blocking:" + std::to_string(text.size()) + ":" +
                       std::to_string(payload["list"].size()));
      jobs.add_async([order, text, &done]() -> boost::asio::awaitable<void> {
        order->push_back("appended:" + std::to_string(text.size()));
        done.set_value(*order);
        co_return;
      });
    });
    // The job was added earlier but must not have started yet, so this entry comes first in the
    // list.
    order->push_back("answered");
    return Json{{"status", true}};
  });

  http::ServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free one, which is why the real port has to be asked for below.
  options.port = 0;
  http::Server server(router, options);
  auto& loop = http::event_loop();
  // The loop is shared by the whole process. If an earlier run stopped it, run() would return at
  // once without this restart.
  loop.restart();
  boost::asio::co_spawn(loop, server.serve(), boost::asio::detached);
  std::thread runner([&] { loop.run(); });
  unsigned short port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::promise<unsigned short> p;
    // The port is read on the loop's own thread, where the server runs. Waiting for the future
    // keeps the captured promise alive until it is set. A port of 0 means not bound yet, and 200
    // tries with 5 ms pauses allow about a second.
    boost::asio::post(loop, [&] { p.set_value(server.bound_port()); });
    port = p.get_future().get();
    if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(port, 0);

  const std::string answer = get(port, "/start");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The sizes show that the captures survived: 200 characters of text and 3 list elements in the
  // first job, and the same text copied again into the second.
  EXPECT_EQ(result.get(), (std::vector<std::string>{"answered", "blocking:200:3", "appended:200"}));

  // The stop runs before the loop ends: left queued, it would run in the next test that runs the
  // loop, on this test's server long gone.
  std::promise<void> stopped;
  boost::asio::post(loop, [&] {
    server.stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  loop.stop();
  runner.join();
}

}  // namespace
