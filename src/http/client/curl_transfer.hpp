#pragma once
// Fetching through libcurl, for every URL the client's own plain-http path does not take.
// One curl multi handle per event loop, driven by that loop's reactor (curl_transfer.cpp), so a
// transfer never leaves the thread that started it. Each call runs on the loop's thread.
//
//   auto response = co_await curl_start(io, request, redirects_left);   // the final head
//   ... curl_next(transfer) for each piece of the body; curl_drop(transfer) to stop early ...
//
// ResponseBody calls curl_next and curl_drop for a body fetched this way.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/client/client.hpp"

namespace tarvo::http::detail {

// Sends `request` on `io`'s multi handle, curl following up to `redirects_left` redirects, and
// returns once the final head has arrived, or the error that prevented it.
asio::awaitable<Result<OutboundResponse, ClientError>> curl_start(asio::io_context& io,
                                                                  OutboundRequest request,
                                                                  long redirects_left);

// The next bytes of the body (an empty string once it has ended), or the error that cut it off.
// A null transfer has ended.
asio::awaitable<Result<std::string, ClientError>> curl_next(std::shared_ptr<Transfer> transfer);

// Stops the transfer (from any thread; the work is done on the transfer's own).
void curl_drop(std::shared_ptr<Transfer> transfer);

}  // namespace tarvo::http::detail
