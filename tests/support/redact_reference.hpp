#pragma once
// The redaction patterns in their plain form, as the redaction rules state them, for checking
// the production forms (rewritten to stay linear) against. Every \b is the Unicode (UTS #18)
// word boundary written with lookarounds; PCRE2's interpreter runs them with its optimisations
// off. Quadratic on crafted input: keep the texts small.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capture/redact/redact.hpp"

namespace tarvo::capture::reference {

#define TARVO_REF_W "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"
#define TARVO_REF_B \
  "(?:(?<=" TARVO_REF_W ")(?!" TARVO_REF_W ")|(?<!" TARVO_REF_W ")(?=" TARVO_REF_W "))"

// In Kind order.
inline constexpr std::array<std::string_view, kind_count> sources = {
    TARVO_REF_B "[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}" TARVO_REF_B,
    TARVO_REF_B "(?:\\d[ \\-]?){13,19}" TARVO_REF_B,
    TARVO_REF_B "\\d{3}-\\d{2}-\\d{4}" TARVO_REF_B,
    "(?:\\+\\d{1,3}[ .\\-]?)?\\(?\\d{3}\\)?[ .\\-]\\d{3}[ .\\-]\\d{4}" TARVO_REF_B,
    TARVO_REF_B
    "(?:sk-[A-Za-z0-9_\\-]{16,}|sk_live_[A-Za-z0-9]{16,}|xox[baprs]-[A-Za-z0-9\\-]{10,}"
    "|gh[pousr]_[A-Za-z0-9]{20,}|AKIA[0-9A-Z]{16}|AIza[0-9A-Za-z_\\-]{20,})" TARVO_REF_B,
    TARVO_REF_B "eyJ[A-Za-z0-9_\\-]+\\.eyJ[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]+" TARVO_REF_B,
    TARVO_REF_B "(?:\\d{1,3}\\.){3}\\d{1,3}" TARVO_REF_B,
    "-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----",
};

#undef TARVO_REF_B
#undef TARVO_REF_W

struct Span {
  std::size_t begin;
  std::size_t end;
  bool operator==(const Span&) const = default;
};

class Matcher {
 public:
  Matcher() {
    for (std::size_t k = 0; k < kind_count; ++k) {
      int err = 0;
      PCRE2_SIZE off = 0;
      codes_[k] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(sources[k].data()), sources[k].size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_NO_AUTO_POSSESS |
                                    PCRE2_NO_START_OPTIMIZE | PCRE2_NO_DOTSTAR_ANCHOR,
                                &err, &off, nullptr);
      if (codes_[k] == nullptr) throw std::runtime_error("reference pattern does not compile");
    }
    data_ = pcre2_match_data_create(1, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context_, std::numeric_limits<std::uint32_t>::max());
    pcre2_set_depth_limit(context_, std::numeric_limits<std::uint32_t>::max());
  }
  ~Matcher() {
    for (auto* c : codes_) pcre2_code_free(c);
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Successive non-overlapping matches of `kind` in a valid UTF-8 `text`.
  std::vector<Span> matches(Kind kind, std::string_view text) const {
    std::vector<Span> out;
    std::size_t from = 0;
    while (from <= text.size()) {
      int rc = pcre2_match(codes_[static_cast<std::size_t>(kind)],
                           reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data_,
                           context_);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) throw std::runtime_error("reference match failed");
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      out.push_back({ov[0], ov[1]});
      from = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return out;
  }

  // One pass as the rules state it, on the plain pattern.
  std::string pass(Kind kind, std::string_view text, Report& report) const {
    std::string out;
    std::size_t copied = 0;
    std::uint64_t n = 0;
    for (Span m : matches(kind, text)) {
      if (kind == Kind::card_number && !luhn_card(text.substr(m.begin, m.end - m.begin))) {
        continue;
      }
      out.append(text.substr(copied, m.begin - copied));
      out.append(kind_token(kind));
      copied = m.end;
      ++n;
    }
    out.append(text.substr(copied));
    report.add(kind, n);
    return out;
  }

  // All eight passes in order on a valid UTF-8 text within the scan limit.
  Redacted redact(std::string_view text) const {
    Redacted r{std::string(text), {}};
    for (Kind kind : pass_order) r.text = pass(kind, r.text, r.report);
    return r;
  }

 private:
  std::array<pcre2_code*, kind_count> codes_{};
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

}  // namespace tarvo::capture::reference
