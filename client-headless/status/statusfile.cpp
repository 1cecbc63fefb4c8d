/*
 * Names the peers file, writes its opening and the status file's reference to it, and merges the
 * pair back into one Status. The process id, start ticks and generation written by statusPeersHead
 * are what loadStatusPeers compares with the decoded status. The count from statusPeersRef is
 * checked last.
 */
#include "status/statusfile.h"

#include "base/fsutil.h"
#include "base/json.h"
#include "status/statusdoc.h"

namespace vexo {

std::string statusPeersPath(const std::string& statusPath) {
  const size_t slash = statusPath.find_last_of('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = statusPath;
  // The length test keeps a file named just ".json" whole. For "a/status.json", nameAt is 2 and 13
  // > 7, so the stem is "a/status".
  if (stem.size() > nameAt + 5 && stem.ends_with(".json")) stem.resize(stem.size() - 5);
  return stem + "-peers.json";
}

std::string statusPeersHead(long pid, uint64_t processStart, uint64_t generation) {
  return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"process_start_ticks\": " + std::to_string(processStart) +
         ",\n  \"generation\": " + std::to_string(generation) + ",\n  \"peers\": [";
}

std::string statusPeersRef(uint64_t generation, size_t count) {
  return "  \"peers_file\": {\"generation\": " + std::to_string(generation) + ", \"count\": " +
         std::to_string(count) + "}\n}\n";
}

bool loadStatusPeers(const std::string& statusPath, Status& s, std::string& error) {
  // Without a reference there is nothing to merge, and `s.peers` stays as decoded.
  if (!s.peersFile) return true;
  const std::string path = statusPeersPath(statusPath);
  std::string text;
  if (readWholeFile(path, text, error, 64u << 20) != ReadStatus::Ok) return false;
  Json doc;
  if (!decodeJsonValue(text, doc, &error) || !doc.is_object()) {
    error = path + " is damaged: " + (error.empty() ? "not a JSON object" : error);
    return false;
  }
  auto number = [&](const char* key) -> double {
    auto it = doc.find(key);
    // A missing or non-numeric key becomes -1, which no unsigned generation or tick count equals.
    return it != doc.end() && it->is_number() ? it->get<double>() : -1;
  };
  if (number("pid") != static_cast<double>(s.pid) ||
      number("process_start_ticks") != static_cast<double>(s.processStart) ||
      number("generation") != static_cast<double>(s.peersFile->generation)) {
    error = path + " is not the one the status file names";
    return false;
  }
  auto peers = doc.find("peers");
  std::vector<PeerStatus> list;
  if (peers == doc.end() || !decodeStatusPeers(*peers, list, error)) {
    error = path + " is damaged: " + (error.empty() ? "\"peers\" is not a list" : error);
    return false;
  }
  if (list.size() != s.peersFile->count) {
    error = path + " lists " + std::to_string(list.size()) + " peers, the status file " +
            std::to_string(s.peersFile->count);
    return false;
  }
  // `s` changes only here, after every check, so a failed load leaves it as it was.
  s.peers = std::move(list);
  s.peersFile.reset();
  return true;
}

}  // namespace vexo
