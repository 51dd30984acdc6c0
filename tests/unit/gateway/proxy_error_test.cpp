// The proxy's own error answers: texts, statuses and the exact JSON bodies.

#include "gateway/proxy_error.hpp"

#include <gtest/gtest.h>

namespace tarvo::gateway {
namespace {

TEST(ProxyError, TextStatusTypeAndBody) {
  struct Case {
    const char* name;
    ProxyError error;
    const char* text;
    unsigned status;
    const char* body;
  };
  // Each case gives the text twice, once plain and once inside the body, so that the message
  // clients receive cannot drift from what text() returns.
  const Case cases[] = {
      {"bad request", ProxyError::bad_request("expected JSON: oops"),
       "invalid request body: expected JSON: oops", 400,
       R"({"error":{"message":"invalid request body: expected JSON: oops","type":"invalid_request_error"}})"},
      {"upstream", ProxyError::upstream("candidate", "Couldn't connect to server"),
       "upstream candidate unreachable: Couldn't connect to server", 502,
       R"({"error":{"message":"upstream candidate unreachable: Couldn't connect to server","type":"upstream_error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.status(), c.status);
    // The table is const, so the response is made from a copy and the case's own error stays as it
    // was.
    Response r = ProxyError(c.error).into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Asserted rather than expected because the next check indexes the first header.
    ASSERT_EQ(r.headers.size(), 1u);  // no x-tarvo-backend
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"content-type", "application/json"}));
  }
}

TEST(ProxyError, MessagesAreEscapedAndKeptValidUtf8) {
  // Quotes and the newline become JSON escapes. The byte FF can occur nowhere in UTF-8, so it is
  // replaced by U+FFFD, which is EF BF BD in the expected body.
  Response r = ProxyError::bad_request("bad \"quote\" \n and \xff byte").into_response();
  EXPECT_EQ(r.body,
            "{\"error\":{\"message\":\"invalid request body: bad \\\"quote\\\" \\n and "
            "\xef\xbf\xbd byte\",\"type\":\"invalid_request_error\"}}");
}

}  // namespace
}  // namespace tarvo::gateway
