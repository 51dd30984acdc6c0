// The route table's lookup and the handlers that need nothing but the state.

#include "gateway/route_table.hpp"

#include <gtest/gtest.h>

namespace tarvo::proxy {
namespace {

TEST(Routes, LookupIsExactByPathAndMethod) {
  Routes routes;
  auto handler = [](Request) -> asio::awaitable<Response> { co_return Response{}; };
  routes.add(Method::get, "/a", handler);
  routes.add(Method::post, "/b", handler);
  routes.add(Method::get, "/b", handler);
  struct Case {
    const char* method;
    const char* path;
    bool found;
    bool path_known;
    const char* allow;
  };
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

TEST(Routes, FixedAnswers) {
  Response health = healthz();
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(header_value(health.headers, "content-type"), "text/plain; charset=utf-8");
  Response page = console();
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(header_value(page.headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::proxy
