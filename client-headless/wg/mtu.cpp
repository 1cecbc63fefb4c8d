#include "wg/mtu.h"

#include <stdlib.h>

#include <charconv>

#include "base/console.h"
#include "base/json.h"

namespace vexo {

namespace {

std::optional<int> mtu;

}  // namespace

bool parseMtu(std::string_view text, int& out, std::string& why) {
  // Digits only: a sign, blanks or a unit are more likely a typing slip than
  // something to guess the meaning of.
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() < '0' || text.front() > '9' || ptr != end || ec == std::errc::invalid_argument) {
    why = "not a whole number";
    return false;
  }
  if (ec == std::errc::result_out_of_range || value < kMinMtu || value > kMaxMtu) {
    why = "out of range";
    return false;
  }
  out = value;
  return true;
}

bool configureMtu() {
  const char* v = ::getenv("VEXO_MTU");
  if (v == nullptr || *v == '\0') return true;
  int value = 0;
  std::string why;
  if (!parseMtu(v, value, why)) {
    println("❌ VEXO_MTU 无效:", quoteJson(v), "(" + why + ": the MTU must be a whole number from 1280 to 9000)");
    return false;
  }
  mtu = value;
  return true;
}

std::optional<int> interfaceMtu() { return mtu; }

}  // namespace vexo
