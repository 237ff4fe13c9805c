// A relay for mesh nodes on 127.0.0.1: TLS with a test certificate, the
// node framing of core/mesh, forwarding between node keys registered with
// proof of their private half. Faults
// can be scripted per forwarded packet (drop, delay, flip a byte, replay, cut
// both connections), and it records what it saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/mesh/relay_map.h"

namespace pelorvane::testing {

class MeshRelay {
 public:
  enum class Fault { None, Drop, Flip, Replay, Cut };
  struct Packet {
    std::array<uint8_t, 32> src{}, dst{};
    uint8_t kind = 0;        // core::mesh::PacketKind
    uint32_t stream = 0;
    uint64_t dataIndex = 0;  // the sender's Data packets before this one
    size_t size = 0;         // bytes after the packet header
  };
  struct Seen {
    uint64_t registered = 0, refused = 0, forwarded = 0, dropped = 0, peerGone = 0;
    uint64_t unproven = 0;  // registrations refused for a proof that does not fit
    uint64_t dataBytes = 0;
    uint64_t watchHits = 0;  // packets holding the watched bytes
  };

  // nullptr when it cannot start.
  static std::unique_ptr<MeshRelay> Start();
  // Presenting the given certificate and key (PEM) instead of a fresh one.
  static std::unique_ptr<MeshRelay> Start(const std::string& certPEM, const std::string& keyPEM);
  ~MeshRelay();

  int Port() const;
  // "sha256-raw:" + hex of the certificate it presents.
  const std::string& CertName() const { return certName_; }
  // The region of one node naming this relay (region 901, node "pelorvane-1").
  core::mesh::RelayRegion Region() const;

  // Decides the fault for each Send packet (called on the relay's threads).
  void SetFault(std::function<Fault(const Packet&)> fn);
  // Every forwarded packet waits this long first.
  void SetDelay(Duration d);
  // Counts packets whose bytes hold needle.
  void Watch(Bytes needle);
  Seen Stats() const;
  // Sends raw frame bytes to the node registered with key dst.
  bool Inject(const std::array<uint8_t, 32>& dst, ByteView frames);
  // Closes every node connection (the relay keeps listening).
  void CutAll();

  struct Impl;

 private:
  MeshRelay() = default;
  std::shared_ptr<Impl> impl_;
  std::string certName_;
};

}  // namespace pelorvane::testing
