#include "core/webrtc/sctp.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <usrsctp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/webrtc/crc32c.h"
#include "core/webrtc/packet_socket.h"

namespace pelorvane::core::webrtc {

const Error ErrSctpClosed("sctp: association closed");
const Error ErrSctpMessageTooLarge("sctp: message too large");
const Error ErrSctpBufferFull("sctp: send buffer full");

std::string_view SctpStateName(SctpState s) {
  switch (s) {
    case SctpState::New: return "new";
    case SctpState::Connecting: return "connecting";
    case SctpState::Connected: return "connected";
    case SctpState::Closed: return "closed";
    case SctpState::Failed: return "failed";
  }
  return "unknown";
}

namespace {

// ---------------------------------------------------------------- library

// usrsctp is one library per process: initialised when the first association
// is made, finished after the last one is closed. Each association is known to
// usrsctp by an id (its AF_CONN address); callbacks find it through a registry
// of weak references so that a late callback never touches a freed object.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport::Impl>> byId;
};
Registry& registry() {
  static Registry* r = new Registry();  // outlives every association and usrsctp thread
  return *r;
}
std::shared_ptr<SctpTransport::Impl> lookup(uintptr_t id) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.byId.find(id);
  return it == r.byId.end() ? nullptr : it->second.lock();
}

std::atomic<uintptr_t> nextId{1};

int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);

std::mutex& libMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
int libRefs = 0;
// Packet checksums computed here (on the CRC instruction) instead of by
// usrsctp's table code; set while the library is initialised.
std::atomic<bool> ownChecksums{false};

// usrsctp allocates and frees a buffer or two per packet, often on another
// thread than the one that made it. With the default pad an arena's heap
// shrinks after each burst and grows again on the next (an mprotect or brk
// each time); keeping 4 MiB at the top of each heap lets it stay.
void padHeapsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_TOP_PAD, 4 << 20); });
}

void libAcquire() {
  std::lock_guard lk(libMu());
  if (libRefs++ > 0) return;
  padHeapsOnce();
  usrsctp_init(0, connOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_nrsack_enable(0);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // A SACK for every fourth full packet (not every second): half the
  // reverse datagrams of a bulk transfer. Gaps are still reported at once,
  // and the far end's congestion avoidance counts acknowledged bytes.
  usrsctp_sysctl_set_sctp_sack_freq_default(4);
  usrsctp_sysctl_set_sctp_rto_min_default(200);
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
  usrsctp_sysctl_set_sctp_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  usrsctp_sysctl_set_sctp_init_rtx_max_default(8);
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(10);
  usrsctp_sysctl_set_sctp_path_rtx_max_default(10);
  usrsctp_sysctl_set_sctp_max_burst_default(0);
  if (Crc32cInHardware()) {
    usrsctp_enable_crc32c_offload();
    ownChecksums = true;
  }
}

void libRelease() {
  std::lock_guard lk(libMu());
  if (--libRefs > 0) return;
  // Closed sockets are freed by usrsctp's timer shortly after close.
  for (int i = 0; i < 600; ++i) {
    if (usrsctp_finish() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Outgoing {
  uint16_t sid = 0;
  uint32_t ppid = 0;
  bool reset = false;  // a stream reset, not a message
  SctpSendOptions opts;
  std::vector<uint8_t> data;
  size_t counted = 0;  // what it adds to the stream's buffered amount
};

}  // namespace

// ---------------------------------------------------------------- association

struct SctpTransport::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<DatagramTransport> lower;
  SctpConfig cfg;
  uintptr_t id = 0;
  struct socket* sock = nullptr;  // touched only by Start, the event thread and Stop (after the thread ended)

  // Inbound packets hold this shared while inside usrsctp; Stop takes it
  // exclusively to make sure none is left before the socket goes away.
  std::shared_mutex inputMu;
  bool inputOpen = false;

  mutable std::mutex mu;  // guards the fields below; never held across a usrsctp call or a handler
  std::condition_variable cv;
  bool stopping = false;
  bool started = false;
  bool released = false;
  SctpState state = SctpState::New;
  uint16_t maxStreams = 0;
  std::deque<Outgoing> queue;
  size_t queuedBytes = 0;
  // Buffers of sent messages, reused for the next ones.
  static constexpr size_t kSpareBuffers = 8;
  static constexpr size_t kSpareCapacity = 64 * 1024;
  std::vector<std::vector<uint8_t>> spare;
  std::map<uint16_t, size_t> buffered;
  std::deque<std::function<void()>> tasks;
  std::thread thread;
  std::thread::id threadId;
  // Start and Stop one at a time: a Stop while another thread starts waits
  // for it, so no event thread is made after Stop took it (recursive: a
  // handler may stop the association from inside Start).
  std::recursive_mutex lifeMu;

  // The socket is processed (and handlers run) by one thread at a time
  // holding procMu: the event thread, or a thread that just handed an
  // inbound packet to usrsctp and found the association idle.
  std::mutex procMu;
  std::atomic<std::thread::id> procOwner{};
  std::atomic<bool> ready{false};  // the socket is set up and the event thread runs
  bool finished = false;           // under procMu: the association is gone for good

  struct Owning {
    Impl& i;
    explicit Owning(Impl& impl) : i(impl) { i.procOwner.store(std::this_thread::get_id()); }
    ~Owning() { i.procOwner.store(std::thread::id{}); }
  };

  // Under procMu only.
  static constexpr size_t kReadBuffer = 64 * 1024;
  std::unique_ptr<uint8_t[]> readBuf;  // made on the first read, kept for the next ones
  std::vector<uint8_t> partial;
  std::vector<uint8_t> notification;
  bool discarding = false;
  std::vector<uint16_t> pendingResets;

  CallbackSlot<SctpState> onState;
  CallbackSlot<uint16_t, uint32_t, std::vector<uint8_t>&&> onMessage;
  CallbackSlot<uint16_t> onIncomingReset;
  CallbackSlot<uint16_t> onTooLarge;
  CallbackSlot<uint16_t, size_t> onBuffered;
  CallbackSlot<uint16_t, const Error&> onSendFailed;

  // Work is signalled by a flag; the event thread spins briefly before it
  // sleeps, so a busy association is not woken through the kernel for every
  // packet.
  std::atomic<bool> pending{false};
  std::atomic<bool> sleeping{false};

  void wakeUp() {
    pending.store(true);
    if (sleeping.load()) {
      std::lock_guard lk(mu);
      cv.notify_one();
    }
  }

  // The association whose inbound packet this thread is handing to usrsctp;
  // its upcalls are noted instead of waking the event thread.
  static inline thread_local Impl* inputting = nullptr;
  static inline thread_local bool inputWoke = false;

  static void upcall(struct socket*, void* arg, int) {
    if (inputting && inputting->id == reinterpret_cast<uintptr_t>(arg)) {
      inputWoke = true;
      return;
    }
    if (auto self = lookup(reinterpret_cast<uintptr_t>(arg))) self->wakeUp();
  }

  void input(std::span<const uint8_t> packet) {
    // usrsctp drops a packet with a bad checksum; with our own checksums it is dropped here.
    if (ownChecksums.load(std::memory_order_relaxed) && (packet.size() < 12 || !SctpChecksumValid(packet))) return;
    {
      std::shared_lock lk(inputMu);
      if (!inputOpen) return;
      inputting = this;
      inputWoke = false;
      usrsctp_conninput(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0);
      inputting = nullptr;
    }
    if (!inputWoke) return;
    inputWoke = false;
    // Once for all the packets of the receiving thread's batch: what they
    // brought is read, and the queue refilled, in one step.
    if (processDue.exchange(true)) return;
    AtSendBatchEnd([self = shared_from_this()] {
      self->processDue.store(false);
      self->processFromInput();
    });
  }

  // Processes right here unless the event thread is at it (or not yet running).
  void processFromInput() {
    std::unique_lock p(procMu, std::defer_lock);
    if (!ready.load() || !p.try_lock()) return wakeUp();
    Owning own(*this);
    if (finished || stoppingNow()) return;
    if (!processSocket()) finished = true;
  }
  // Processing is asked for at the end of some thread's batch.
  std::atomic<bool> processDue{false};

  // Sets the state under mu; true when it changed.
  bool setStateLocked(SctpState s) {
    if (state == s) return false;
    if (state == SctpState::Closed || state == SctpState::Failed) return false;
    state = s;
    return true;
  }
  void setState(SctpState s) {
    bool changed;
    {
      std::lock_guard lk(mu);
      changed = setStateLocked(s);
    }
    if (changed) onState(s);
  }

  Status setupSocket() {
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) return Failf("sctp: socket: {}", std::strerror(errno));
    auto opt = [&](int level, int name, const void* v, socklen_t len, const char* what) -> Status {
      if (usrsctp_setsockopt(sock, level, name, v, len) != 0) return Failf("sctp: {}: {}", what, std::strerror(errno));
      return Ok();
    };
    if (usrsctp_set_non_blocking(sock, 1) != 0) return Failf("sctp: non-blocking: {}", std::strerror(errno));
    linger lg{1, 0};
    int on = 1;
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    sctp_initmsg init{};
    init.sinit_num_ostreams = cfg.streams;
    init.sinit_max_instreams = cfg.streams;
    sctp_paddrparams pp{};
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = static_cast<uint32_t>(cfg.mtu);
    int sndbuf = static_cast<int>(cfg.sendBuffer);
    int rcvbuf = static_cast<int>(cfg.receiveBuffer);
    // Fragment at the packet size so that each DTLS record fits one datagram.
    sctp_assoc_value maxseg{SCTP_ALL_ASSOC, static_cast<uint32_t>(cfg.mtu - 12 - 16)};
    Status st = opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "linger");
    if (st) st = opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "stream reset");
    if (st) st = opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "rcvinfo");
    if (st) st = opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "nodelay");
    if (st) st = opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "initmsg");
    if (st) st = opt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "path mtu");
    if (st) st = opt(IPPROTO_SCTP, SCTP_MAXSEG, &maxseg, sizeof maxseg, "maxseg");
    if (st) st = opt(SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf, "sndbuf");
    if (st) st = opt(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf, "rcvbuf");
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
      if (!st) break;
      sctp_event ev{};
      ev.se_assoc_id = SCTP_ALL_ASSOC;
      ev.se_type = type;
      ev.se_on = 1;
      st = opt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "event");
    }
    if (!st) return st;
    usrsctp_set_upcall(sock, upcall, reinterpret_cast<void*>(id));
    usrsctp_register_address(reinterpret_cast<void*>(id));
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(cfg.localPort);
    local.sconn_addr = reinterpret_cast<void*>(id);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return Failf("sctp: bind: {}", std::strerror(errno));
    sockaddr_conn remote = local;
    remote.sconn_port = htons(cfg.remotePort);
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
      return Failf("sctp: connect: {}", std::strerror(errno));
    return Ok();
  }

  // ---- event thread

  void spin() {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; !pending.load(std::memory_order_relaxed); ++i) {
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return;
      __builtin_ia32_pause();
    }
  }

  void run() {
    for (;;) {
      spin();
      std::deque<std::function<void()>> ts;
      {
        std::unique_lock lk(mu);
        sleeping.store(true);
        cv.wait(lk, [&] { return stopping || pending.load() || !tasks.empty(); });
        sleeping.store(false);
        if (stopping) return;
        pending.store(false);
      }
      std::lock_guard p(procMu);
      Owning own(*this);
      if (finished) return;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        ts.swap(tasks);
      }
      for (auto& t : ts) {
        t();
        if (stoppingNow()) return;
      }
      if (!processSocket()) {
        finished = true;
        return;
      }
    }
  }

  // `stopping`, readable without mu on the packet path.
  std::atomic<bool> stopFlag{false};
  bool stoppingNow() { return stopFlag.load(std::memory_order_acquire); }

  // False once the association is gone for good.
  bool processSocket() {
    if (!sock || stoppingNow()) return false;
    if (!receiveAll()) return false;
    if (stoppingNow()) return false;
    retryResets();
    flushQueue();
    return !stoppingNow();
  }

  bool receiveAll() {
    if (!readBuf) readBuf.reset(new uint8_t[kReadBuffer]);
    uint8_t* buf = readBuf.get();
    for (;;) {
      sctp_rcvinfo info{};
      socklen_t infoLen = sizeof info;
      unsigned infoType = 0;
      int flags = 0;
      sockaddr_conn from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = usrsctp_recvv(sock, buf, kReadBuffer, reinterpret_cast<sockaddr*>(&from), &fromLen, &info,
                                &infoLen, &infoType, &flags);
      if (n < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return true;
        closeFromEvent(SctpState::Closed);
        return false;
      }
      if (n == 0) {
        closeFromEvent(SctpState::Closed);
        return false;
      }
      if (flags & MSG_NOTIFICATION) {
        notification.insert(notification.end(), buf, buf + n);
        if (flags & MSG_EOR) {
          auto note = std::move(notification);
          notification.clear();
          if (!handleNotification(note)) return false;
        }
        continue;
      }
      uint16_t sid = info.rcv_sid;
      uint32_t ppid = ntohl(info.rcv_ppid);
      if (!discarding) {
        if (partial.size() + static_cast<size_t>(n) > cfg.maxReceiveMessageSize) {
          discarding = true;
          partial.clear();
          partial.shrink_to_fit();
        } else {
          partial.insert(partial.end(), buf, buf + n);
        }
      }
      if (flags & MSG_EOR) {
        FlushSends();  // a handler may wait: nothing of ours is left queued meanwhile
        if (discarding) {
          discarding = false;
          onTooLarge(sid);
        } else {
          auto msg = std::move(partial);
          partial = {};
          onMessage(sid, ppid, std::move(msg));
          // A handler that did not keep the message leaves its buffer for the next one.
          if (msg.capacity() <= kReadBuffer) {
            msg.clear();
            partial = std::move(msg);
          }
        }
        if (stoppingNow()) return false;
      }
    }
  }

  bool handleNotification(const std::vector<uint8_t>& raw) {
    FlushSends();
    if (raw.size() < sizeof(sctp_notification::sctp_tlv)) return true;
    sctp_notification::sctp_tlv hdr;
    std::memcpy(&hdr, raw.data(), sizeof hdr);
    if (hdr.sn_type == SCTP_ASSOC_CHANGE && raw.size() >= sizeof(sctp_assoc_change)) {
      sctp_assoc_change ac;
      std::memcpy(&ac, raw.data(), sizeof ac);
      switch (ac.sac_state) {
        case SCTP_COMM_UP: {
          {
            std::lock_guard lk(mu);
            maxStreams = ac.sac_outbound_streams;
          }
          setState(SctpState::Connected);
          return !stoppingNow();
        }
        case SCTP_COMM_LOST:
          // The far end's ABORT chunk follows the notice when it ended the
          // association; without one it was lost (retransmissions timed out).
          closeFromEvent(raw.size() > sizeof(sctp_assoc_change) && ac.sac_length > sizeof(sctp_assoc_change)
                             ? SctpState::Closed
                             : SctpState::Failed);
          return false;
        case SCTP_SHUTDOWN_COMP:
          closeFromEvent(SctpState::Closed);
          return false;
        case SCTP_CANT_STR_ASSOC:
          closeFromEvent(SctpState::Failed);
          return false;
        default: return true;
      }
    }
    if (hdr.sn_type == SCTP_SHUTDOWN_EVENT) {
      closeFromEvent(SctpState::Closed);
      return false;
    }
    if (hdr.sn_type == SCTP_STREAM_RESET_EVENT && raw.size() >= sizeof(sctp_stream_reset_event)) {
      sctp_stream_reset_event ev;
      std::memcpy(&ev, raw.data(), sizeof ev);
      size_t len = std::min<size_t>(ev.strreset_length, raw.size());
      size_t count = len > sizeof ev ? (len - sizeof ev) / sizeof(uint16_t) : 0;
      if ((ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) &&
          !(ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
        for (size_t i = 0; i < count; ++i) {
          uint16_t sid;
          std::memcpy(&sid, raw.data() + sizeof ev + i * sizeof(uint16_t), sizeof sid);
          onIncomingReset(sid);
          if (stoppingNow()) return false;
        }
      }
    }
    return true;
  }

  // The association ended by itself: report it and stop taking work.
  void closeFromEvent(SctpState s) {
    bool changed;
    {
      std::lock_guard lk(mu);
      changed = setStateLocked(s);
      queue.clear();
      queuedBytes = 0;
      buffered.clear();
    }
    if (changed) onState(s);
  }

  bool doReset(uint16_t sid) {
    std::vector<uint8_t> raw(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* srs = reinterpret_cast<sctp_reset_streams*>(raw.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    std::memcpy(raw.data() + sizeof(sctp_reset_streams), &sid, sizeof sid);
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), static_cast<socklen_t>(raw.size())) == 0)
      return true;
    // A reset already in flight: try again on the next event.
    return !(errno == EBUSY || errno == EAGAIN || errno == EALREADY || errno == EINPROGRESS);
  }

  void retryResets() {
    if (pendingResets.empty()) return;
    auto pending = std::move(pendingResets);
    pendingResets.clear();
    for (uint16_t sid : pending)
      if (!doReset(sid)) pendingResets.push_back(sid);
  }

  void flushQueue() {
    for (;;) {
      Outgoing* item;
      {
        std::lock_guard lk(mu);
        if (state != SctpState::Connected || queue.empty()) return;
        item = &queue.front();  // only this thread pops, and Stop keeps it alive: it stays put
      }
      if (item->reset) {
        if (!doReset(item->sid)) pendingResets.push_back(item->sid);
        std::lock_guard lk(mu);
        queue.pop_front();
        continue;
      }
      sctp_sendv_spa spa{};
      spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
      spa.sendv_sndinfo.snd_sid = item->sid;
      spa.sendv_sndinfo.snd_ppid = htonl(item->ppid);
      spa.sendv_sndinfo.snd_flags = SCTP_EOR | (item->opts.ordered ? 0 : SCTP_UNORDERED);
      if (item->opts.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *item->opts.maxRetransmits;
      } else if (item->opts.maxLifetimeMs) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *item->opts.maxLifetimeMs;
      }
      ssize_t n;
      int err;
      {
        SendBatch batch;  // the packets of one message leave together
        n = usrsctp_sendv(sock, item->data.data(), item->data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
        err = errno;
      }
      if (n < 0 && (err == EWOULDBLOCK || err == EAGAIN)) return;  // the writable upcall brings us back
      FlushSends();
      // Sent, or refused for good (a dropped message is never retried forever).
      uint16_t sid = item->sid;
      if (n < 0) onSendFailed(sid, Error(fmt::format("sctp: send: {}", std::strerror(err))));
      size_t left;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) return;
        auto& done = queue.front();
        queuedBytes -= done.data.size();
        left = (buffered[sid] -= done.counted);
        if (left == 0) buffered.erase(sid);
        if (spare.size() < kSpareBuffers && done.data.capacity() <= kSpareCapacity) {
          done.data.clear();
          spare.push_back(std::move(done.data));
        }
        queue.pop_front();
      }
      onBuffered(sid, left);
      if (stoppingNow()) return;
    }
  }
};

namespace {
int connOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto self = lookup(reinterpret_cast<uintptr_t>(addr));
  if (!self) return -1;
  // The buffer is usrsctp's own copy of the packet, its checksum field zero.
  if (ownChecksums.load(std::memory_order_relaxed) && length >= 12)
    SetSctpChecksum(std::span<uint8_t>(static_cast<uint8_t*>(buffer), length));
  auto st = self->lower->SendDatagram(std::span<const uint8_t>(static_cast<const uint8_t*>(buffer), length));
  return st ? 0 : -1;
}
}  // namespace

Result<std::shared_ptr<SctpTransport>> SctpTransport::Create(std::shared_ptr<DatagramTransport> lower,
                                                             SctpConfig config) {
  if (!lower) return Fail("sctp: no lower transport");
  if (config.mtu < 576 || config.streams == 0) return Fail("sctp: invalid configuration");
  auto impl = std::make_shared<Impl>();
  impl->lower = std::move(lower);
  // A message must fit the send buffer whole.
  config.sendBuffer = std::max(config.sendBuffer, config.maxSendMessageSize + (64 << 10));
  impl->cfg = config;
  impl->id = nextId.fetch_add(1);
  return std::shared_ptr<SctpTransport>(new SctpTransport(std::move(impl)));
}

SctpTransport::~SctpTransport() { Stop(); }

Status SctpTransport::Start() {
  auto& impl = *impl_;
  std::lock_guard life(impl.lifeMu);
  {
    std::lock_guard lk(impl.mu);
    if (impl.started) return Ok();
    if (impl.stopping) return Fail(ErrSctpClosed);
    impl.started = true;
  }
  libAcquire();
  {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.byId[impl.id] = impl_;
  }
  {
    std::unique_lock lk(impl.inputMu);
    impl.inputOpen = true;
  }
  impl.setState(SctpState::Connecting);
  {
    std::lock_guard lk(impl.mu);
    if (impl.stopping) return Fail(ErrSctpClosed);  // a handler stopped it meanwhile
  }
  if (auto st = impl.setupSocket(); !st) {
    impl.setState(SctpState::Failed);
    Stop();
    return st;
  }
  {
    std::lock_guard lk(impl.mu);
    impl.thread = std::thread([self = impl_] { self->run(); });
    impl.threadId = impl.thread.get_id();
    impl.ready.store(true);
  }
  // Only now, with the socket bound: packets that came early (held below)
  // would otherwise reach usrsctp with no socket to take them, and it
  // answers those with an ABORT.
  std::weak_ptr<Impl> weak = impl_;
  impl.lower->SetDatagramReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->input(packet);
  });
  return Ok();
}

void SctpTransport::Stop() {
  auto& impl = *impl_;
  bool wasStarted;
  std::thread thread;
  bool changed;
  // The message being sent may still be read by the thread processing the
  // socket: the queue is moved out (its elements stay where they are) and
  // freed only when this function returns, after that thread is done.
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lk(impl.mu);
    if (impl.released) return;
  }
  std::lock_guard life(impl.lifeMu);
  {
    std::lock_guard lk(impl.mu);
    if (impl.released) return;
    impl.released = true;
    impl.stopping = true;
    impl.stopFlag.store(true, std::memory_order_release);
    wasStarted = impl.started;
    impl.started = true;
    thread = std::move(impl.thread);
    changed = impl.setStateLocked(SctpState::Closed);
    dropped.swap(impl.queue);
    impl.queuedBytes = 0;
    impl.buffered.clear();
    impl.spare.clear();
    impl.tasks.clear();
  }
  impl.cv.notify_all();
  // From a handler (this thread processes the socket): the event thread is
  // left to end alone, and the socket is not touched again after it returns.
  bool inHandler = impl.procOwner.load() == std::this_thread::get_id();
  if (thread.joinable()) {
    if (inHandler || thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Waits for an inbound packet's thread still processing the socket.
  std::unique_lock proc(impl.procMu, std::defer_lock);
  if (!inHandler) proc.lock();
  if (!wasStarted) {
    if (proc.owns_lock()) proc.unlock();
    if (changed) impl.onState(SctpState::Closed);
    return;
  }
  impl.lower->SetDatagramReceiver(nullptr);
  {
    std::unique_lock lk(impl.inputMu);
    impl.inputOpen = false;
  }
  if (impl.sock) {
    usrsctp_set_upcall(impl.sock, nullptr, nullptr);
    // Abort now, while the association can still reach the far end: a
    // lingering close may leave the ABORT to usrsctp's timer, after this
    // association is no longer registered for output, and the far end never
    // learns that we are gone.
    sctp_sndinfo abort{};
    abort.snd_flags = SCTP_ABORT;
    (void)usrsctp_sendv(impl.sock, nullptr, 0, nullptr, 0, &abort, sizeof abort, SCTP_SENDV_SNDINFO, 0);
    usrsctp_close(impl.sock);
    impl.sock = nullptr;
  }
  if (proc.owns_lock()) proc.unlock();
  usrsctp_deregister_address(reinterpret_cast<void*>(impl.id));
  {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.byId.erase(impl.id);
  }
  libRelease();
  if (changed) impl.onState(SctpState::Closed);
}

SctpState SctpTransport::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

const SctpConfig& SctpTransport::Config() const { return impl_->cfg; }

uint16_t SctpTransport::MaxStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->maxStreams;
}

Status SctpTransport::Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, SctpSendOptions opts) {
  if (data.size() > impl_->cfg.maxSendMessageSize) return Fail(ErrSctpMessageTooLarge);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping || impl_->state == SctpState::Closed || impl_->state == SctpState::Failed)
      return Fail(ErrSctpClosed);
    if (impl_->queuedBytes + data.size() > impl_->cfg.maxBufferedAmount) return Fail(ErrSctpBufferFull);
    size_t counted = opts.uncounted ? 0 : data.size();
    std::vector<uint8_t> copy;
    if (!impl_->spare.empty() && data.size() <= Impl::kSpareCapacity) {
      copy = std::move(impl_->spare.back());
      impl_->spare.pop_back();
    }
    copy.assign(data.begin(), data.end());
    impl_->queue.push_back(Outgoing{sid, ppid, false, opts, std::move(copy), counted});
    impl_->queuedBytes += data.size();
    impl_->buffered[sid] += counted;
  }
  // A receiving thread that processes the association at the end of its
  // batch sends the message then; waking the event thread as well would only
  // make the two contend for usrsctp's locks.
  if (!impl_->processDue.load()) impl_->wakeUp();
  return Ok();
}

Status SctpTransport::ResetStream(uint16_t sid) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping || impl_->state == SctpState::Closed || impl_->state == SctpState::Failed)
      return Fail(ErrSctpClosed);
    Outgoing o;
    o.sid = sid;
    o.reset = true;
    impl_->queue.push_back(std::move(o));
  }
  impl_->wakeUp();
  return Ok();
}

size_t SctpTransport::BufferedAmount(uint16_t sid) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->buffered.find(sid);
  return it == impl_->buffered.end() ? 0 : it->second;
}

void SctpTransport::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->tasks.push_back(std::move(fn));
  }
  impl_->wakeUp();
}

bool SctpTransport::OnEventThread() const {
  if (impl_->procOwner.load() == std::this_thread::get_id()) return true;
  std::lock_guard lk(impl_->mu);
  return impl_->threadId == std::this_thread::get_id();
}

void SctpTransport::OnStateChange(std::function<void(SctpState)> h) { impl_->onState.Set(std::move(h)); }
void SctpTransport::OnMessage(MessageHandler h) { impl_->onMessage.Set(std::move(h)); }
void SctpTransport::OnIncomingStreamReset(StreamHandler h) { impl_->onIncomingReset.Set(std::move(h)); }
void SctpTransport::OnMessageTooLarge(StreamHandler h) { impl_->onTooLarge.Set(std::move(h)); }
void SctpTransport::OnBufferedAmountDecrease(BufferedHandler h) { impl_->onBuffered.Set(std::move(h)); }
void SctpTransport::OnSendFailed(std::function<void(uint16_t, const Error&)> h) { impl_->onSendFailed.Set(std::move(h)); }

}  // namespace pelorvane::core::webrtc
