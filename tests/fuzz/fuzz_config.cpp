// Configuration decoding: never crashes, and whatever it accepts survives a
// save and a load unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vexo::Config c;
  std::string error;
  if (!vexo::decodeConfig(bytes, c, error)) {
    if (error.empty()) std::abort();  // a failure always says why
    return 0;
  }
  vexo::Config back;
  if (!vexo::decodeConfig(vexo::encodeConfig(c), back, error) || !(back == c)) std::abort();
  return 0;
}
