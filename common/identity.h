// The module's identity values and version texts.
#ifndef VORLAN_COMMON_IDENTITY_H
#define VORLAN_COMMON_IDENTITY_H

#include <cstdint>

namespace vorlan {

// Packs four-character codes into 32-bit numbers at compile time and keeps the version as number
// and text; a literal of another length does not compile.
constexpr uint32_t fourcc(const char (&code)[5]) {
    // The uint8_t step stops a negative char from spreading sign bits over the other octets.
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr uint32_t kProductId = fourcc("KWTL");
constexpr uint32_t kFeatureId = fourcc("Tmpl");
// One octet per part, 03 03 00 00, matching kVersionText; change both together.
constexpr uint32_t kVersion = 0x03030000;
constexpr const char kVersionText[] = "3.3.0.0";
constexpr const char kFeatureName[] = "Vorlan";
constexpr const char kFeatureDescription[] = "Vorlan data collection component";

// 'K' is 0x4B and lands in the top octet.
static_assert(kProductId == 0x4B57544C, "product code packs first character highest");
static_assert(kFeatureId == 0x546D706C, "feature code packs first character highest");

}  // namespace vorlan

#endif
