#pragma once
// What becomes of one capture record in an export: skipped for a reason, or one JSON line.
//
//   auto view = read_record(record);
//   if (auto why = skip_reason(*view, options)) count it;
//   else if (options.dedupe && !seen.insert(request_digest(*view))) count a duplicate;
//   else append_line(out, *view, options.format), on the side holdout_side(...) says.
//
// Lines are compact JSON in the shape of OpenAI's fine-tuning files: chat gives
// {"messages":[...the request's messages...,{"role":"assistant","content":ANSWER}]} and
// "tools" when the request had any; prompts gives the request side only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "capture/dataset/export_options.hpp"
#include "capture/dataset/record_view.hpp"

namespace tarvo::capture {

enum class SkipReason : std::uint8_t {
  backend,       // not one of the chosen backends
  model,         // not one of the chosen models
  redacted,      // --drop-redacted and something was redacted
  messages,      // the messages are not a list of messages with roles
  tools,         // the tools are neither absent nor a list
  tool_calls,    // chat: the answer called tools, whose arguments a capture does not keep
  empty_answer,  // chat: no answer text
  duplicate,     // --dedupe and the same messages and tools came before
};
inline constexpr std::size_t skip_reason_count = 8;

// "tool calls without arguments", "empty answer", ...
std::string_view skip_reason_text(SkipReason reason);

// Why the export skips this capture (the first reason that applies, in the order above, short
// of duplicate), or nullopt when it becomes a line.
std::optional<SkipReason> skip_reason(const RecordView& view, const ExportOptions& options);

// Appends the capture's line, with its line break.
void append_line(std::string& out, const RecordView& view, ExportFormat format);

// 16 bytes that stand for the request's messages and tools together.
using RequestDigest = std::array<unsigned char, 16>;
RequestDigest request_digest(const RecordView& view);

// The digests of the requests already written.
class DigestSet {
 public:
  // False when the digest was already there.
  bool insert(const RequestDigest& digest) { return set_.insert(digest).second; }
  [[nodiscard]] std::size_t size() const { return set_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const RequestDigest& d) const;
  };
  std::unordered_set<RequestDigest, Hash> set_;
};

// Whether the capture's line goes to the holdout file: decided by a hash of its messages alone,
// so the same prompt lands on the same side in every run and from every log.
bool in_holdout(const RecordView& view, std::uint32_t basis_points);

}  // namespace tarvo::capture
