#pragma once
// Addresses and prefixes written as text in the tables of the unit tests.
#include <cstdint>

#include "net/routes.h"

namespace vexo::testing {

inline uint32_t ip(const char* t) { return *parseIPv4Strict(t); }
inline Prefix pre(const char* t) { return *parsePrefix(t); }

}  // namespace vexo::testing
