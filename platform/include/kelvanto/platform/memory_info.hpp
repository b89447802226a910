#pragma once

#include <cstdint>

namespace kelvanto::platform {

inline constexpr const char* kTestTotalMemoryVariable = "KELVANTO_TEST_TOTAL_MEMORY_BYTES";

// The machine's total physical memory in bytes; 0 when it cannot be read. A decimal number in
// KELVANTO_TEST_TOTAL_MEMORY_BYTES stands in for the machine's figure (an unreadable one is ignored).
std::uint64_t total_memory_bytes();

}  // namespace kelvanto::platform
