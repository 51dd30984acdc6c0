#include "meter/answer_scan.hpp"

#include <array>
#include <cstdint>

#include "common/json_scan.hpp"

namespace tarvo::meter {
namespace {

// What the value about to be read is to the meter.
enum class Slot : std::uint8_t { none, usage, prompt, completion, choices, choice, delta, content };
// What an open container is to the meter.
enum class Role : std::uint8_t { other, root, usage, choices, choice, delta };
using json::Kind;

// Follows the parse and keeps the facts: "usage" → "prompt_tokens"/"completion_tokens", and
// "choices" → each → "delta" → "content". A value replaces what an earlier member with the
// same key found, so the last member counts, as in a parsed document.
class Facts {
 public:
  // A value begins: a container opens, or a scalar is read whole.
  [[gnu::always_inline]] void value(Kind kind, const json::Scalar& scalar) {
    if (slot_ == Slot::none && depth_ != 0) {  // most values: nothing to keep
      if (kind == Kind::object || kind == Kind::array) {
        open(Role::other);
      } else {
        slot_ = next_slot();
      }
      return;
    }
    if (depth_ == 0) {
      open(Role::root);
      return;
    }
    Role opened = Role::other;
    switch (slot_) {
      case Slot::usage:
        found_.usage.reset();
        if (kind == Kind::object) {
          prompt_.reset();
          completion_.reset();
          opened = Role::usage;
        }
        break;
      case Slot::prompt:
        prompt_ = kind == Kind::count ? std::optional(scalar.count) : std::nullopt;
        break;
      case Slot::completion:
        completion_ = kind == Kind::count ? std::optional(scalar.count) : std::nullopt;
        break;
      case Slot::choices:
        found_.text_chunk = false;
        if (kind == Kind::array) opened = Role::choices;
        break;
      case Slot::choice:
        if (kind == Kind::object) {
          delta_ok_ = false;
          opened = Role::choice;
        }
        break;
      case Slot::delta:
        delta_ok_ = false;
        if (kind == Kind::object) {
          content_ok_ = false;
          opened = Role::delta;
        }
        break;
      case Slot::content:
        content_ok_ = kind == Kind::string && !scalar.body.empty();
        break;
      case Slot::none:
        break;
    }
    if (kind == Kind::object || kind == Kind::array) {
      open(opened);
    } else {
      slot_ = next_slot();
    }
  }

  // A member's key, compared as decoded text.
  [[gnu::always_inline]] void key(std::string_view k) {
    slot_ = Slot::none;
    switch (role()) {
      case Role::root:
        if (json::key_is(k, "usage")) slot_ = Slot::usage;
        if (json::key_is(k, "choices")) slot_ = Slot::choices;
        break;
      case Role::usage:
        if (json::key_is(k, "prompt_tokens")) slot_ = Slot::prompt;
        if (json::key_is(k, "completion_tokens")) slot_ = Slot::completion;
        break;
      case Role::choice:
        if (json::key_is(k, "delta")) slot_ = Slot::delta;
        break;
      case Role::delta:
        if (json::key_is(k, "content")) slot_ = Slot::content;
        break;
      default:
        break;
    }
  }

  // The innermost open container closes.
  void close() {
    switch (role()) {
      case Role::usage:
        if (prompt_ && completion_) found_.usage = Reported{*prompt_, *completion_};
        break;
      case Role::delta:
        delta_ok_ = content_ok_;
        break;
      case Role::choice:
        if (delta_ok_) found_.text_chunk = true;
        break;
      default:
        break;
    }
    --depth_;
    role_ = depth_ <= tracked_depth ? roles_[depth_] : Role::other;
    slot_ = next_slot();
  }

  [[nodiscard]] const AnswerFacts& found() const { return found_; }

 private:
  // Deepest container that can matter: root → "choices" → choice → "delta".
  static constexpr std::size_t tracked_depth = 4;

  // The innermost open container's role, kept at hand: every call reads it.
  [[nodiscard]] Role role() const { return role_; }
  // Every element of "choices" is a choice; a member's slot is set by its key.
  [[nodiscard]] Slot next_slot() const {
    return role_ == Role::choices ? Slot::choice : Slot::none;
  }
  void open(Role r) {
    ++depth_;
    if (depth_ <= tracked_depth) roles_[depth_] = r;
    role_ = depth_ <= tracked_depth ? r : Role::other;
    slot_ = next_slot();
  }

  AnswerFacts found_;
  std::size_t depth_ = 0;
  std::array<Role, tracked_depth + 1> roles_{};
  Role role_ = Role::other;  // roles_[depth_] while depth_ <= tracked_depth
  Slot slot_ = Slot::none;
  std::optional<std::uint64_t> prompt_;
  std::optional<std::uint64_t> completion_;
  bool delta_ok_ = false;    // the open choice's last "delta" holds text
  bool content_ok_ = false;  // the open delta's last "content" is a non-empty string
};

}  // namespace

std::optional<AnswerFacts> scan_answer(std::string_view text, json::Listener* also) {
  Facts facts;
  if (also != nullptr) {
    json::Both<Facts, json::Listener> both{facts, *also};
    if (!json::scan_object(text, both)) return std::nullopt;
  } else if (!json::scan_object(text, facts)) {
    return std::nullopt;
  }
  return facts.found();
}

}  // namespace tarvo::meter
