// A scriptable STUN server for tests: UDP and TCP on one port of a loopback
// address. By default it answers every Binding request with a Binding success
// carrying the sender's address; a responder replaces the answers (several,
// none for silence, any bytes for malformed ones) and a delay on a Clock
// (a FakeClock in tests) holds them back. Built from raw bytes, so it shares
// nothing with the client's own STUN codec.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pelorvane::testing {

using Bytes = std::vector<uint8_t>;

struct StunRequest {
  Bytes bytes;
  std::array<uint8_t, 4> fromIp{};
  uint16_t fromPort = 0;
  bool tcp = false;
  // The request's transaction ID (bytes 8..19).
  std::array<uint8_t, 12> tid() const;
};

namespace stunwire {
struct Attr {
  uint16_t type = 0;
  Bytes value;
  // Written as the attribute's length instead of the real one (to overrun).
  std::optional<uint16_t> declaredLength;
};
// A message: type, magic cookie, tid, then the attributes padded to 4 bytes.
Bytes Message(uint16_t type, const std::array<uint8_t, 12>& tid, const std::vector<Attr>& attrs);
// Address attributes of family 1 (IPv4) or 2 (IPv6, 16 address bytes).
Attr XorMapped(std::array<uint8_t, 4> ip, uint16_t port, const std::array<uint8_t, 12>& tid, uint8_t family = 1);
Attr Mapped(std::array<uint8_t, 4> ip, uint16_t port, uint8_t family = 1, uint16_t type = 0x0001);
// RFC 5780 OTHER-ADDRESS.
inline Attr OtherAddress(std::array<uint8_t, 4> ip, uint16_t port) { return Mapped(ip, port, 1, 0x802C); }
// A Binding success (0x0101) with XOR-MAPPED-ADDRESS of the request's sender.
Bytes BindingSuccess(const StunRequest& req);
}  // namespace stunwire

class StunFake {
 public:
  using Responder = std::function<std::vector<Bytes>(const StunRequest&)>;
  struct Options {
    std::string host = "127.0.0.1";
    std::shared_ptr<Clock> clock;  // of the delay; Clock::Real() when null
  };

  // Starts on a port free for UDP and TCP; nullptr (reason in *why) on failure.
  static std::unique_ptr<StunFake> Start(Options options, std::string* why = nullptr);
  static std::unique_ptr<StunFake> Start() { return Start(Options{}); }
  ~StunFake();
  StunFake(const StunFake&) = delete;
  StunFake& operator=(const StunFake&) = delete;

  uint16_t port() const;
  std::string hostPort() const;  // "127.0.0.1:<port>"

  void SetResponder(Responder r);
  // Answers wait this long on the clock.
  void SetDelay(Duration d);

  size_t Requests() const;
  // TCP connections that the client closed.
  size_t ClosedConnections() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  bool WaitForClosedConnections(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  StunFake() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::testing
