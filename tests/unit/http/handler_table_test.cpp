// The server's handler table: lookup by exact path and method.

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace tarvo::http {
namespace {

TEST(HandlerTable, LookupIsExactByPathAndMethod) {
  HandlerTable routes;
  // Never called here: the test asks whether find() returns a handler, not what it answers.
  auto handler = [](Request) -> asio::awaitable<Response> { co_return Response{}; };
  routes.add(Method::get, "/a", handler);
  // POST is added before GET, yet "GET,POST" is expected below, so the allow text does not follow
  // the order of adding.
  routes.add(Method::post, "/b", handler);
  routes.add(Method::get, "/b", handler);
  struct Case {
    const char* method;
    const char* path;
    bool found;
    bool path_known;
    const char* allow;
  };
  // A known path with an unregistered method still reports the methods it has. HEAD is not served
  // by the GET handler, and "get" is not GET.
  const Case cases[] = {
      {"GET", "/a", true, true, "GET"},       {"POST", "/a", false, true, "GET"},
      {"HEAD", "/a", false, true, "GET"},     {"GET", "/b", true, true, "GET,POST"},
      {"POST", "/b", true, true, "GET,POST"}, {"GET", "/a/", false, false, ""},
      {"GET", "/", false, false, ""},         {"get", "/a", false, true, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto found = routes.find(c.method, c.path);
    EXPECT_EQ(found.handler != nullptr, c.found);
    EXPECT_EQ(found.path_known, c.path_known);
    EXPECT_EQ(found.allow, c.allow);
  }
}

}  // namespace
}  // namespace tarvo::http
