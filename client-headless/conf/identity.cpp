#include "conf/identity.h"

#include <limits.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "base/text.h"
#include "conf/settings.h"

namespace vexo {

std::string getHostname() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string getMachineID() {
  std::string content, error;
  if (readWholeFile(settings().machineIdPath, content, error) != ReadStatus::Ok) {
    return "node_" + getHostname();
  }
  return trimSpace(content);
}

std::string parseOsReleaseId(const std::string& content) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (line.substr(0, 3) == "ID=") {
      std::string_view v = line.substr(3);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      return std::string(v);
    }
    start = end + 1;
  }
  return "linux";
}

std::string getOS() {
  std::string content, error;
  if (readWholeFile(settings().osReleasePath, content, error) != ReadStatus::Ok) return "linux";
  return parseOsReleaseId(content);
}

}  // namespace vexo
