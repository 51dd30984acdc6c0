#include "gateway/chat_completions.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "capture/extract.hpp"
#include "capture/pipeline.hpp"
#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/json_body.hpp"
#include "common/json_scan.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "gateway/app_state.hpp"
#include "gateway/finish_on_drop.hpp"
#include "gateway/forward.hpp"
#include "gateway/gateway_metrics.hpp"
#include "gateway/mirror.hpp"
#include "gateway/scorer.hpp"
#include "sse/decoder.hpp"

namespace tarvo::gateway {
namespace {

constexpr std::string_view log_target = "tarvo_gateway::proxy";

// The body of a streamed answer: relays the backend's pieces as they come, feeding each
// decoded event to the request's guard first (meter and transcript), and finishes the guard
// before the clean end.
class ChatStream final : public BodyStream {
 public:
  // `metrics` (the state's, which the guard keeps alive) hears of the first piece.
  ChatStream(ResponseBody upstream, FinishOnDrop guard, GatewayMetrics& metrics,
             std::string_view backend, Instant started)
      : upstream_(std::move(upstream)),
        metrics_(metrics),
        backend_(backend),
        started_(started),
        guard_(std::move(guard)) {}

  // The frame waits for the backend as long as the stream is open: it holds only what the
  // wait gives back.
  asio::awaitable<StreamPiece> next() override { co_return relay(co_await upstream_.next()); }

 private:
  StreamPiece relay(Result<std::string, ClientError> piece) {
    if (!piece.ok()) {
      log::warn(log_target, "upstream stream error", {{"error", piece.error().message}});
      return StreamPiece::failed();
    }
    if (piece->empty()) {
      guard_.finish(true);  // the record exists before the client sees the end
      return StreamPiece::end();
    }
    for (const sse::Event& event : decoder_.push(*piece)) guard_.observe(event);
    if (!first_piece_seen_) {
      first_piece_seen_ = true;
      metrics_.first_byte(backend_, now() - started_);
    }
    return StreamPiece::data(std::move(*piece));
  }

  ResponseBody upstream_;
  sse::Decoder decoder_;
  GatewayMetrics& metrics_;
  std::string_view backend_;  // "incumbent" or "candidate": static text
  Instant started_;
  bool first_piece_seen_ = false;
  // Declared last, so it finishes first when the body is dropped: the record's duration ends
  // when the client left, and the upstream transfer is dropped right after.
  FinishOnDrop guard_;
};

// Follows the scan of a request body: keeps the last top-level "model" and "stream" values
// (a repeated member replaces the earlier one, as in a parsed document) and the deepest nesting.
class BodyFactsReader {
 public:
  void value(json::Kind kind, const json::Scalar& scalar) {
    const Slot slot = slot_;
    slot_ = Slot::none;
    if (slot == Slot::model) {
      model_ = kind == json::Kind::string ? std::optional(scalar) : std::nullopt;
    } else if (slot == Slot::stream) {
      streaming_ = kind == json::Kind::boolean && scalar.truth;
    }
    if (kind == json::Kind::object || kind == json::Kind::array) {
      deepest_ = std::max(deepest_, ++depth_);
    }
  }

  void key(std::string_view k) {
    slot_ = Slot::none;
    if (depth_ != 1) return;
    if (json::key_is(k, "model")) slot_ = Slot::model;
    if (json::key_is(k, "stream")) slot_ = Slot::stream;
  }

  void close() { --depth_; }

  [[nodiscard]] std::size_t deepest() const { return deepest_; }

  [[nodiscard]] BodyFacts facts() const {
    BodyFacts facts;
    if (model_) {
      facts.model =
          model_->escaped ? json::decode_string(model_->body) : std::string(model_->body);
    }
    facts.streaming = streaming_;
    return facts;
  }

 private:
  enum class Slot : std::uint8_t { none, model, stream };

  Slot slot_ = Slot::none;  // the top-level member whose key came last
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::optional<json::Scalar> model_;  // a string value, still escaped
  bool streaming_ = false;
};

// The body as a document, or the answer that refuses it.
Result<nlohmann::json, Response> body_document(std::string_view body) {
  auto parsed = parse_json_body(body);
  if (!parsed.ok()) {
    return Err(ProxyError::bad_request("expected JSON: " + parsed.error()).into_response());
  }
  return std::move(parsed).value();
}

// The capture of this exchange with its request side filled, from the document when one was
// built, else left to be read from the body's bytes off the request path; the answer side
// comes later.
capture::Capture request_capture(const RequestFacts& facts, const std::string& backend,
                                 std::optional<nlohmann::json>& document, std::string body) {
  capture::Capture c;
  if (facts.request_id) c.request_id = kept_client_string(*facts.request_id);
  c.model = kept_client_string(facts.model);
  c.backend = backend;
  if (!document) {
    c.request_body = std::move(body);
    return c;
  }
  capture::RequestFields fields = capture::request_fields(std::move(*document));
  c.messages = std::move(fields.messages);
  c.tools = std::move(fields.tools);
  c.response_format = std::move(fields.response_format);
  return c;
}

// An answer the gateway gives for a routed request that leaves no record (no answer from the
// backend), counted as the record would have been.
Response counted_failure(AppState& state, std::string_view backend, bool streaming,
                         Instant started, Response response) {
  state.metrics().request_done(backend, response.status, streaming, now() - started, nullptr);
  return response;
}

// What the answer needs of its request, kept while the backend is asked, in the handler's
// frame. Mind that frame's size: Asio keeps a freed frame of at most 1,020 bytes (2,040 with
// its io_uring backend) for the thread's next coroutine of any smaller size, and the next one here is the stream's relay,
// which then holds the whole block for the stream's life; this frame is larger, so its memory
// goes back to the allocator.
struct Exchange {
  Instant started;
  RequestFacts facts;
  router::Backend serve;
  std::optional<std::string> mirrored_to;
  std::string_view reason;                 // one of router::reasons (static text)
  std::optional<nlohmann::json> document;  // its capture parts move out after send
  std::string captured_body;  // the body goes to the backend; the capture reads a copy
  // Both answers of a mirrored request go to the scorer under one ticket.
  std::shared_ptr<score::PairTicket> ticket;

  // Read only for a model override, when it was built.
  [[nodiscard]] const nlohmann::json& read_document() const {
    static const nlohmann::json no_document;
    return document ? *document : no_document;
  }

  // The served half when there is no answer to compare.
  void served_failed(AppState& state) {
    if (ticket) state.scorer().submit(score::RawHalf{std::move(ticket), score::Side::served});
  }
};

// Reads the request, chooses its backend and starts its mirror; the answer that refuses the
// request, if any. Runs before anything is awaited, so its locals take no room while the
// request is open.
std::optional<Response> route(const std::shared_ptr<AppState>& state, const Request& request,
                              const asio::any_io_executor& executor, Exchange& exchange) {
  // Routing needs only the model and the stream flag, which one pass over the bytes finds; the
  // document is built when the scan cannot say (text that is not a JSON object, or too deep)
  // or when something reads it: a model override of the served or mirrored backend. A capture
  // takes a copy of the bytes and reads them off the request path.
  std::optional<nlohmann::json>& document = exchange.document;
  std::optional<BodyFacts> scanned = scan_body_facts(request.body);
  if (!scanned) {
    auto parsed = body_document(request.body);
    if (!parsed.ok()) return std::move(parsed).error();
    document = std::move(parsed).value();
    scanned = body_facts(*document);
  }
  exchange.facts = request_facts(std::move(*scanned), request.headers);
  const RequestFacts& facts = exchange.facts;

  router::Decision decision =
      state->router().lock_shared()->decide(facts.cluster, facts.bucketing_key);
  if (!document && (decision.serve.model || (decision.mirror && decision.mirror->model))) {
    auto parsed = body_document(request.body);
    if (!parsed.ok()) return std::move(parsed).error();
    document = std::move(parsed).value();
  }
  if (log::enabled(log::Level::info, log_target)) {  // spare building the fields otherwise
    log::info(
        log_target, "chat_completions",
        {{"backend", decision.serve.name},
         {"model", utf8::cut(facts.model, limits::kept_client_string)},
         {"streaming", facts.streaming}});
  }

  // The mirror starts before forwarding, on this worker, with its own copies; it never
  // affects this request and goes on if the client leaves.
  if (decision.mirror) {
    std::string model = kept_client_string(facts.model);
    std::optional<std::string> cluster;
    if (facts.cluster) cluster = kept_client_string(*facts.cluster);
    exchange.ticket = state->scorer().ticket(model, std::move(cluster), facts.streaming);
    dispatch_mirror(executor, state, *decision.mirror, exchange.read_document(), request.body,
                    request.headers, std::move(model), exchange.ticket);
    exchange.mirrored_to = std::move(decision.mirror->name);
  }
  if (state->capturing() && !document) exchange.captured_body = request.body;
  exchange.serve = std::move(decision.serve);
  exchange.reason = decision.reason;
  return std::nullopt;
}

// The answer's head as the client gets it: the backend's status and content type, and the
// gateway's own headers.
Response answer_head(const Exchange& exchange, const OutboundResponse& upstream) {
  Response response;
  response.status = upstream.status;
  response.headers.reserve(4);  // at most four: one allocation
  auto content_type = header_value(upstream.headers, "content-type");
  if (content_type) response.headers.emplace_back("content-type", *content_type);
  if (exchange.facts.streaming) {
    response.headers.emplace_back("cache-control", "no-cache");
    response.headers.emplace_back("x-accel-buffering", "no");
  }
  response.headers.emplace_back("x-tarvo-backend", exchange.serve.name);
  return response;
}

// The record of the exchange, but for its duration and what was metered.
Record pending_record(const Exchange& exchange, unsigned status) {
  Record pending;
  pending.backend = exchange.serve.name;
  pending.failed_over = false;
  pending.mirrored_to = exchange.mirrored_to;
  pending.reason = exchange.reason;
  pending.model = kept_client_string(exchange.facts.model);
  pending.streaming = exchange.facts.streaming;
  pending.status = static_cast<std::uint16_t>(status);
  return pending;
}

std::optional<capture::Capture> pending_capture(const AppState& state, Exchange& exchange) {
  if (!state.capturing()) return std::nullopt;
  return request_capture(exchange.facts, exchange.serve.name, exchange.document,
                         std::move(exchange.captured_body));
}

// A whole answer, read: meters it, records it, hands its capture and its scoring half over.
Response whole_answer(AppState& state, Exchange& exchange, OutboundResponse upstream,
                      Result<std::string, ClientError> body) {
  if (!body.ok()) {
    exchange.served_failed(state);
    return counted_failure(
        state, exchange.serve.name, false, exchange.started,
        ProxyError::upstream(exchange.serve.name, body.error().message).into_response());
  }
  Response response = answer_head(exchange, upstream);
  std::optional<capture::Capture> captured = pending_capture(state, exchange);
  Record pending = pending_record(exchange, upstream.status);
  meter::Meter meter;
  meter.observe_body(*body);
  const meter::Metered metered = meter.metered();
  const Instant finished = now();
  pending.duration_ms = millis_between(exchange.started, finished);  // the capture's too
  if (exchange.ticket) {  // the bytes are read on the scorer's thread
    const bool ok = upstream.status / 100 == 2;
    score::RawAnswer raw;
    if (ok) raw.add_body(*body);
    state.scorer().submit(score::RawHalf{std::move(exchange.ticket), score::Side::served, ok,
                                         std::move(raw), finished - exchange.started});
  }
  if (captured) {  // handed over before the record is appended
    capture::set_token_counts(*captured, metered);
    captured->duration_ms = pending.duration_ms;
    state.capture(std::move(*captured), *body);  // the answer is read on the pool
  }
  pending.metered = metered;
  state.record(std::move(pending));
  if (!header_value(upstream.headers, "content-type")) {
    response.headers.insert(response.headers.begin(), {"content-type", "application/octet-stream"});
  }
  response.body = std::move(body).value();
  return response;
}

// A streamed answer: its body relays the backend's and finishes the exchange when it ends.
Response streamed_answer(const std::shared_ptr<AppState>& state, Exchange& exchange,
                         OutboundResponse upstream) {
  Response response = answer_head(exchange, upstream);
  FinishOnDrop guard(state, pending_record(exchange, upstream.status),
                     pending_capture(*state, exchange), exchange.started);
  if (exchange.ticket) guard.score(std::move(exchange.ticket));
  response.stream = std::make_unique<ChatStream>(
      std::move(upstream.body), std::move(guard), state->metrics(),
      GatewayMetrics::backend_name(exchange.serve.name), exchange.started);
  return response;
}

}  // namespace

std::optional<std::string> printable_header(const Headers& headers, std::string_view lower_name) {
  auto value = header_value(headers, lower_name);
  if (!value || !ascii_printable(*value)) return std::nullopt;
  return std::string(*value);
}

BodyFacts body_facts(const nlohmann::json& document) {
  BodyFacts facts;
  if (document.is_object()) {
    if (auto it = document.find("model"); it != document.end() && it->is_string()) {
      facts.model = it->get<std::string>();
    }
    if (auto it = document.find("stream"); it != document.end() && it->is_boolean()) {
      facts.streaming = it->get<bool>();
    }
  }
  return facts;
}

std::optional<BodyFacts> scan_body_facts(std::string_view body) {
  BodyFactsReader reader;
  if (!json::scan_object(body, reader) || reader.deepest() > limits::max_json_depth) {
    return std::nullopt;
  }
  return reader.facts();
}

RequestFacts request_facts(const nlohmann::json& document, const Headers& headers) {
  return request_facts(body_facts(document), headers);
}

RequestFacts request_facts(BodyFacts body, const Headers& headers) {
  RequestFacts facts;
  facts.model = std::move(body.model);
  facts.streaming = body.streaming;
  facts.cluster = printable_header(headers, "x-tarvo-cluster");
  facts.request_id = printable_header(headers, "x-request-id");
  facts.bucketing_key = facts.request_id ? *facts.request_id : facts.model;
  return facts;
}

asio::awaitable<Response> chat_completions(std::shared_ptr<AppState> state, Request request) {
  // The frame lives as long as the backend takes to answer: what it holds across the waits is
  // the exchange and the answer; the rest is done in plain functions.
  Exchange exchange;
  exchange.started = now();
  if (std::optional<Response> refused =
          route(state, request, co_await asio::this_coro::executor, exchange)) {
    co_return std::move(*refused);
  }
  auto sent = co_await send(state->client(), exchange.serve, exchange.read_document(),
                            state->authorization_for(exchange.serve, request.headers),
                            std::move(request.body));
  if (!sent.ok()) {
    exchange.served_failed(*state);
    co_return counted_failure(
        *state, exchange.serve.name, exchange.facts.streaming, exchange.started,
        ProxyError::upstream(exchange.serve.name, sent.error().message).into_response());
  }
  if (exchange.facts.streaming) co_return streamed_answer(state, exchange, std::move(*sent));
  auto body = co_await sent->body.read_all(limits::max_whole_answer);
  co_return whole_answer(*state, exchange, std::move(*sent), std::move(body));
}

}  // namespace tarvo::gateway
