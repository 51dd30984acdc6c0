/*
 * Builds a mirror record's JSON by hand on the caller's string, passing its text members through
 * append_json_string and writing numbers directly.
 */
#include "gateway/mirror_record.hpp"

#include "common/json_text.hpp"

namespace tarvo::gateway {

void MirrorRecord::append_json(std::string& out) const {
  out += R"({"backend":)";
  append_json_string(out, backend);
  out += R"(,"model":)";
  append_json_string(out, model);
  out += R"(,"status":)";
  // With no answer, as for a shed mirror, this writes null, not 0.
  out += status ? std::to_string(*status) : "null";
  out += R"(,"duration_ms":)";
  out += std::to_string(duration_ms);
  out += R"(,"metered":)";
  metered.append_json(out);
  out += R"(,"error":)";
  if (error) {
    append_json_string(out, *error);
  } else {
    out += "null";
  }
  out += '}';
}

std::string mirrors_json(const std::vector<MirrorRecord>& records) {
  return json_array(records);
}

}  // namespace tarvo::gateway
