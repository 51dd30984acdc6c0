/*
 * Writes a request record as one JSON object, appended to whatever `out` already holds.
 */
#include "gateway/record.hpp"

#include "common/json_text.hpp"

namespace tarvo::gateway {

void Record::append_json(std::string& out) const {
  // Each later key brings its own leading comma, so this member must stay first and unconditional.
  out += "{\"backend\":";
  append_json_string(out, backend);
  out += failed_over ? ",\"failed_over\":true" : ",\"failed_over\":false";
  out += ",\"mirrored_to\":";
  // The key is written even without a mirror, so readers find the same members in each record.
  if (mirrored_to) {
    append_json_string(out, *mirrored_to);
  } else {
    out += "null";
  }
  out += ",\"reason\":";
  append_json_string(out, reason);
  out += ",\"model\":";
  append_json_string(out, model);
  out += streaming ? ",\"streaming\":true" : ",\"streaming\":false";
  out += ",\"status\":";
  out += std::to_string(status);
  out += ",\"duration_ms\":";
  out += std::to_string(duration_ms);
  out += ",\"metered\":";
  metered.append_json(out);
  out += '}';
}

}  // namespace tarvo::gateway
