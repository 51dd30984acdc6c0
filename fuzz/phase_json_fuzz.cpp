// Phase JSON from arbitrary bytes: reading never throws or crashes, and whatever reads as a
// phase writes back (in both forms) to text that reads as the same phase.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "router/phase.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto phase = tarvo::router::phase_from_text(text);
  if (!phase.ok()) {
    if (phase.error().empty()) std::abort();
    return 0;
  }
  auto written = tarvo::router::phase_from_text(tarvo::router::write_phase(*phase));
  if (!written.ok() || !(*written == *phase)) std::abort();
  auto generic = tarvo::router::phase_from_json(nlohmann::json(*phase));
  if (!generic.ok() || !(*generic == *phase)) std::abort();
  return 0;
}
