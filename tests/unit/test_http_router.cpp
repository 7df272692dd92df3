// The route table: one owner per prefix, no route added twice, literal segments before parameters.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/router.hpp"

namespace http = pemrox::http;

namespace {

// Small route tables are built through under(), whose result chains get, post, del and websocket,
// and are then read back with find(). A lookup takes a method and a raw path and gives a route
// pointer, null when nothing matches, with the captured parameters and a method_mismatch flag;
// WebSocket routes are found under the method name WS. No handler is run here: the two below only
// give registrations something to hold. Each test fills its own Router, so no table carries over.
http::Response ok(http::Request&) { return pemrox::Json::object(); }
boost::asio::awaitable<void> socket_handler(http::WebSocket&, http::Request&) { co_return; }

TEST(Router, RefusesATableThatTwoOwnersWouldFill) {
  struct Case {
    const char* what;
    // A plain function pointer will do because the lambdas in the table capture nothing; one with
    // a capture would not convert.
    void (*build)(http::Router&);
  };
  const Case cases[] = {
      {"prefix mounted twice",
       [](http::Router& r) {
         r.under("/workflow").get("/detail", ok);
         r.under("/workflow").get("/other", ok);
       }},
      {"same method and path",
       [](http::Router& r) { r.under("/log").get("/detail", ok).get("/detail/", ok); }},
      {"same shape with another parameter name",
       [](http::Router& r) { r.under("/n").del("/{id}", ok).del("/{notification_id}", ok); }},
      {"route into a longer prefix that another mounted",
       [](http::Router& r) {
         r.under("/workflow/notification").get("/all", ok);
         // The full path is /workflow/notification/unread, which falls in the longer prefix
         // claimed one line earlier.
         r.under("/workflow").get("/notification/unread", ok);
       }},
      {"longer prefix mounted over routes already added",
       [](http::Router& r) {
         r.under("/workflow").get("/notification/unread", ok);
         r.under("/workflow/notification");
       }},
      {"root route under another's prefix",
       [](http::Router& r) {
         r.under("/download").post("", ok);
         // The empty prefix plus /download spells POST /download, the path just registered by the
         // prefix that owns it.
         r.under("").post("/download", ok);
       }},
  };
  for (const Case& c : cases) {
    http::Router router;
    EXPECT_THROW(c.build(router), std::logic_error) << c.what;
  }
}

TEST(Router, AcceptsNestedPrefixesWithOneOwnerEach) {
  http::Router router;
  router.under("").get("/", ok);
  router.under("/workflow").get("", ok).get("/detail", ok).get("/{workflow_id}/x", ok);
  // /workflow/{workflow_id}/x would also fit /workflow/notification/x, yet this mount is accepted:
  // a parameter route does not count as entering the longer prefix.
  router.under("/workflow/notification").get("/all", ok).del("/{notification_id}", ok);
  router.under("/notification").get("", ok).del("", ok);
  router.under("/ws/core").websocket("", socket_handler);
  // The same path under another method, and a WebSocket route beside an HTTP one, are distinct.
  router.under("/log").get("/detail", ok).post("/detail", ok);
  EXPECT_NE(router.find("GET", "/").route, nullptr);
  EXPECT_EQ(router.find("GET", "/workflow/notification/all").route->pattern,
            "/workflow/notification/all");
  EXPECT_EQ(router.find("WS", "/ws/core").route->pattern, "/ws/core");
  EXPECT_EQ(router.find("GET", "/ws/core").route, nullptr);
}

TEST(Router, OpensOnlyTheRouteNamedAsAdded) {
  http::Router router;
  router.under("").get("/", ok);
  router.under("/ws/share").websocket("", socket_handler);
  router.under("/ws/core").websocket("", socket_handler);
  // allow() comes after the registration because a method and path that name no route throw, as
  // the last two checks show.
  router.allow("WS", "/ws/share", {.other_hosts = true});
  EXPECT_TRUE(router.find("WS", "/ws/share").route->access.other_hosts);
  EXPECT_FALSE(router.find("WS", "/ws/core").route->access.other_hosts);
  EXPECT_FALSE(router.find("GET", "/").route->access.other_hosts);
  // An encoded "/" keeps the path one component: it is not the open route.
  EXPECT_EQ(router.find("WS", "/ws%2Fshare").route, nullptr);
  EXPECT_THROW(router.allow("GET", "/ws/share", {.other_hosts = true}), std::logic_error);
  EXPECT_THROW(router.allow("GET", "/missing", {.cross_site_read = true}), std::logic_error);
}

TEST(Router, DecodesEachComponentAfterSplitting) {
  http::Router router;
  router.under("/a").get("/{x}/fixed", ok);
  // Splitting comes first: /a/p%2Fx%231/fixed gives a, p%2Fx%231 and fixed, and only then does the
  // middle one become p/x#1. In the last row the literal is compared after decoding, since %66 is
  // f.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/p%2Fx%231/fixed", "p/x#1"},  // an encoded "/" stays inside its component
      {"/a/%EC%95%88/fixed", "\xec\x95\x88"},
      {"/a/100%/fixed", "100%"},  // a '%' without two hex digits stays as it is
      {"/a/one/%66ixed", "one"},
  };
  for (const auto& [path, x] : cases) {
    auto m = router.find("GET", path);
    ASSERT_NE(m.route, nullptr) << path;
    ASSERT_EQ(m.params.size(), 1u);
    EXPECT_EQ(m.params[0].second, x) << path;
  }
  EXPECT_EQ(router.find("GET", "/a/p/x/fixed").route, nullptr);
}

TEST(Router, MatchesLiteralsFirstAndCopiesParametersOfTheWinner) {
  http::Router router;
  // The parameter route is added before the literal one, so the literal cannot win by order of
  // registration.
  router.under("/a").get("/{x}/{y}", ok).get("/{x}/fixed", ok).post("/only-post", ok);
  auto m = router.find("GET", "/a/one/fixed");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/a/{x}/fixed");
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"x", "one"}));

  // Empty components are dropped, so this path is a, one, two.
  m = router.find("GET", "//a/one/two/");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/a/{x}/{y}");
  EXPECT_EQ(m.params.size(), 2u);

  // Only the POST route fits two components, hence no route but a mismatch; four components below
  // fit no pattern under any method.
  m = router.find("GET", "/a/only-post");
  EXPECT_EQ(m.route, nullptr);
  EXPECT_TRUE(m.method_mismatch);
  m = router.find("GET", "/a/b/c/d");
  EXPECT_EQ(m.route, nullptr);
  EXPECT_FALSE(m.method_mismatch);
}

}  // namespace
