/*
 * Measures the network with up to five probes and gathers their outcomes in one NetworkAssessment.
 * ProbeNetworkAssessment turns the budget into one step time-out and passes it to each probe,
 * which reports failure only through its result: false, 0 or fields left as they were. The speed
 * probes time a transfer with the clock from the options and share MbpsOf for the sum. The
 * geolocation answer goes through DecodeGeolocationAnswer, which writes the location fields
 * together or not at all.
 */
#include "core/netinfo/network_assessment.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/json.h"
#include "core/p2p/host_resolve.h"
#include "core/startup/startup_probe.h"
#include "core/webrtc/stream_conn.h"

namespace pelorvane::core {

namespace {

constexpr size_t kMaxSpeedTestBody = 64u << 20;

bool success(int status) { return status >= 200 && status < 300; }

// The UDP probe counts a server only when it answers a Binding within the step.
bool probeUDPReachable(const Context& ctx, std::string_view server, Duration timeout) {
  auto [c, cancel] = WithTimeout(ctx, timeout);
  ScopedCancel guard(cancel);
  return CheckStunBindingUdp(c, server).has_value();
}

bool probeTCPReachable(const Context& ctx, std::string_view endpoint, Duration timeout) {
  // One deadline covers both the name lookup and the connection, so a slow lookup leaves less time
  // to connect.
  auto [c, cancel] = WithTimeout(ctx, timeout);
  ScopedCancel guard(cancel);
  auto addr = ResolveHostPort(c, endpoint);
  if (!addr) return false;
  auto conn = webrtc::DialTcp(c, *addr);
  if (!conn) return false;
  (*conn)->Close();
  return true;
}

void fetchPublicIPAndGeo(const Context& ctx, const std::string& host, Duration timeout, NetworkAssessment& out) {
  http::ClientOptions co;
  co.timeout = timeout;
  co.maxBodyBytes = kMaxGeolocationBody;
  auto resp = http::Client(co).Get(
      ctx, "http://" + host + "/json/?fields=status,query,country,regionName,city,district");
  if (!resp || !success(resp->status)) return;
  (void)DecodeGeolocationAnswer(resp->body, out);
}

double probeDownloadMbps(const Context& ctx, const AssessmentOptions& o, Duration timeout) {
  http::ClientOptions co;
  co.timeout = timeout;
  co.maxBodyBytes = kMaxSpeedTestBody;
  co.extraCAFile = o.extraCAFile;
  http::Request req;
  req.url = "https://" + o.speedTestHost + "/__down?bytes=" + std::to_string(kSpeedTestDownloadBytes);
  uint64_t bytes = 0;
  // Counts the bytes that arrive instead of keeping them, so the speed rests on what was delivered
  // and not on the size asked for.
  req.bodySink = [&](std::string_view piece) -> Status {
    bytes += piece.size();
    return Ok();
  };
  // The clock starts before the request is made, so connection set-up counts as transfer time and
  // lowers the figure somewhat.
  const TimePoint start = o.clock->Now();
  auto resp = http::Client(co).Do(ctx, req);
  if (!resp || !success(resp->status) || bytes == 0) return 0;
  return MbpsOf(bytes, o.clock->Now() - start);
}

double probeUploadMbps(const Context& ctx, const AssessmentOptions& o, Duration timeout) {
  auto payload = RandomBytes(kSpeedTestUploadBytes);
  if (!payload) return 0;
  http::ClientOptions co;
  co.timeout = timeout;
  co.maxBodyBytes = kMaxSpeedTestBody;
  co.extraCAFile = o.extraCAFile;
  http::Request req;
  req.method = "POST";
  req.url = "https://" + o.speedTestHost + "/__up";
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body.assign(payload->begin(), payload->end());
  req.bodySink = [](std::string_view) -> Status { return Ok(); };
  const TimePoint start = o.clock->Now();
  auto resp = http::Client(co).Do(ctx, req);
  // The answer's status and body do not matter once it arrived.
  if (!resp && !http::ResponseArrived(resp.error())) return 0;
  return MbpsOf(kSpeedTestUploadBytes, o.clock->Now() - start);
}

}  // namespace

bool DecodeGeolocationAnswer(std::string_view body, NetworkAssessment& out) {
  auto doc = ParseJson(body, kMaxGeolocationBody);
  if (!doc || !doc->is_object()) return false;
  auto status = GetOptionalString(*doc, "status");
  if (!status || !*status || **status != "success") return false;
  // The values wait here until all five have been read, so a wrong type in the last one cannot
  // leave half a location in out. A missing member becomes an empty string.
  std::string fields[5];
  const char* keys[5] = {"query", "country", "regionName", "city", "district"};
  for (int i = 0; i < 5; i++) {
    auto v = GetOptionalString(*doc, keys[i]);
    if (!v) return false;  // a wrong type spoils the whole answer
    fields[i] = v->value_or("");
  }
  out.PublicIP = fields[0];
  out.Country = fields[1];
  out.Region = fields[2];
  out.City = fields[3];
  out.District = fields[4];
  return true;
}

// 1,048,576 bytes in 2 s are 8 units of 2^20 bits, so 4 Mbps. An elapsed time of zero or less
// gives 0 instead of a division by zero.
double MbpsOf(uint64_t bytes, Duration elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  if (secs <= 0) return 0;
  return double(bytes) * 8 / 1024 / 1024 / secs;
}

// A budget of 9 s gives 3 s a step, and one of 3 s gives 1 s, raised to 2 s. The budget is no
// limit on the total: five steps of 3 s can take 15 s.
Duration AssessmentStepTimeout(Duration budget) {
  if (budget <= Duration::zero()) budget = kAssessmentDefaultBudget;
  return std::max<Duration>(budget / 3, kAssessmentMinStep);
}

NetworkAssessment ProbeNetworkAssessment(const Context& ctx, Duration budget, std::string_view stunServer,
                                         std::string_view tcpEndpoint, const AssessmentOptions& options) {
  // Works on a copy, so that the default clock can be filled in without touching the caller's
  // options.
  AssessmentOptions o = options;
  if (!o.clock) o.clock = Clock::Real();
  const Duration step = AssessmentStepTimeout(budget);
  NetworkAssessment a;
  a.STUNServer = std::string(stunServer);
  a.TURNServer = std::string(tcpEndpoint);
  if (!stunServer.empty()) a.STUNReachable = probeUDPReachable(ctx, stunServer, step);
  if (!tcpEndpoint.empty()) a.TURNReachable = probeTCPReachable(ctx, tcpEndpoint, step);
  if (!o.geolocationHost.empty()) fetchPublicIPAndGeo(ctx, o.geolocationHost, step, a);
  if (!o.speedTestHost.empty()) {
    a.DownloadMbps = probeDownloadMbps(ctx, o, step);
    a.UploadMbps = probeUploadMbps(ctx, o, step);
  }
  return a;
}

}  // namespace pelorvane::core
