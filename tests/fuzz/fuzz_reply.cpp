// Coordinator replies: any body decodes (to an empty reply at worst) and every
// value prints; and our writer's output of any text reads back as that text,
// with invalid UTF-8 replaced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "coord/coordinator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  vexo::CoordinatorReply reply = vexo::CoordinatorReply::decode(body);
  for (const char* key : {"success", "message", "ip_assigned", "cidr", "gateway", "dns", "peers"}) {
    (void)vexo::textForm(reply.get(key));
  }
  vexo::Json whole;
  if (vexo::decodeJsonValue(body, whole)) (void)vexo::textForm(&whole);

  vexo::Json back;
  if (!vexo::decodeJsonValue(vexo::quoteJson(body), back) || !back.is_string() ||
      back.get<std::string>() != vexo::sanitizeUtf8(body)) {
    std::abort();
  }
  return 0;
}
