#include "core/netinfo/peer_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"

namespace pelorvane::core {

namespace {

// Identity multihash (0x00, length 36) of the protobuf public key
// {Type: Ed25519 (1), Data: 32 bytes}.
constexpr uint8_t kPeerIDPrefix[] = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};

Result<UniqueFd> boundSocket(int type) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return Failf("peer host socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return Failf("peer host bind: {}", std::strerror(errno));
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

std::string PeerIDFromEd25519(const Ed25519PublicKey& key) {
  Bytes b(std::begin(kPeerIDPrefix), std::end(kPeerIDPrefix));
  b.insert(b.end(), key.begin(), key.end());
  return Base58Encode(b);
}

Result<Ed25519PublicKey> Ed25519FromPeerID(std::string_view peerID) {
  auto b = Base58Decode(peerID);
  if (!b) return Fail(b.error());
  if (b->size() != sizeof kPeerIDPrefix + kEd25519PublicKeySize ||
      !std::equal(std::begin(kPeerIDPrefix), std::end(kPeerIDPrefix), b->begin()))
    return Fail("peer id is not an Ed25519 identity");
  Ed25519PublicKey key;
  std::copy(b->begin() + sizeof kPeerIDPrefix, b->end(), key.begin());
  return key;
}

std::vector<std::string> HostListenAddrs(int tcpPort, int udpPort) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char ip[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, ip, sizeof ip)) continue;
    out.push_back(fmt::format("/ip4/{}/tcp/{}", ip, tcpPort));
    out.push_back(fmt::format("/ip4/{}/udp/{}/quic-v1", ip, udpPort));
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct LibP2PManager::Host {
  std::string peerID;
  std::mutex mu;
  UniqueFd tcp, udp;
  uint64_t onDone = 0;

  Status Close() {
    std::lock_guard lk(mu);
    Status st = Ok();
    for (UniqueFd* fd : {&tcp, &udp})
      if (*fd && ::close(fd->release()) != 0 && st) st = Failf("peer host close: {}", std::strerror(errno));
    return st;
  }
};

LibP2PManager::LibP2PManager(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

LibP2PManager::~LibP2PManager() {
  (void)Stop();
}

Result<std::shared_ptr<LibP2PManager::Host>> LibP2PManager::newHost() {
  auto id = Ed25519Generate();
  if (!id) return Fail(id.error());
  auto h = std::make_shared<Host>();
  h->peerID = PeerIDFromEd25519(id->public_key);  // the private key is not needed: the host signs nothing
  auto tcp = boundSocket(SOCK_STREAM);
  if (!tcp) return Fail(tcp.error());
  // Nothing is accepted: a peer's connections wait in this short queue until the host closes.
  if (::listen(tcp->get(), 4) != 0) return Failf("peer host listen: {}", std::strerror(errno));
  auto udp = boundSocket(SOCK_DGRAM);
  if (!udp) return Fail(udp.error());
  h->tcp = std::move(*tcp);
  h->udp = std::move(*udp);
  return h;
}

Status LibP2PManager::Start() {
  std::unique_lock lk(mu_);
  if (host_) return Ok();
  // A host started now would be closed at once and still look ready.
  if (ctx_.Done()) return Fail(Error::Wrap(ctx_.Err(), "peer host stopped"));
  auto h = newHost();
  if (!h) return Fail(h.error());
  std::shared_ptr<Host> host = *h;
  addrs_ = HostListenAddrs(localPort(host->tcp.get()), localPort(host->udp.get()));
  host_ = host;
  // Closed when the manager's context ends; the record stays until the next call.
  std::weak_ptr<Host> weak = host;
  host->onDone = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) (void)s->Close();
  });
  return Ok();
}

std::shared_ptr<LibP2PManager::Host> LibP2PManager::takeHost() {
  std::shared_ptr<Host> old;
  {
    std::unique_lock lk(mu_);
    old = std::move(host_);
    addrs_.clear();
  }
  if (old) ctx_.RemoveOnDone(old->onDone);
  return old;
}

Status LibP2PManager::Stop() {
  cancel_();
  auto old = takeHost();
  return old ? old->Close() : Ok();
}

Status LibP2PManager::RefreshWithTURNConfig() {
  auto old = takeHost();
  if (!old) return Ok();
  (void)old->Close();
  return Start();
}

bool LibP2PManager::IsReady() const {
  std::shared_lock lk(mu_);
  return host_ != nullptr;
}

std::string LibP2PManager::PeerID() const {
  std::shared_lock lk(mu_);
  return host_ ? host_->peerID : "";
}

std::vector<std::string> LibP2PManager::ListenAddrs() const {
  std::shared_lock lk(mu_);
  return addrs_;
}

std::string LibP2PManager::Reachability() const { return "Unknown"; }

}  // namespace pelorvane::core
