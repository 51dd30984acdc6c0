#pragma once
// Texts crafted against each redaction pattern: inputs that make a naive backtracking matcher
// rescan the rest of the text from every start. Shared by the unit tests (small sizes, checked
// against the plain pattern forms) and the benchmark (4 MiB, timed).

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::capture::crafted {

struct Text {
  const char* name;
  std::string text;
};

// `piece` repeated to at most `size` bytes; `head` replaces the start.
inline std::string fill(std::string_view piece, std::size_t size, std::string_view head = {}) {
  std::string out(head);
  out.reserve(size + piece.size());
  while (out.size() + piece.size() <= size) out.append(piece);
  return out;
}

inline std::vector<Text> texts(std::size_t size) {
  return {
      {"email: boundaries everywhere, no at sign", fill("a.", size)},
      {"email: local part, then a domain that never ends well", fill("a.b@c1.d2-", size)},
      {"email: at signs", fill("a@", size)},
      {"card: digits and spaces", fill("1 ", size)},
      {"card: digits and hyphens", fill("12-", size)},
      {"ssn: almost", fill("123-45-678 ", size)},
      {"phone: almost", fill("(555) 123-456 ", size)},
      {"phone: country codes", fill("+1 +12 ", size)},
      {"secret: prefixes inside one long body", fill("sk-", size)},
      {"secret: hyphen body without a boundary", fill("-", size, "sk-")},
      {"secret: Slack and Google runs", fill("xoxb--AIza-", size)},
      {"jwt: heads in one segment", fill("eyJ-", size)},
      {"jwt: segments without an end", fill("eyJa.", size)},
      {"ip: dotted digits", fill("1.", size)},
      {"ip: long parts", fill("1234.", size)},
      {"private key: begins without an end", fill("-----BEGIN PRIVATE KEY-----", size)},
      {"private key: long labels", fill("-----BEGIN RSA ", size)},
      {"private key: dashes", fill("-", size)},
      {"digits only", fill("7", size)},
      {"word characters only", fill("\u00e9", size)},
  };
}

}  // namespace tarvo::capture::crafted
