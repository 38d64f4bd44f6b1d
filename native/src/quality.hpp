// The photo quality tiers: the words a folder link stores and the compression command reads,
// and the limits of the capped tiers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace snapvale {

enum class QualityTier : uint8_t { standard, high_resolution, maximum, original };

// Words are compared byte for byte, case included and untrimmed; a word that is no tier's name
// or alias is the standard tier, so an unknown word never fails an upload.
constexpr QualityTier parse_tier(std::string_view word) {
  if (word == "high" || word == "hi_res" || word == "high_resolution") {
    return QualityTier::high_resolution;
  }
  if (word == "max" || word == "maximum") return QualityTier::maximum;
  if (word == "original" || word == "originals") return QualityTier::original;
  return QualityTier::standard;
}

constexpr std::string_view tier_word(QualityTier tier) {
  switch (tier) {
    case QualityTier::high_resolution:
      return "high_resolution";
    case QualityTier::maximum:
      return "maximum";
    case QualityTier::original:
      return "original";
    case QualityTier::standard:
      break;
  }
  return "standard";
}

// The original tier is a byte-for-byte copy; the others are re-encoded under a byte cap.
constexpr bool is_capped(QualityTier tier) { return tier != QualityTier::original; }

struct LevelLimits {
  uint64_t cap;
  uint64_t target;
  uint8_t default_quality;
  uint8_t lowest_quality;
  uint8_t highest_quality;
};

// Indexed by the capped tiers in their order.
inline constexpr std::array<LevelLimits, 3> CAPPED_LIMITS = {{
    {614400, 512000, 78, 66, 88},
    {2621440, 2464153, 88, 62, 94},
    {10485760, 9961472, 96, 82, 97},
}};

// The row of a capped tier; the original tier, which is never encoded, gets the maximum row.
constexpr const LevelLimits& level_limits(QualityTier tier) {
  return CAPPED_LIMITS[std::min<size_t>(static_cast<size_t>(tier), CAPPED_LIMITS.size() - 1)];
}

}  // namespace snapvale
