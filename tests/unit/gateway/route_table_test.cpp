// The handlers that need nothing but the state.

#include "gateway/route_table.hpp"

#include <gtest/gtest.h>

namespace tarvo::gateway {
namespace {

TEST(Routes, FixedAnswers) {
  Response health = healthz();
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(header_value(health.headers, "content-type"), "text/plain; charset=utf-8");
  Response page = console();
  EXPECT_EQ(page.status, 200u);
  // One header in all, so the page sets nothing beyond its content type.
  EXPECT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(header_value(page.headers, "content-type"), "text/html; charset=utf-8");
  // Looks only for the opening tag, without its closing bracket, so attributes on it and the rest
  // of the page may change freely.
  EXPECT_NE(page.body.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::gateway
