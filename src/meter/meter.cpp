#include "meter/meter.hpp"

#include <array>
#include <charconv>

#include "common/saturating.hpp"

namespace tarvo::meter {
namespace {

using json = nlohmann::json;

// What the value about to be read is to the meter.
enum class Slot : std::uint8_t { none, usage, prompt, completion, choices, choice, delta, content };
// What an open container is to the meter.
enum class Role : std::uint8_t { other, root, usage, choices, choice, delta };
// The kind of value that begins.
enum class Kind : std::uint8_t { object, array, count, text, other };

// Picks out "usage" → "prompt_tokens"/"completion_tokens" and "choices" → each → "delta" →
// "content" while nlohmann's SAX parser validates the whole text, without building a document.
// Its findings count only when the parse succeeds. A duplicate key resolves as in a parsed
// document: the last member wins.
class Scan {
 public:
  // The last "usage" member of the root object, when it holds an acceptable count.
  std::optional<Reported> usage;
  // The last "choices" member is an array holding a choice whose delta has non-empty content.
  bool text_chunk = false;

  bool null() { return value(Kind::other); }
  bool boolean(bool /*unused*/) { return value(Kind::other); }
  bool number_integer(json::number_integer_t v) {
    // Only a negative literal arrives here; "-0" is still the integer 0.
    if (v == 0) return value(Kind::count, 0);
    return value(Kind::other);
  }
  bool number_unsigned(json::number_unsigned_t v) { return value(Kind::count, v); }
  bool number_float(json::number_float_t /*unused*/, const json::string_t& /*unused*/) {
    return value(Kind::other);
  }
  bool string(json::string_t& s) { return value(s.empty() ? Kind::other : Kind::text); }
  bool binary(json::binary_t& /*unused*/) { return value(Kind::other); }
  bool start_object(std::size_t /*unused*/) { return value(Kind::object); }
  bool start_array(std::size_t /*unused*/) { return value(Kind::array); }
  bool key(json::string_t& k) {
    slot_ = slot_for(role(), k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*unused*/, const std::string& /*unused*/,
                   const nlohmann::detail::exception& /*unused*/) {
    return false;
  }

 private:
  // Deepest container that can matter: root → "choices" → choice → "delta".
  static constexpr std::size_t tracked_depth = 4;

  [[nodiscard]] Role role() const { return depth_ <= tracked_depth ? roles_[depth_] : Role::other; }

  static Slot slot_for(Role r, std::string_view k) {
    switch (r) {
      case Role::root:
        if (k == "usage") return Slot::usage;
        if (k == "choices") return Slot::choices;
        return Slot::none;
      case Role::usage:
        if (k == "prompt_tokens") return Slot::prompt;
        if (k == "completion_tokens") return Slot::completion;
        return Slot::none;
      case Role::choice:
        return k == "delta" ? Slot::delta : Slot::none;
      case Role::delta:
        return k == "content" ? Slot::content : Slot::none;
      default:
        return Slot::none;
    }
  }

  // The slot of the next value in the current container: every element of "choices" is a
  // choice; a member's slot is set by its key.
  [[nodiscard]] Slot next_slot() const {
    return role() == Role::choices ? Slot::choice : Slot::none;
  }

  // A value begins in the current slot and replaces what an earlier member there found.
  bool value(Kind kind, std::uint64_t count = 0) {
    const bool container = kind == Kind::object || kind == Kind::array;
    if (depth_ == 0) {
      // The text must be an object; anything else changes nothing, so stop reading.
      if (kind != Kind::object) return false;
      open(Role::root);
      return true;
    }
    Role opened = Role::other;
    switch (slot_) {
      case Slot::usage:
        usage.reset();
        if (kind == Kind::object) {
          prompt_.reset();
          completion_.reset();
          opened = Role::usage;
        }
        break;
      case Slot::prompt:
        prompt_ = kind == Kind::count ? std::optional(count) : std::nullopt;
        break;
      case Slot::completion:
        completion_ = kind == Kind::count ? std::optional(count) : std::nullopt;
        break;
      case Slot::choices:
        text_chunk = false;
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
        content_ok_ = kind == Kind::text;
        break;
      case Slot::none:
        break;
    }
    if (container) {
      open(opened);
    } else {
      slot_ = next_slot();
    }
    return true;
  }

  void open(Role r) {
    ++depth_;
    if (depth_ <= tracked_depth) roles_[depth_] = r;
    slot_ = next_slot();
  }

  bool close() {
    switch (role()) {
      case Role::usage:
        if (prompt_ && completion_) usage = Reported{*prompt_, *completion_};
        break;
      case Role::delta:
        delta_ok_ = content_ok_;
        break;
      case Role::choice:
        if (delta_ok_) text_chunk = true;
        break;
      default:
        break;
    }
    --depth_;
    slot_ = next_slot();
    return true;
  }

  std::size_t depth_ = 0;
  std::array<Role, tracked_depth + 1> roles_{};
  Slot slot_ = Slot::none;
  std::optional<std::uint64_t> prompt_;
  std::optional<std::uint64_t> completion_;
  bool delta_ok_ = false;    // the open choice's last "delta" has text so far
  bool content_ok_ = false;  // the open delta's last "content" is a non-empty string
};

// Whether a text can name `key` at all: it holds the word, or an escape that might spell it.
bool may_name(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

// Parses `text` whole; nullopt when it is not valid JSON.
std::optional<Scan> scan(std::string_view text) {
  Scan s;
  if (!json::sax_parse(text.data(), text.data() + text.size(), &s)) return std::nullopt;
  return s;
}

void append_number(std::string& out, std::uint64_t v) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  (void)ec;  // 20 digits always fit
  out.append(digits.data(), end);
}

}  // namespace

std::uint64_t Metered::tokens() const {
  if (const auto* r = std::get_if<Reported>(&form)) {
    return saturating_add(r->prompt_tokens, r->completion_tokens);
  }
  return 0;
}

void Metered::append_json(std::string& out) const {
  if (const auto* r = std::get_if<Reported>(&form)) {
    out += R"({"kind":"reported","prompt_tokens":)";
    append_number(out, r->prompt_tokens);
    out += R"(,"completion_tokens":)";
    append_number(out, r->completion_tokens);
  } else {
    out += R"({"kind":"unreported","deltas":)";
    append_number(out, std::get<Unreported>(form).deltas);
  }
  out += '}';
}

nlohmann::ordered_json Metered::json() const {
  nlohmann::ordered_json j;
  if (const auto* r = std::get_if<Reported>(&form)) {
    j["kind"] = "reported";
    j["prompt_tokens"] = r->prompt_tokens;
    j["completion_tokens"] = r->completion_tokens;
  } else {
    j["kind"] = "unreported";
    j["deltas"] = std::get<Unreported>(form).deltas;
  }
  return j;
}

void to_json(nlohmann::ordered_json& j, const Metered& m) {
  j = m.json();
}

void Meter::observe(const sse::Event& event) {
  const auto* data = std::get_if<sse::Data>(&event);
  if (data == nullptr) return;
  const std::string_view text = data->text;
  // Without "usage" or "content" in it, no event can change the meter: skip the parse.
  if (!may_name(text, "usage") && !may_name(text, "content")) return;
  auto s = scan(text);
  if (!s) return;
  if (s->usage) usage_ = s->usage;
  if (s->text_chunk) deltas_ = saturating_add(deltas_, 1);
}

void Meter::observe_body(std::string_view body) {
  if (!may_name(body, "usage")) return;
  auto s = scan(body);
  if (s && s->usage) usage_ = s->usage;
}

Metered Meter::metered() const {
  if (usage_) return Metered{*usage_};
  return Metered{Unreported{deltas_}};
}

}  // namespace tarvo::meter
