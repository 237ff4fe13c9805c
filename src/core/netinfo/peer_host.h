// The peer-to-peer host of the network profile: a fresh Ed25519 identity per
// start, a TCP listener and a UDP socket on every IPv4 interface (ports
// chosen by the system) that serve nothing, and the facts the profile takes
// from it: the peer ID, the listen addresses and the reachability. Router
// port mapping forwards the same ports.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::core {

// The peer ID of an Ed25519 public key: base58 of the identity multihash of
// its protobuf form (bytes 00 24 08 01 12 20, then the key).
std::string PeerIDFromEd25519(const Ed25519PublicKey& key);
// The key back from a peer ID of that form.
Result<Ed25519PublicKey> Ed25519FromPeerID(std::string_view peerID);

// "/ip4/<ip>/tcp/<port>" and "/ip4/<ip>/udp/<port>/quic-v1" for every IPv4
// address of every interface that is up, sorted.
std::vector<std::string> HostListenAddrs(int tcpPort, int udpPort);

class LibP2PManager {
 public:
  // The manager's own context is a child of parent; when it ends the
  // running host is closed.
  explicit LibP2PManager(const Context& parent);
  ~LibP2PManager();
  LibP2PManager(const LibP2PManager&) = delete;
  LibP2PManager& operator=(const LibP2PManager&) = delete;

  // Nothing when a host runs; fails once the manager's context has ended.
  Status Start();
  Status Stop();
  // A new host (identity and ports) in place of the running one; nothing
  // when none runs.
  Status RefreshWithTURNConfig();

  bool IsReady() const;
  std::string PeerID() const;
  std::vector<std::string> ListenAddrs() const;
  // "Public" or "Private" when known; this host learns neither: "Unknown".
  std::string Reachability() const;

  struct Host;

 private:
  Result<std::shared_ptr<Host>> newHost();
  // Forgets the running host and its addresses (outside the lock it is closed by the caller).
  std::shared_ptr<Host> takeHost();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Host> host_;
  std::vector<std::string> addrs_;
};

}  // namespace pelorvane::core
