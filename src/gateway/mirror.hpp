#pragma once
// Mirroring: a copy of a client's request sent to the mirror backend (the candidate) by a task
// of its own, whose answer is read to its end, metered and kept as a MirrorRecord. Nothing of
// a mirror reaches the client or delays its answer, and the mirror goes on if the client leaves.
//
//   chat_completions, before it forwards:
//     dispatch_mirror(co_await asio::this_coro::executor, state, *decision.mirror, document,
//                     request.body, request.headers, facts.model);
//
// Each mirror is bounded (AppState::mirror_bounds): one that runs past its deadline is stopped,
// keeping its status and what was metered, with an error saying so; and while the cap of
// mirrors in flight is reached a copy is not sent at all, leaving a record that says it was shed.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "http/message.hpp"
#include "gateway/mirror_record.hpp"
#include "router/backend.hpp"

namespace tarvo::proxy {

class AppState;

// Starts the mirror task on the state's mirror loop (the background loop) or, when it has none,
// on `executor` (the request's own worker), and returns at once; cannot fail. Copies what the
// task needs: the document only when `backend` has a model override (nothing else reads it),
// the client's `authorization` of the headers, the body bytes and the client's model name.
void dispatch_mirror(const asio::any_io_executor& executor, std::shared_ptr<AppState> state,
                     router::Backend backend, const nlohmann::json& document, std::string body,
                     const Headers& headers, std::string model);

// GET /metrics/mirrors: every mirror record, oldest first.
Response mirrors(const AppState& state);

}  // namespace tarvo::proxy
