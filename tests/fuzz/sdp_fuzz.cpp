// Remote session descriptions and candidates as peers send them: no input
// crashes; an accepted description written back parses to the same data
// section, and an accepted candidate written back parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/webrtc/ice_candidate.h"
#include "core/webrtc/sdp.h"
#include "fuzz_check.h"

using namespace pelorvane::core::webrtc;

namespace {

// Text that does not parse passes without a check. Text that does parse must survive ToString and
// a second Parse as an equal candidate, so the comparison is between records and the written text
// may differ from the input.
void candidateRoundTrip(std::string_view text) {
  auto c = IceCandidate::Parse(text);
  if (!c) return;
  (void)c->Endpoint();
  auto again = IceCandidate::Parse(c->ToString());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A refusal by either JSON reader skips only its own block, so the same bytes still reach the
  // candidate and SDP parsers below.
  if (auto d = ParseSessionDescriptionJson(in)) {
    auto back = ParseSessionDescriptionJson(SessionDescriptionToJson(*d));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->type == d->type && back->sdp == d->sdp);
  }
  if (auto c = ParseIceCandidateInitJson(in)) {
    auto back = ParseIceCandidateInitJson(IceCandidateInitToJson(*c));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *c);
    candidateRoundTrip(c->candidate);
  }
  // Without a newline, find gives npos and substr takes the whole input, so "abc" and "abc\nxyz"
  // both try "abc".
  candidateRoundTrip(in.substr(0, in.find('\n')));

  auto sdp = ParseSdp(in);
  if (!sdp) return 0;
  const DataSection& d = sdp->data;
  (void)RemoteMaxMessageSize(d, 256 << 10);
  for (const auto& c : d.candidates) candidateRoundTrip(c);
  // The parsed section counts go back into the rebuilt text, but only fields of the data section
  // are compared afterwards.
  auto again = ParseSdp(BuildSdp(d, 1, 2, sdp->sectionsBefore, sdp->sectionsAfter));
  FUZZ_CHECK(again.has_value());
  const DataSection& e = again->data;
  FUZZ_CHECK(e.iceUfrag == d.iceUfrag && e.icePwd == d.icePwd);
  FUZZ_CHECK(e.fingerprint.algorithm == d.fingerprint.algorithm && e.fingerprint.value == d.fingerprint.value);
  FUZZ_CHECK(e.setup == d.setup && e.sctpPort == d.sctpPort && e.maxMessageSize == d.maxMessageSize);
  FUZZ_CHECK(e.candidates == d.candidates && e.endOfCandidates == d.endOfCandidates);
  return 0;
}
