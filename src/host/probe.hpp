#pragma once
// The host's accelerators as `nvidia-smi` reports them, and the check for device memory that
// some other process holds.
//
//   Support s = probe();   // blocks up to ~2 s: run it on a blocking worker, never on the loop
//   auto text = foreign_memory(s, snapshot.kv_cache_used);
//
// `probe` never fails as a call: a missing, broken, hung or garbled tool comes back as
// `Unavailable` with a reason an operator can read. The child is always reaped.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::host {

// One accelerator, as one CSV row of the query.
struct Device {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t memory_used_mib = 0;
  std::uint64_t memory_total_mib = 0;
  std::uint32_t utilisation_pct = 0;
  std::optional<std::uint32_t> temperature_c;
  std::optional<double> power_w;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Available {
  std::vector<Device> devices;  // never empty, in the tool's row order
  friend bool operator==(const Available&, const Available&) = default;
};
struct Unavailable {
  std::string reason;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using Support = std::variant<Available, Unavailable>;

// Runs `nvidia-smi --query-gpu=... --format=csv,noheader,nounits` from the search path, waits up
// to two seconds (polling every 25 ms, draining its output meanwhile), kills it with SIGKILL on
// timeout, and parses the rows.
Support probe();

// One output row: index, name, memory used, memory total, utilisation, then optionally
// temperature and power. [N/A] in one of the first five numbers means no device; in the last
// two it means that figure is absent.
std::optional<Device> parse_row(std::string_view line);

// The largest memory_used / memory_total over the devices with a non-zero total; nullopt when
// unavailable or when no device reports a total.
std::optional<double> largest_memory_fraction(const Support& support);

// A text when the busiest card's memory is above 85% and more than 30 points above the engine's
// KV-cache use: something other than the engine holds the device.
std::optional<std::string> foreign_memory(const Support& support,
                                          std::optional<double> kv_cache_used);

// {"status":"available","devices":[...]} or {"status":"unavailable","reason":"..."}; an absent
// or non-finite figure is null.
nlohmann::json to_json(const Support& support);

}  // namespace tarvo::host
