/*
 * Checks how a line of device query output becomes a Device, how the memory figures of several
 * devices lead to a warning text, and how the result is written as JSON. parse_row yields one
 * device or nothing. The other functions take a Support, which is either Available with a list of
 * devices or Unavailable with a reason, so the tests build those by hand and need no real
 * hardware.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/probe.hpp"

namespace tarvo::host {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Device; inside the unnamed namespace below it would not be found, and failures would show raw
// bytes.
void PrintTo(const Device& d, std::ostream* os) {
  *os << to_json(Available{{d}}).dump();
}

namespace {

// Temperature and power are fixed, as the memory tests do not depend on them.
Device a100(std::uint32_t index, std::uint64_t used, std::uint64_t total, std::uint32_t util) {
  return Device{index, "NVIDIA A100-SXM4-80GB", used, total, util, 45, 71.5};
}

TEST(HostDevice, ParsesQueryRows) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Device> device;
  };
  // The first five fields are required: a missing or unreadable index, memory figure or
  // utilisation drops the row. Temperature and power are optional and merely become absent, even
  // when the number is too large. The limits follow the field types: 4294967295 is the last index
  // that fits 32 bits, and 18446744073709551616 is one past the 64-bit maximum.
  const std::vector<Case> cases = {
      {"full row", "0, NVIDIA A100-SXM4-80GB, 1024, 81920, 37, 45, 71.5",
       Device{0, "NVIDIA A100-SXM4-80GB", 1024, 81920, 37, 45, 71.5}},
      {"power [N/A]", "0, NVIDIA A100-SXM4-80GB, 1024, 81920, 37, 45, [N/A]",
       Device{0, "NVIDIA A100-SXM4-80GB", 1024, 81920, 37, 45, std::nullopt}},
      {"temperature [N/A]", "3, Tesla T4, 0, 15360, 0, [N/A], 9.87",
       Device{3, "Tesla T4", 0, 15360, 0, std::nullopt, 9.87}},
      {"utilisation [N/A] removes the device",
       "0, NVIDIA A100-SXM4-80GB, 1024, 81920, [N/A], 45, 71.5", std::nullopt},
      {"index [N/A]", "[N/A], GPU, 1, 2, 3", std::nullopt},
      {"memory used [N/A]", "0, GPU, [N/A], 2, 3", std::nullopt},
      {"memory total [N/A]", "0, GPU, 1, [N/A], 3", std::nullopt},
      {"five fields", "1, GPU, 1, 2, 3", Device{1, "GPU", 1, 2, 3, std::nullopt, std::nullopt}},
      {"four fields", "1, GPU, 1, 2", std::nullopt},
      {"six fields", "1, GPU, 1, 2, 3, 60", Device{1, "GPU", 1, 2, 3, 60, std::nullopt}},
      {"further fields ignored", "1, GPU, 1, 2, 3, 60, 100, extra, more",
       Device{1, "GPU", 1, 2, 3, 60, 100.0}},
      {"empty name kept", "1, , 1, 2, 3", Device{1, "", 1, 2, 3, std::nullopt, std::nullopt}},
      {"no spaces and tabs around fields", "2,GPU,\t5\t,6 ,7", Device{2, "GPU", 5, 6, 7, {}, {}}},
      {"unicode white space trimmed", "\u00a02\u00a0,GPU\u3000,5,6,7",
       Device{2, "GPU", 5, 6, 7, {}, {}}},
      {"plus sign reads", "+2, GPU, +5, 6, 7", Device{2, "GPU", 5, 6, 7, {}, {}}},
      {"sign alone does not", "+, GPU, 5, 6, 7", std::nullopt},
      {"minus does not", "-1, GPU, 5, 6, 7", std::nullopt},
      {"fractions do not", "1, GPU, 5.0, 6, 7", std::nullopt},
      {"index beyond 32 bits", "4294967296, GPU, 5, 6, 7", std::nullopt},
      {"index at the 32-bit limit", "4294967295, GPU, 5, 6, 7",
       Device{4294967295u, "GPU", 5, 6, 7, {}, {}}},
      {"memory beyond 64 bits", "1, GPU, 18446744073709551616, 6, 7", std::nullopt},
      {"temperature beyond 32 bits is absent", "1, GPU, 5, 6, 7, 4294967296, 1",
       Device{1, "GPU", 5, 6, 7, std::nullopt, 1.0}},
      {"power in the float grammar", "1, GPU, 5, 6, 7, 50, 1e2",
       Device{1, "GPU", 5, 6, 7, 50, 100.0}},
      {"arabic-indic digits do not read", "\xd9\xa1, GPU, 5, 6, 7", std::nullopt},
      {"header row", "index, name, memory.used [MiB], memory.total [MiB], utilization.gpu [%]",
       std::nullopt},
      {"empty line", "", std::nullopt},
      {"error text", "No devices were found", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_row(c.line), c.device);
  }
  // NaN differs from itself, so this row cannot be compared as a whole Device in the table above.
  const auto nan_power = parse_row("1, GPU, 5, 6, 7, 50, NaN");
  // Checks the row and then its power before the next line dereferences both.
  ASSERT_TRUE(nan_power && nan_power->power_w);
  EXPECT_TRUE(std::isnan(*nan_power->power_w));
}

TEST(HostDevice, WordsForeignMemory) {
  // The card is at 78000 / 80000 = 97.5%, which rounds to the even 98. The gap to 40% is 57.5%,
  // which rounds to 58.
  const std::string text_98_40_58 =
      "the card is at 98% memory but the engine's KV cache is only at 40%. Roughly 58% of the "
      "device is held by another process \u2014 engine telemetry alone cannot show you this.";
  struct Case {
    const char* name;
    Support support;
    std::optional<double> kv;
    std::optional<std::string> text;
  };
  // A text needs a memory fraction above 0.85 and a wide enough gap to the cache: 0.275 is too
  // small, 0.3125 suffices. The third percentage is the rounded gap itself, not the difference of
  // the two rounded numbers: 0.875 and 0.5625 print as 88 and 56, but their gap of 0.3125 prints
  // as 31, not 32. Halves go to the even number, so 86.5 prints as 86 and 36.5 as 36. The busiest
  // device is the one with the largest memory fraction.
  const std::vector<Case> cases = {
      {"difference of the rounded percentages", Available{{a100(0, 78000, 80000, 90)}}, 0.4,
       text_98_40_58},
      {"gap of 0.275 is not enough", Available{{a100(0, 78000, 80000, 90)}}, 0.7, std::nullopt},
      {"busiest device decides", Available{{a100(0, 100, 80000, 5), a100(1, 78000, 80000, 90)}},
       0.4, text_98_40_58},
      {"devices without a total are skipped",
       Available{{a100(0, 5, 0, 5), a100(1, 78000, 80000, 90)}}, 0.4, text_98_40_58},
      {"every total zero", Available{{a100(0, 5, 0, 5), a100(1, 7, 0, 5)}}, 0.0, std::nullopt},
      {"kv absent", Available{{a100(0, 78000, 80000, 90)}}, std::nullopt, std::nullopt},
      {"kv NaN", Available{{a100(0, 78000, 80000, 90)}}, std::numeric_limits<double>::quiet_NaN(),
       std::nullopt},
      {"exactly 0.85 is not above", Available{{a100(0, 68000, 80000, 90)}}, 0.0, std::nullopt},
      {"just above 0.85", Available{{a100(0, 68001, 80000, 90)}}, 0.0,
       "the card is at 85% memory but the engine's KV cache is only at 0%. Roughly 85% of the "
       "device is held by another process \u2014 engine telemetry alone cannot show you this."},
      {"gap of 0.25 is not enough", Available{{a100(0, 70000, 80000, 90)}}, 0.625, std::nullopt},
      {"gap of 0.3125, halves to even", Available{{a100(0, 70000, 80000, 90)}}, 0.5625,
       "the card is at 88% memory but the engine's KV cache is only at 56%. Roughly 31% of the "
       "device is held by another process \u2014 engine telemetry alone cannot show you this."},
      {"86.5 and 36.5 go down to even", Available{{a100(0, 69200, 80000, 90)}}, 0.5,
       "the card is at 86% memory but the engine's KV cache is only at 50%. Roughly 36% of the "
       "device is held by another process \u2014 engine telemetry alone cannot show you this."},
      {"unavailable", Unavailable{"no driver"}, 0.1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foreign_memory(c.support, c.kv), c.text);
  }
}

TEST(HostDevice, LargestMemoryFraction) {
  EXPECT_EQ(largest_memory_fraction(Unavailable{"x"}), std::nullopt);
  // A total of zero gives no fraction, so a list with only such devices has no largest one.
  EXPECT_EQ(largest_memory_fraction(Available{{a100(0, 1, 0, 0)}}), std::nullopt);
  // The fractions are 20 / 80 = 0.25 and 60 / 80 = 0.75; the third device has no total and is
  // skipped, not divided by zero.
  EXPECT_DOUBLE_EQ(*largest_memory_fraction(
                       Available{{a100(0, 20, 80, 0), a100(1, 60, 80, 0), a100(2, 1, 0, 0)}}),
                   0.75);
}

TEST(HostDevice, WritesSupportAsJson) {
  // JSON has no infinity, so this power is written as null, just like the absent temperature. The
  // members stay in the object in both cases.
  Device nan_power{1, "T4", 2, 15360, 0, std::nullopt, std::numeric_limits<double>::infinity()};
  // The expected keys are in alphabetical order, not in the order of the struct, because
  // nlohmann::json sorts object keys.
  EXPECT_EQ(to_json(Available{{a100(0, 1024, 81920, 37), nan_power}}).dump(),
            "{\"devices\":[{\"index\":0,\"memory_total_mib\":81920,\"memory_used_mib\":1024,"
            "\"name\":\"NVIDIA A100-SXM4-80GB\",\"power_w\":71.5,\"temperature_c\":45,"
            "\"utilisation_pct\":37},{\"index\":1,\"memory_total_mib\":15360,"
            "\"memory_used_mib\":2,\"name\":\"T4\",\"power_w\":null,\"temperature_c\":null,"
            "\"utilisation_pct\":0}],\"status\":\"available\"}");
  EXPECT_EQ(to_json(Unavailable{"nvidia-smi ran but reported no devices"}).dump(),
            "{\"reason\":\"nvidia-smi ran but reported no devices\",\"status\":\"unavailable\"}");
}

}  // namespace
}  // namespace tarvo::host
