#pragma once
// When a node tells the coordinator its own addresses (POST /node/endpoints):
// after every join, and when the set changes, at most once a check period.
// The schedule has no I/O: the caller reads the host's addresses, sends
// (reportEndpoints), and says how it went.
//
// A coordinator that refuses the report, or does not know the request at all,
// gets one line the first time; further reports stay quiet until one is
// taken. A failed report is not repeated every period: the next change or
// join tries again (a coordinator without the request would be asked forever).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coord/http.h"

namespace vexo {

class EndpointReport {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit EndpointReport(std::chrono::milliseconds gap = std::chrono::seconds(10)) : gap_(gap) {}

  /// A join succeeded: the next chance reports, whatever was reported before.
  void joined() { owed_ = true; }
  /// The set of this host's endpoints now (in a stable order): true when it is
  /// to be sent now. Nothing is due before the first join.
  bool due(const std::vector<std::string>& set, time_point now);
  /// How the report that due() asked for went; true when the failure is to be
  /// said (the first of a run of failures).
  bool sent(bool ok, time_point now);

 private:
  std::chrono::milliseconds gap_;
  bool owed_ = false, everJoined_ = false, quiet_ = false;
  std::optional<std::vector<std::string>> last_;  // the set last sent (or tried)
  std::optional<time_point> sentAt_;
};

/// The body of the report: `{"endpoints":[…],"network_id":…,"node_id":…}`,
/// compact, keys ascending.
std::string endpointsRequestBody(const std::string& networkId, const std::string& nodeId,
                                 const std::vector<std::string>& endpoints);

/// Whether a report's outcome is a failure: a transport failure, a reply
/// whose `success` is the boolean false, a 404 or any other error status.
/// `why` then says which, for the line.
bool endpointReportFailed(const HttpResult& r, std::string& why);

/// Tells the coordinator this host's own endpoints (POST /node/endpoints).
/// Prints nothing; false with `why` set when it was not taken.
bool reportEndpoints(const std::vector<std::string>& endpoints, std::string& why);

}  // namespace vexo
