#include "conf/settings.h"

namespace vexo {

std::string hostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace vexo
