#pragma once
// Facts about the host that identify the node to the coordinator.
#include <string>

namespace vexo {

/// The host name, or "" when it cannot be obtained.
std::string getHostname();

/// The machine-id file's content trimmed of white space, or "node_" and the
/// host name when the file cannot be read.
std::string getMachineID();

/// The ID= value of the os-release file, or "linux".
std::string getOS();

/// The value of the first line that begins with "ID=", with double quotes
/// stripped from both ends; "linux" when there is none.
std::string parseOsReleaseId(const std::string& content);

}  // namespace vexo
