#pragma once
// The HTTP vocabulary the gateway's handlers speak, by their short names.

#include "http/client/client.hpp"
#include "http/message.hpp"

namespace tarvo::gateway {

namespace asio = boost::asio;

using http::BodyStream;
using http::ClientError;
using http::header_value;
using http::Headers;
using http::HttpClient;
using http::OutboundRequest;
using http::OutboundResponse;
using http::Request;
using http::Response;
using http::ResponseBody;
using http::StreamPiece;

}  // namespace tarvo::gateway
