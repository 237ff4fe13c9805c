// The ICE agent's internals, shared by its parts: ice_agent.cpp (worker,
// inbound datagrams, public calls, shutdown), ice_gathering.cpp (local
// candidates, STUN and TURN servers), ice_checks.cpp (pairs, the check list
// and its pacing, STUN requests and answers) and ice_nomination.cpp (the
// selected pair, nomination, consent). Included by those files only.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/task.h"
#include "core/webrtc/ice_agent.h"
#include "core/webrtc/stun.h"
#include "core/webrtc/stun_uri.h"
#include "core/webrtc/turn.h"

namespace pelorvane::core::webrtc {

struct IceAgent::Impl : std::enable_shared_from_this<Impl> {
  // Room for a peer's own candidates beside 64 injected punch candidates,
  // each paired with up to 16 pool sockets.
  static constexpr size_t kMaxRemoteCandidates = 160;
  static constexpr size_t kMaxPairs = 2048;
  static constexpr size_t kMaxQueuedPackets = 2048;
  static constexpr size_t kMaxEarlyData = 32;
  static constexpr size_t kRecvBuffer = 65536;
  static constexpr size_t kRecvSlots = 16;  // datagrams taken per wake-up of a socket reader
  static constexpr auto kGatherRetransmit = std::chrono::milliseconds(250);
  static constexpr auto kGatherGiveUp = std::chrono::milliseconds(2500);
  static constexpr auto kCheckRtoFirst = std::chrono::milliseconds(250);
  static constexpr auto kCheckRtoMax = std::chrono::milliseconds(1600);

  // ---- configuration ----
  IceAgentConfig cfg;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SocketProvider> provider;
  std::shared_ptr<UdpSocketProvider> ownProvider;
  std::shared_ptr<Dialer> dialer;
  HostResolver resolve;
  IceCredentials local;
  uint64_t tieBreaker = 0;

  // ---- worker ----
  struct Batch;
  using Job = std::function<void(Batch&)>;
  std::mutex qmu;
  std::condition_variable qcv;
  struct Queued {
    Job job;
    bool packet = false;  // counts against the packet bound
    bool always = false;  // runs even after close
  };
  std::deque<Queued> queue;
  size_t queuedPackets = 0;
  bool stopWorker = false;
  std::thread worker;
  std::thread::id workerId;
  TaskGroup tasks;
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());

  // ---- state, under mu ----
  mutable std::mutex mu;
  IceRole role = IceRole::Controlling;
  IceConnectionState state = IceConnectionState::New;
  IceGatheringState gathering = IceGatheringState::New;
  IceCredentials remote;
  bool started = false, closed = false, remoteEnd = false;

  struct Sock {
    std::shared_ptr<PacketSocket> sock;
    SocketAddress addr;
    bool dead = false;
  };
  std::vector<Sock> socks;

  struct Relay {
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<StreamConn> conn;       // TCP/TLS; null over UDP
    std::shared_ptr<StreamWriteQueue> out;  // what writes conn
    int sock = -1;                          // UDP: the socket it shares
    SocketAddress server;
    std::string proto;  // "udp", "tcp", "tls"
    int cand = -1;
    bool dead = false;
    std::set<IpAddress> permPending, permFailed;
  };
  std::vector<std::shared_ptr<Relay>> relays;

  struct Local {
    IceCandidate c;
    SocketAddress addr;
    SocketAddress base;
    int sock = -1;
    int relay = -1;
    bool dead = false;
  };
  std::vector<Local> locals;

  struct Remote {
    IceCandidate c;
    SocketAddress addr;
  };
  std::vector<Remote> remotes;

  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    int local = -1, remote = -1;
    PairState st = PairState::Frozen;
    std::string foundation;
    uint64_t prio = 0;
    bool valid = false;          // a check on it succeeded
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled: USE-CANDIDATE seen before success
    bool nominating = false;         // controlling: a USE-CANDIDATE check is out
    bool heard = false;              // an authenticated request arrived on it
    bool consentLost = false;
    TimePoint lastConsent{};
    CandidatePairInfo stats;
  };
  std::vector<Pair> pairs;
  std::deque<int> triggered;

  enum class TxnKind { Gather, Check, Consent };
  struct Txn {
    TxnKind kind;
    int pair = -1;
    int sock = -1;
    SocketAddress to;
    std::vector<uint8_t> bytes;
    TimePoint first, last;
    Duration rto{};
    bool useCandidate = false;
    bool retransmitted = false;
    std::string server;  // gathering: the STUN URL
  };
  std::map<stun::TransactionId, Txn> txns;

  int selected = -1;
  std::optional<TimePoint> firstValidAt;
  TimePoint nextConsent{};
  int gatherPending = 0;
  bool gatherStarted = false;
  std::shared_ptr<Timer> tick;
  std::shared_ptr<Timer> gatherTimer;

  // ---- handlers ----
  std::mutex hmu;
  std::shared_ptr<CandidateHandler> onCandidate;
  std::shared_ptr<StateHandler> onState;
  std::shared_ptr<PairHandler> onPair;
  std::shared_ptr<ReceiveHandler> onReceive;
  std::deque<std::vector<uint8_t>> early;
  bool replaying = false;  // held datagrams are on their way through the worker

  // Work collected under mu and done after it is released.
  struct Batch {
    struct Out {
      std::shared_ptr<PacketSocket> sock;
      std::shared_ptr<TurnClient> turn;
      SocketAddress to;
      std::vector<uint8_t> data;
    };
    std::vector<Out> sends;
    std::vector<std::function<void()>> after;
  };

  // Socket read threads. Not in `tasks`: a receive handler may close the
  // agent from one of them, and that thread must then be left to end alone.
  std::mutex rmu;
  std::vector<std::thread> readers;

  // ---- worker plumbing (ice_agent.cpp)
  void post(Job j, bool packet = false, bool always = false);
  void run();
  void flush(Batch& b);
  Status writeSocket(const std::shared_ptr<PacketSocket>& s, const SocketAddress& to, std::span<const uint8_t> d);
  // The selected pair's way out (a socket or a TURN allocation), with what
  // is about to be sent counted on the pair.
  struct SendRoute {
    std::shared_ptr<PacketSocket> sock;
    std::shared_ptr<TurnClient> turn;
    SocketAddress to;
  };
  Result<SendRoute> sendRoute(size_t packets, size_t bytes);
  void setState(Batch& b, IceConnectionState s);
  void armTick();
  template <typename H, typename... A>
  void emit(Batch& b, std::shared_ptr<H> Impl::*slot, A... args) {
    b.after.push_back([self = shared_from_this(), slot, args...] {
      std::shared_ptr<H> h;
      {
        std::lock_guard lk(self->hmu);
        h = (*self).*slot;
      }
      if (h && *h) (*h)(args...);
    });
  }

  // ---- local candidates and gathering (ice_gathering.cpp)
  static std::string foundationOf(CandidateType t, const IpAddress& base, std::string_view server);
  bool hostAllowed(const SocketAddress& a) const;
  int addLocal(Batch& b, Local l, bool signal);
  IceCandidate makeCandidate(CandidateType t, const SocketAddress& addr, uint32_t localPref, const std::string& fnd);
  void gatherDone(Batch& b);
  void finishGathering(Batch& b);
  void startGathering(Batch& b, std::vector<std::shared_ptr<PacketSocket>> list);
  void resolveThen(const std::string& host, std::function<void(Batch&, Result<std::vector<IpAddress>>)> k);
  void sendGatherBindings(Batch& b, const std::string& url, const std::vector<IpAddress>& ips, uint16_t port);
  void onGatherResponse(Batch& b, const Txn& t, const stun::Message& m);
  bool startRelay(Batch& b, const StunUri& uri, const IceServer& server, const std::vector<IpAddress>& ips, int pref);
  void addRelayCandidate(Batch& b, int relayIdx, const TurnAllocation& a, int pref);
  void relayDead(Batch& b, int relayIdx);
  void localDead(Batch& b, int li);
  void onSocketClosed(Batch& b, int si);
  uint32_t hostPref(int sock) const { return uint32_t(65535 - std::min(sock, 255) * 256); }

  // ---- remote candidates, pairs and checks (ice_checks.cpp)
  int findRemote(const SocketAddress& a) const;
  uint64_t pairPriority(const Pair& p) const;
  int findPair(int li, int ri) const;
  int addPair(Batch& b, int li, int ri);
  void ensurePermission(Batch& b, int relayIdx, const IpAddress& ip);
  void permissionDone(Batch& b, int relayIdx, const IpAddress& ip, bool ok);
  bool permissionReady(const Pair& p) const;
  Status addRemote(Batch& b, IceCandidate c);
  uint32_t prflxPriority(const Local& l) const;
  void routeTo(Batch& b, int li, const SocketAddress& to, std::vector<uint8_t> data);
  void sendCheck(Batch& b, int pi, TxnKind kind, bool useCandidate);
  void respond(Batch& b, int li, const SocketAddress& to, const stun::Message& req, int errorCode,
               std::string_view reason, bool withIntegrity);
  int localFor(int sock, int relay) const;
  void handleRequest(Batch& b, int li, const SocketAddress& from, const stun::Message& m);
  void switchRole(Batch& b);
  void handleResponse(Batch& b, int li, const SocketAddress& from, const stun::Message& m);
  void onTick(Batch& b);
  // One new check when one is due; false when none was sent.
  bool paceCheck(Batch& b);
  // With a check rate: up to `most` checks while the bucket holds tokens;
  // without: one check when none went out for a check interval. True when
  // one went out.
  bool pace(Batch& b, TimePoint now, int most);
  // A new pair or a triggered check goes out at once when no check went out
  // for a check interval, instead of at the next tick.
  void checkSoon(Batch& b);
  std::optional<TimePoint> lastPacedCheck;
  // With a check rate set: one token of its bucket (retransmissions and new
  // checks alike), so that no check is sent only to be refused below.
  bool takeCheckToken(TimePoint now);
  static constexpr double kCheckBurst = 10;
  double checkTokens = 0;
  TimePoint checkTokenAt{};

  // ---- selected pair, nomination and consent (ice_nomination.cpp)
  bool checksPending() const;
  void chooseSelected(Batch& b);
  void bindChannel(Batch& b, int relayIdx, const SocketAddress& peer);
  CandidatePairInfo info(const Pair& p) const;
  void evaluate(Batch& b);
  void nominate(Batch& b, TimePoint now);
  void consent(Batch& b, TimePoint now);
  void consentExpired(Batch& b, const Txn& t, TimePoint now);
  bool usable(const Pair& p) const {
    return p.valid && !p.consentLost && !locals[p.local].dead && p.st == PairState::Succeeded;
  }

  // ---- inbound datagrams and shutdown (ice_agent.cpp)
  void startReader(int idx);
  void joinReaders();
  bool deliverDirect(int si, const SocketAddress& from, std::span<const uint8_t> data);
  void onPacket(Batch& b, int si, const SocketAddress& from, const std::vector<uint8_t>& data);
  void onRelayed(Batch& b, int relayIdx, const SocketAddress& peer, const std::vector<uint8_t>& data);
  void onStun(Batch& b, int li, const SocketAddress& from, const stun::Message& m);
  bool countReceived(int li, const SocketAddress& from, size_t size);
  void deliver(Batch& b, int li, const SocketAddress& from, const std::vector<uint8_t>& data);
  void close();
};

}  // namespace pelorvane::core::webrtc
