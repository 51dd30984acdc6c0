#pragma once
// Checks on JSON as it was written, not as a parser re-sorts it.
//
//   auto doc = nlohmann::ordered_json::parse(body);    // keeps the text's key order
//   EXPECT_EQ(unsorted_object(doc), "");               // every object's keys in byte order

#include <nlohmann/json.hpp>
#include <string>

namespace tarvo::test {

// The first object, at any depth, whose keys are not in strictly ascending byte order, with
// the keys that break it; empty when there is none.
inline std::string unsorted_object(const nlohmann::ordered_json& value,
                                   const std::string& path = "$") {
  if (value.is_object()) {
    bool first = true;
    std::string previous;
    for (const auto& [key, member] : value.items()) {
      if (!first && !(previous < key)) return path + " has " + key + " after " + previous;
      first = false;
      previous = key;
      if (auto bad = unsorted_object(member, path + "." + key); !bad.empty()) return bad;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto bad = unsorted_object(value[i], path + "[" + std::to_string(i) + "]");
      if (!bad.empty()) return bad;
    }
  }
  return {};
}

}  // namespace tarvo::test
