// The central server client against a stand-in HTTP server on loopback: what each call sends,
// where it goes in each mode, its time limit and the refusal of unsafe header values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "central/client.hpp"
#include "config/settings.hpp"
#include "platform/environment.hpp"

namespace {

using pemrox::Json;
namespace central = pemrox::central;
namespace config = pemrox::config;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// One request as the stand-in received it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Lowers both names before comparing, since HTTP header names are case-insensitive. The first
  // match in arrival order wins, and nullopt means the header was absent, which is not the same as
  // a header sent with an empty value.
  std::optional<std::string> header(std::string name) const {
    auto lower = [](std::string s) {
      // The unsigned char parameter keeps std::tolower defined for bytes above 0x7F, which a plain
      // char may hold as negative numbers.
      std::transform(s.begin(), s.end(), s.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
};

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 with a scripted answer. Independent of
// the agent's own HTTP layer, so that the client is checked against a separate parser.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The acceptor
  // already listens once constructed, so a client that connects before the thread reaches accept
  // waits in the backlog instead of being refused.
  StandIn() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor body, not in the initializer list: the mutex, the condition
    // variable and the scripted answer are declared after thread_ and must exist before the loop
    // touches them.
    thread_ = std::thread([this] { accept_loop(); });
  }

  // The thread can be asleep in two places, and each needs its own wake-up: the notify ends a
  // delayed answer in serve(), the connection ends a blocking accept. The flag has to be set
  // before both, or the thread would go back to sleep.
  ~StandIn() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A connection of its own wakes the accept, which then sees the stop.
    boost::system::error_code ec;
    tcp::socket waker(io_);
    // The error_code form is used because an exception leaving a destructor would end the process.
    waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    // Has to finish before the members go away, because the thread uses them, and destroying a
    // joinable std::thread calls std::terminate.
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the whole script, including the delay, for every request served until the next call;
  // it is not used up by one request. Call it before the client call it is meant for.
  void reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }

  // Returns a copy taken under the lock, so a test can read it while the thread still runs.
  // serve() records a request before answering it, so once the client has its reply the request is
  // in this list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // The stop flag is checked right after accept and before the error code, so the destructor's own
  // connection is dropped unserved and a failed accept during shutdown still ends the loop.
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // A new socket for each pass; its destructor closes the connection at the end of the pass,
      // which keeps the promise of "Connection: close" in the answer.
      tcp::socket c(io_);
      acceptor_.accept(c, ec);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ec) continue;
      serve(c);
    }
  }

  // Appends whatever has arrived, at most 8192 bytes. End of stream is reported as an error by
  // read_some, so a closed peer and a failure both give false and leave buf unchanged.
  static bool read_more(tcp::socket& c, std::string& buf) {
    char chunk[8192];
    boost::system::error_code ec;
    const std::size_t n = c.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) return false;
    buf.append(chunk, n);
    return true;
  }

  // asio::write repeats until all bytes are out or an error occurs. The error is dropped because
  // the client may already have hung up.
  static void send_all(tcp::socket& c, const std::string& data) {
    boost::system::error_code ec;
    asio::write(c, asio::buffer(data), ec);
  }

  // Reads the head up to the blank line, splits it, reads the body by its length, records the
  // request and only then waits and answers. A request whose client gives up during the delay is
  // therefore still recorded.
  void serve(tcp::socket& c) {
    std::string buf;
    std::size_t head_end;
    // One read may stop anywhere, even inside the terminator, so the whole buffer is searched
    // again each time. A peer that closes before its head is complete leaves no record.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(c, buf)) return;
    Seen req;
    std::size_t line_end = buf.find("\r\n");
    std::string line = buf.substr(0, line_end);
    // For "POST /worker/local/event HTTP/1.1" sp1 is 4 and sp2 is 24, so the target is the 19
    // characters from index 5.
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    std::size_t content_length = 0;
    // head_end is the index of the line break that closes the last header, so the search for that
    // header's end finds exactly head_end and pos then moves past it, ending the loop. With no
    // headers at all, pos starts beyond head_end and the loop is skipped.
    while (pos < head_end) {
      std::size_t e = buf.find("\r\n", pos);
      std::string h = buf.substr(pos, e - pos);
      // Only the first colon splits, so a value with a colon of its own, such as a host with a
      // port, stays whole.
      std::size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    // Without this header the length stays 0, so a GET is recorded at once with an empty body
    // instead of waiting for bytes that never come.
    if (auto v = req.header("Content-Length")) content_length = std::stoul(*v);
    // A client that sends this header may hold its body back until it gets the interim answer, and
    // the body loop below would wait for it.
    if (auto v = req.header("Expect"); v && *v == "100-continue")
      send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
    // The reads for the head may have brought part of the body along; these bytes count towards
    // Content-Length. If the peer closes early, the shorter body is recorded as it is.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < content_length)
      if (!read_more(c, body)) break;
    req.body = body;

    int status;
    std::string answer;
    {
      // A unique_lock, because wait_for must release the mutex while it sleeps; otherwise seen(),
      // reply() and the destructor would block for the whole delay. Status and body are copied
      // before the wait, so a later reply() does not alter this answer.
      std::unique_lock lock(mutex_);
      seen_.push_back(req);
      status = status_;
      answer = body_;
      // A delayed answer is cut short when the stand-in is torn down.
      if (delay_ > 0ms && wake_.wait_for(lock, delay_, [this] { return stopping_; })) return;
    }
    send_all(c, "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(answer.size()) + "\r\n\r\n" + answer);
  }

  // Declared before the acceptor, which refers to it, so that it is built first and destroyed
  // last.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // This flag, the scripted answer and seen_ are shared between the test's thread and the server
  // thread, and are read and written under mutex_.
  bool stopping_ = false;
  int status_ = 200;
  std::string body_ = R"({"status": true})";
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
};

// The production address uses the reserved .invalid domain, which never resolves, so a call that
// wrongly took it in dev mode fails instead of reaching a real host.
config::Settings dev_settings(std::string dev_central_url) {
  config::Settings s;
  s.dev = true;
  s.dev_central_url = std::move(dev_central_url);
  s.central_url = "https://central.invalid";
  return s;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty request list and the
// default 200 answer. The settings are shared by the process, hence the reset in TearDown, which
// runs while the server still exists.
class CentralClient : public ::testing::Test {
 protected:
  void SetUp() override { config::set_settings(dev_settings(server.base())); }
  void TearDown() override { config::set_settings(config::Settings{}); }

  StandIn server;
};

// A finished log row, members in table order; the output holds Korean text.
Json sample_row() {
  // The output member is a string that itself contains JSON text, not a nested object, so its
  // quotes must appear escaped in the posted body. Member order matters too, because the body is
  // compared as text.
  return Json{{"log_id", 7},
              {"worker_id", "w-1"},
              {"status", "error"},
              {"output", R"({"type": "message", "message": "로컬 서버가 중단되었습니다.")"
                         "}"},
              {"saved", 0}};
}

TEST_F(CentralClient, RunEventPostsTheRowWithTheLoginMembersAsHeaders) {
  Json login{{"Authorization", "Bearer abc"}, {"X-Client", "console 2"}};
  central::Reply r = central::post_run_event(login, sample_row());
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.json());
  EXPECT_EQ(r.json()->at("status"), true);

  auto seen = server.seen();
  // Fatal on purpose: indexing seen[0] on an empty list would be undefined.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/worker/local/event");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].header("X-Client"), "console 2");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body as Python's clients write JSON: ", " and ": " separators, non-ASCII escaped.
  EXPECT_EQ(seen[0].body,
            R"({"log_id": 7, "worker_id": "w-1", "status": "error", "output": "{\"type\": )"
            R"(\"message\", \"message\": \"\ub85c\uceec \uc11c\ubc84\uac00 \uc911\ub2e8\ub418)"
            R"(\uc5c8\uc2b5\ub2c8\ub2e4.\"}", "saved": 0})");
  // The text comparison fixes the exact form; parsing it back shows that the escapes still decode
  // to the same row.
  EXPECT_EQ(Json::parse(seen[0].body), sample_row());
}

// An HTTP error status is an ordinary result, not an exception, and a body that is not JSON is
// kept as text while json() comes back empty.
TEST_F(CentralClient, RunEventAnswerIsReturnedWhateverItsStatus) {
  server.reply(500, "not json at all");
  central::Reply r = central::post_run_event(Json{{"Authorization", "Bearer abc"}}, sample_row());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "not json at all");
  EXPECT_FALSE(r.json());
}

TEST_F(CentralClient, AuthorizeSendsTheBearerTokenAndEveryWorker) {
  // One worker is locked and one is not, and both must be sent. The refusal arrives with HTTP
  // status 200, so the caller has to look into the JSON to notice it.
  Json workers = Json::array({Json{{"worker_id", "w-1"}, {"type", "local"}, {"is_locked", 0}},
                              Json{{"worker_id", "w-2"}, {"type", "local"}, {"is_locked", 1}}});
  server.reply(200, R"({"status": false, "message": "NEED_LOGIN"})");
  central::Reply r = central::authorize_workers("abc", workers);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()->at("message"), "NEED_LOGIN");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/worker/local/authorize");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"workers": [{"worker_id": "w-1", "type": "local", "is_locked": 0}, )"
                          R"({"worker_id": "w-2", "type": "local", "is_locked": 1}]})");
}

TEST_F(CentralClient, RefreshIsAGetWithTheBearerToken) {
  server.reply(200, R"({"status": true, "workers": []})");
  central::Reply r = central::refresh_workers("abc");
  EXPECT_EQ(r.status, 200);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/auth/user/worker");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(CentralClient, ARunEventPastItsTimeLimitIsATimedOutTransportError) {
  server.reply(200, R"({"status": true})", 9s);
  const auto start = std::chrono::steady_clock::now();
  try {
    central::post_run_event(Json{{"Authorization", "Bearer abc"}}, sample_row());
    FAIL() << "a reply that comes after the time limit must not be waited for";
  } catch (const central::TransportError& e) {
    EXPECT_TRUE(e.timed_out) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound catches an error raised too early, the upper one a limit that is not applied;
  // the upper margin is wider to allow for a busy machine.
  EXPECT_GE(waited, central::kRunEventTimeout - 500ms);
  EXPECT_LE(waited, central::kRunEventTimeout + 2500ms);
}

TEST(CentralTransport, NoListenerIsATransportErrorThatDidNotTimeOut) {
  std::string base;
  {
    asio::io_context io;
    // Bound but never listening: this only obtains a port number that was free a moment ago. A
    // connection there is refused at once, which is why timed_out must be false.
    tcp::socket bound(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    base = "http://127.0.0.1:" + std::to_string(bound.local_endpoint().port());
  }  // nothing listens there now

  config::set_settings(dev_settings(base));
  try {
    central::refresh_workers("abc");
    FAIL() << "no answer must be an error";
  } catch (const central::TransportError& e) {
    EXPECT_FALSE(e.timed_out) << e.what();
  }
  config::set_settings(config::Settings{});
}

// The name is also the suffix of the generated test name, so it must be unique in the list and use
// only letters, digits and underscores.
struct UnsafeLogin {
  const char* name;
  Json login;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failure would print the parameter in a generic form.
void PrintTo(const UnsafeLogin& p, std::ostream* os) { *os << p.name; }

// CentralClient already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnsafeLoginHeaders : public CentralClient,
                           public ::testing::WithParamInterface<UnsafeLogin> {};

// The exception alone is not enough: the empty request list shows that the check comes before the
// sending.
TEST_P(UnsafeLoginHeaders, AreRefusedBeforeAnythingIsSent) {
  EXPECT_THROW(central::post_run_event(GetParam().login, sample_row()), std::invalid_argument);
  EXPECT_TRUE(server.seen().empty());
}

// A line break would end the header and turn the rest into a header of its own, so CR LF, a lone
// LF and a lone CR are each tried. The last two cases cover logins of the wrong JSON type.
INSTANTIATE_TEST_SUITE_P(
    Central, UnsafeLoginHeaders,
    ::testing::Values(
        UnsafeLogin{"crlf_in_value", Json{{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
        UnsafeLogin{"lf_in_value", Json{{"Authorization", "Bearer a\nX-Injected: 1"}}},
        UnsafeLogin{"cr_in_value", Json{{"Authorization", "Bearer a\rb"}}},
        UnsafeLogin{"crlf_in_name", Json{{"X-A\r\nX-Injected", "1"}}},
        UnsafeLogin{"empty_name", Json{{"", "value"}}},
        UnsafeLogin{"value_not_text", Json{{"Authorization", 5}}},
        UnsafeLogin{"login_not_an_object", Json::array({"Bearer abc"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The token becomes part of a header value, so it falls under the same rule as the login members.
// The final check covers both calls.
TEST_F(CentralClient, ATokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
  EXPECT_THROW(central::authorize_workers("abc\r\nX-Injected: 1", Json::array()),
               std::invalid_argument);
  EXPECT_THROW(central::refresh_workers("abc\nX-Injected: 1"), std::invalid_argument);
  EXPECT_TRUE(server.seen().empty());
}

// The three fields after the name are the settings to apply; the last three are the addresses
// expected from them.
struct Addresses {
  const char* name;
  bool dev;
  const char* dev_central_url;
  const char* central_url;
  const char* run_event;
  const char* authorize;
  const char* refresh;
};

void PrintTo(const Addresses& p, std::ostream* os) { *os << p.name; }

class CentralAddresses : public ::testing::TestWithParam<Addresses> {
 protected:
  void TearDown() override { config::set_settings(config::Settings{}); }
};

TEST_P(CentralAddresses, FollowTheMode) {
  const Addresses& a = GetParam();
  config::Settings s;
  s.dev = a.dev;
  s.dev_central_url = a.dev_central_url;
  s.central_url = a.central_url;
  config::set_settings(s);
  EXPECT_EQ(central::run_event_url(), a.run_event);
  EXPECT_EQ(central::authorize_url(), a.authorize);
  EXPECT_EQ(central::refresh_workers_url(), a.refresh);
}

// The built-in dev addresses differ on purpose of the check: the run event names loopback by
// number, the other two by host name. A given dev base replaces all three, and outside dev mode it
// has no effect.
INSTANTIATE_TEST_SUITE_P(
    Central, CentralAddresses,
    ::testing::Values(Addresses{"dev_built_in", true, "", "https://api.example.test",
                                "http://127.0.0.1:8000/worker/local/event",
                                "http://localhost:8000/worker/local/authorize",
                                "http://localhost:8000/auth/user/worker"},
                      Addresses{"dev_with_stand_in", true, "http://127.0.0.1:9999",
                                "https://api.example.test",
                                "http://127.0.0.1:9999/worker/local/event",
                                "http://127.0.0.1:9999/worker/local/authorize",
                                "http://127.0.0.1:9999/auth/user/worker"},
                      Addresses{"production", false, "", "https://api.example.test",
                                "https://api.example.test/worker/local/event",
                                "https://api.example.test/worker/local/authorize",
                                "https://api.example.test/auth/user/worker"},
                      Addresses{"production_ignores_dev_base", false, "http://127.0.0.1:9999",
                                "https://api.example.test",
                                "https://api.example.test/worker/local/event",
                                "https://api.example.test/worker/local/authorize",
                                "https://api.example.test/auth/user/worker"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CentralSettings, ProductionBaseComesFromTheEnvironmentWithoutTrailingSlash) {
  pemrox::platform::set_environment("PEMROX_CENTRAL_URL", "https://api.example.test/");
  char prog[] = "pemrox-agent";
  // Laid out like main's arguments: one program name and a closing null pointer. The name is a
  // writable array because argv holds non-const pointers.
  char* argv[] = {prog, nullptr};
  config::set_settings(config::load_settings(1, argv));
  // Removed as soon as the settings are loaded, so that later tests in this process do not pick it
  // up; the loaded settings keep the value.
  pemrox::platform::unset_environment("PEMROX_CENTRAL_URL");
  EXPECT_EQ(central::run_event_url(), "https://api.example.test/worker/local/event");
  config::set_settings(config::Settings{});
}

}  // namespace
