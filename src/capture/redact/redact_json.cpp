#include "capture/redact/redact_json.hpp"

#include <boost/container/small_vector.hpp>
#include <utility>
#include <vector>

namespace tarvo::capture {

namespace {

using json = nlohmann::json;

// Redacts every string inside `value` in place, depth first in document order.
Result<std::monostate, Refused> walk_in_place(json& value, Report& report) {
  // Chat messages (an array of objects of strings) fit the inline room.
  boost::container::small_vector<json*, 16> pending{&value};
  boost::container::small_vector<json*, 16> children;
  while (!pending.empty()) {
    json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto r = redact_changed(v->get_ref<const std::string&>());
      if (!r) return Err{std::move(r).error()};
      if (*r) {
        report += (*r)->report;
        v->get_ref<std::string&>() = std::move((*r)->text);
      }
    } else if (v->is_structured()) {
      // Pushed last to first, so that the first child is walked first.
      children.clear();
      for (auto& child : *v) children.push_back(&child);
      pending.insert(pending.end(), children.rbegin(), children.rend());
    }
  }
  return std::monostate{};
}

// A copy of `value` built without recursion: containers are created with their children left
// null, and the children are filled in as the walk reaches them.
json copy_of(const json& value) {
  json out;
  std::vector<std::pair<const json*, json*>> pending{{&value, &out}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      *to = json::array();
      auto& items = to->get_ref<json::array_t&>();
      items.resize(from->size());
      for (std::size_t i = 0; i < items.size(); ++i) pending.emplace_back(&(*from)[i], &items[i]);
    } else if (from->is_object()) {
      *to = json::object();
      auto& members = to->get_ref<json::object_t&>();
      for (const auto& [key, child] : from->items()) {
        pending.emplace_back(&child, &members.emplace(key, nullptr).first->second);
      }
    } else {
      *to = *from;
    }
  }
  return out;
}

}  // namespace

Result<json, Refused> walk(const json& value, Report& report) {
  json copy = copy_of(value);
  auto walked = walk_in_place(copy, report);
  if (!walked) return Err{std::move(walked).error()};
  return copy;
}

Result<RedactedJson, Refused> redact_json(const json& value) {
  Report report;
  auto copy = walk(value, report);
  if (!copy) return Err{std::move(copy).error()};
  return RedactedJson{std::move(*copy), std::move(report)};
}

Result<RedactedJson, Refused> redact_json(json&& value) {
  Report report;
  json owned = std::move(value);
  auto walked = walk_in_place(owned, report);
  if (!walked) return Err{std::move(walked).error()};
  return RedactedJson{std::move(owned), std::move(report)};
}

}  // namespace tarvo::capture
