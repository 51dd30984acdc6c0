/*
 * Turns record views into export lines, in three steps that share no state beyond the view. The
 * filters run first and give a reason to skip; only a view that passes them is fit for the line
 * writer, which splices the view's JSON text together without parsing or escaping it again. Two
 * separate hashes describe the request: one over messages and tools to spot repeats, one over the
 * messages alone to pick the output side.
 */
#include "capture/dataset/dataset_line.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tarvo::capture {
namespace {

// An empty list means no filter, so every name passes; otherwise the match is exact and
// case-sensitive.
bool chosen(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

void hash_update(crypto_generichash_state& state, std::string_view bytes) {
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::backend:
      return "other backend";
    case SkipReason::model:
      return "other model";
    case SkipReason::redacted:
      return "redacted";
    case SkipReason::messages:
      return "messages not a conversation";
    case SkipReason::tools:
      return "tools not a list";
    case SkipReason::tool_calls:
      return "tool calls without arguments";
    case SkipReason::empty_answer:
      return "empty answer";
    case SkipReason::duplicate:
      return "duplicate";
  }
  return "unknown";
}

std::optional<SkipReason> skip_reason(const RecordView& view, const ExportOptions& options) {
  if (!chosen(options.backends, view.backend)) return SkipReason::backend;
  if (!chosen(options.models, view.model)) return SkipReason::model;
  if (options.drop_redacted && view.redacted) return SkipReason::redacted;
  if (!view.messages_usable) return SkipReason::messages;
  if (!view.tools_absent && !view.tools_list) return SkipReason::tools;
  // Only the chat format writes the answer, so a prompts export keeps records whose answer is
  // empty or called tools.
  if (options.format == ExportFormat::chat) {
    if (view.tool_calls > 0) return SkipReason::tool_calls;
    if (view.response_empty) return SkipReason::empty_answer;
  }
  return std::nullopt;
}

// Needs messages that hold at least one entry and end in the closing bracket, because chat cuts
// the last byte: [A] becomes [A, then the assistant message and a new bracket. The response goes
// in as it stands, so it must already be a JSON value, quotes included.
void append_line(std::string& out, const RecordView& view, ExportFormat format) {
  out += "{\"messages\":";
  if (format == ExportFormat::chat) {
    // The request's list without its closing bracket, then the answer as the last message.
    out += view.messages.substr(0, view.messages.size() - 1);
    out += ",{\"role\":\"assistant\",\"content\":";
    out += view.response;
    out += "}]";
  } else {
    out += view.messages;
  }
  if (view.tools_list) {
    out += ",\"tools\":";
    out += view.tools;
  }
  out += "}\n";
}

RequestDigest request_digest(const RecordView& view) {
  RequestDigest digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // Each part is one whole JSON value, so the two cannot run into each other.
  hash_update(state, view.messages);
  if (view.tools_list) hash_update(state, view.tools);
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// The digest is already evenly spread, so its first bytes serve as the bucket hash; equality still
// compares all 16.
std::size_t DigestSet::Hash::operator()(const RequestDigest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool in_holdout(const RecordView& view, std::uint32_t basis_points) {
  std::array<unsigned char, 8> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(view.messages.data()),
                     view.messages.size(), nullptr, 0);
  // Folding the bytes in a fixed order gives the same number on any machine. The remainder runs
  // from 0 to 9999, so 0 basis points picks nothing, 10000 picks everything, and 250 picks
  // remainders 0 to 249, about 2.5%.
  std::uint64_t h = 0;
  for (unsigned char b : digest) h = (h << 8) | b;
  return h % 10000 < basis_points;
}

}  // namespace tarvo::capture
