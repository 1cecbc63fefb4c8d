/*
 * Decides when the node's own endpoints are due, builds the request body and judges the reply. The
 * schedule only keeps state: joined() makes a report owed, due() picks the moment and records the
 * set, and sent() takes the result to mute repeated failures. reportEndpoints does the sending and
 * reads config.NetworkID and nodeID, so both must be set by then.
 */
#include "coord/endpointreport.h"

#include "base/json.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"

namespace vexo {

bool EndpointReport::due(const std::vector<std::string>& set, time_point now) {
  if (owed_) everJoined_ = true;
  if (!everJoined_) return false;
  // An owed report skips this comparison, so a join sends even an unchanged set.
  if (!owed_ && last_ && *last_ == set) return false;
  if (sentAt_ && now - *sentAt_ < gap_) return false;  // still wanted: the next check sends it
  owed_ = false;
  last_ = set;
  sentAt_ = now;
  return true;
}

bool EndpointReport::sent(bool ok, time_point /*now*/) {
  if (ok) {
    quiet_ = false;
    return false;
  }
  const bool say = !quiet_;
  quiet_ = true;
  // Results of fail, fail, ok, fail give true, false, false, true.
  return say;
}

std::string endpointsRequestBody(const std::string& networkId, const std::string& nodeId,
                                 const std::vector<std::string>& endpoints) {
  std::string body = "{\"endpoints\":[";
  for (size_t i = 0; i < endpoints.size(); ++i) body += (i ? "," : "") + quoteJson(endpoints[i]);
  return body + "],\"network_id\":" + quoteJson(networkId) + ",\"node_id\":" + quoteJson(nodeId) + "}";
}

bool endpointReportFailed(const HttpResult& r, std::string& why) {
  if (!r.ok) {
    why = r.error;
    return true;
  }
  const CoordinatorReply reply = CoordinatorReply::decode(r.body);
  // Tested before the status, so that the coordinator's own message wins over a bare HTTP code.
  if (reply.isBool("success", false)) {
    why = textForm(reply.get("message"));
    return true;
  }
  if (r.status == 404) {
    why = "the coordinator does not know /node/endpoints (HTTP 404)";
    return true;
  }
  if (r.status >= 400) {
    why = "HTTP " + std::to_string(r.status);
    return true;
  }
  return false;
}

bool reportEndpoints(const std::vector<std::string>& endpoints, std::string& why) {
  const std::string body = endpointsRequestBody(config.NetworkID, nodeID, endpoints);
  return !endpointReportFailed(HttpClient::shared().request(settings().coordinatorURL + "/node/endpoints", &body),
                               why);
}

}  // namespace vexo
