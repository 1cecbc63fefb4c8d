#pragma once
// The status document: a Status as the JSON of the status file, and back.
// No I/O but for processStartTicks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "status/model.h"

namespace vexo {

/// Indented JSON with times as UTC "YYYY-MM-DDTHH:MM:SSZ" and absent values as null.
std::string encodeStatus(const Status& s);
/// One peer's line of encodeStatus, without indentation or separator.
std::string encodeStatusPeer(const PeerStatus& p);
/// The inverse of encodeStatus; false with `error` set for anything else.
/// Also reads the client's own status file, whose peers are elsewhere
/// (`peersFile` set, `peers` empty).
bool decodeStatus(const std::string& text, Status& out, std::string& error);
/// The value of a "peers" key: a list of peers as encodeStatusPeer writes them.
bool decodeStatusPeers(const Json& list, std::vector<PeerStatus>& out, std::string& error);

std::string formatUtc(int64_t unixSeconds);
bool parseUtc(const std::string& text, int64_t& unixSeconds);

/// Field 22 of /proc/PID/stat; 0 when the process does not exist.
uint64_t processStartTicks(long pid);

/// The document up to its peers: encodeStatus lists them next, the client's
/// own file names the generation of its peers file instead.
std::string statusHead(const Status& s);
/// What comes before the first peer line and before each further one.
inline constexpr std::string_view kFirstPeer = "\n    ", kNextPeer = ",\n    ";
/// The end of the document after `peers` peer lines.
std::string_view statusEnd(size_t peers);

}  // namespace vexo
