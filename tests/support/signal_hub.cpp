/*
 * Plays the signalling server for tests: it upgrades "/ws" requests to WebSocket, admits clients
 * into rooms, and passes their frames on or answers them from scripts. Each socket has one thread
 * in Impl::serve, whose loop both writes the socket's queue and reads its frames, and handle
 * decides what a frame does. Other threads reach a socket just by queueing on its HubConn and
 * waking it. The hub's mu guards rooms, records, scripts and relay plans, and is taken before a
 * connection's own mu. A timer thread runs delayed sends, and tests watch progress through
 * WaitUntil.
 */
#include "support/signal_hub.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "common/peer_frames.h"
#include "common/record_json.h"
#include "common/signal_payloads.h"
#include "support/config_sealer.h"

namespace pelorvane::testing {

namespace {

// The fixed value that RFC 6455 has a server append to the client's key.
constexpr std::string_view kWsGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kRouteDeviceHeader = "X-Pelorvane-Route-Device";
// The error code (and close reason) of a join refused for an id in use.
constexpr std::string_view kIDInUse = "client_id_in_use";
// The error code of a join whose id is not in its canonical form.
constexpr std::string_view kInvalidID = "invalid_client_id";
// The error code (and close reason) told to a socket whose id its owner took back.
constexpr std::string_view kIDReclaimed = "client_id_reclaimed";
// First item of the signed message, so a signature made for some other purpose does not verify as
// a route-device proof.
constexpr std::string_view kRouteDeviceLabel = "pelorvane/online-route-device/v1";
constexpr size_t kMaxClientIDBytes = 128;

// Proves to the client that its handshake was understood: the SHA-1 of its key and the fixed GUID,
// in Base64. The client compares this with its own result.
std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + std::string(kWsGUID);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return Base64Encode(ByteView(md, sizeof md));
}

// The route-device key a join proves: its signature over the label, the
// challenge sent on its socket, its room and its sender verifies under the
// key it names. "" when it proves none.
std::string provenDeviceKey(const common::SignalMessage& join, const std::string& challenge) {
  // An empty challenge means none was sent on this socket, so nothing the join holds can count as
  // proof.
  if (challenge.empty() || !join.payload.IsObject()) return {};
  const nlohmann::json& p = join.payload.get();
  auto text = [&](const char* k) {
    auto it = p.find(k);
    // A field that is missing or not a string reads as empty and then fails the length check.
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string key = text("online_route_device_key"), proof = text("online_route_device_proof");
  // Unpadded Base64url lengths: a 32-byte Ed25519 key is 256 bits, or 43 characters of 6 bits, and
  // a 64-byte signature is 512 bits, or 86.
  if (key.size() != 43 || proof.size() != 86) return {};
  auto keyBytes = Base64RawURLDecode(key);
  auto proofBytes = Base64RawURLDecode(proof);
  // The signer must build the same compact JSON array in this order. With the challenge, room and
  // sender inside, a proof holds for one socket's challenge, one room and one id.
  auto message = EncodeCompact(nlohmann::json::array(
      {std::string(kRouteDeviceLabel), challenge, join.group_key, join.sender_id}));
  if (!keyBytes || !proofBytes || !message || !Ed25519Verify(*keyBytes, *message, *proofBytes)) return {};
  return key;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The status code goes first in network byte order: 1008 is 0x03F0 and becomes the bytes 03 F0.
// Callers may append a reason text.
std::string closePayload(uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return p;
}

// One entry of a socket's send queue. The bytes are already framed; shutdownAfter makes this the
// last entry the loop writes before it ends the socket.
struct Out {
  std::string bytes;
  bool shutdownAfter = false;
};

// Incremental reader of masked client frames.
struct FrameReader {
  // Bytes received but not yet parsed. They may hold part of a frame or several frames.
  std::string buf;
  // Collects the fragments of an unfinished message; the finished one moves to done.
  std::string message;
  bool inMessage = false;
  uint8_t messageOp = 0;

  enum Result { NeedMore, Message, Control, ProtocolError, TooBig };
  uint8_t controlOp = 0;
  std::string controlPayload;
  std::string done;

  // Takes one step through buf. Nothing is removed until a whole frame is there, so after NeedMore
  // the same header is simply parsed again with more bytes. One read may hold several frames, so
  // the caller repeats this until NeedMore.
  Result next(size_t maxMessage) {
    if (buf.size() < 2) return NeedMore;
    auto b = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
    bool fin = b(0) & 0x80;
    uint8_t op = b(0) & 0x0f;
    // These three bits belong to extensions, and the upgrade answer agrees to none.
    if (b(0) & 0x70) return ProtocolError;
    if (!(b(1) & 0x80)) return ProtocolError;  // clients must mask
    // Lengths up to 125 stand in these 7 bits; 126 means that two more bytes hold the length, and
    // 127 that eight do. A 300-byte payload has 126 here, then 01 2C.
    uint64_t len = b(1) & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (buf.size() < 4) return NeedMore;
      len = (uint64_t(b(2)) << 8) | b(3);
      at = 4;
    } else if (len == 127) {
      if (buf.size() < 10) return NeedMore;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
      at = 10;
    }
    // Judged from the announced length, before the payload is waited for, so an oversized frame is
    // not gathered first. The bound covers all fragments together, and testing len alone first
    // keeps the sum from wrapping.
    if (len > maxMessage || message.size() + len > maxMessage) return TooBig;
    if (buf.size() < at + 4 + len) return NeedMore;
    const uint8_t* mask = reinterpret_cast<const uint8_t*>(buf.data() + at);
    std::string payload = buf.substr(at + 4, len);
    // Each payload byte is masked with one of the four mask bytes in turn; the same XOR undoes it.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    buf.erase(0, at + 4 + len);
    // Control frames may arrive between the fragments of a message, so this leaves the message
    // state alone. They must be unfragmented and carry at most 125 bytes.
    if (op >= 8) {
      if (!fin || len > 125) return ProtocolError;
      controlOp = op;
      controlPayload = std::move(payload);
      return Control;
    }
    // Opcode 0 continues a message and needs one open; a new text or binary frame must not start
    // before the open one ends.
    if (op == 0) {
      if (!inMessage) return ProtocolError;
    } else if (op == 1 || op == 2) {
      if (inMessage) return ProtocolError;
      inMessage = true;
      messageOp = op;
      message.clear();
    } else {
      return ProtocolError;
    }
    message += payload;
    // A fragment alone is no result, so the next frame is looked for at once; with none complete
    // the answer is NeedMore and the fragments stay in message.
    if (!fin) return next(maxMessage);
    inMessage = false;
    done = std::move(message);
    message.clear();
    return Message;
  }
};

}  // namespace

// Server frames go unmasked and use the shortest length form. A final text frame of 5 bytes starts
// 81 05; one of 200 bytes starts 81 7E 00 C8.
std::string EncodeServerFrame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

// One client socket, shared between its serving thread and the threads that send to it. Its own mu
// guards the queue and the kill and stalled flags; its id, room and joined state change under the
// hub's mu. The hub's mu comes first when both are needed.
struct HubConn {
  uint64_t id = 0;
  std::string scheme;
  std::string clientID, room;
  bool joined = false;
  std::string joinFrame;  // this member's join as the others got it
  std::string deviceKey;  // the route-device key its join proved, if any
  bool reclaimed = false;  // its id was taken back by its owner (under the hub's mu)
  // The largest frame the client reads on this socket: a room socket's
  // 1 MiB, or the hub's own bound for a folder room socket (set at its join).
  size_t frameBound = common::kMaxSignalFrameBytes;
  // An eventfd that ends the serving thread's wait when something is queued or a flag changes.
  int wakeFd = -1;

  std::mutex mu;
  std::deque<Out> out;
  size_t queued = 0;     // bytes in out
  size_t maxQueued = 0;  // 0: no bound
  bool kill = false;
  bool stalled = false;

  // Queues bytes for the serving thread and does no socket writes, so it can be called with the
  // hub's mu held. With a bound of 100 bytes and 80 queued, a 30-byte frame is not kept: it marks
  // the socket to be killed.
  void push(Out o) {
    {
      std::lock_guard lk(mu);
      if (kill) return;
      if (maxQueued > 0 && queued + o.bytes.size() > maxQueued) {
        // Too far behind: closed, and nothing more is held for it.
        kill = true;
        out.clear();
        queued = 0;
      } else {
        queued += o.bytes.size();
        out.push_back(std::move(o));
      }
    }
    wake();
  }
  void wake() {
    // An eventfd takes exactly 8 bytes a write and adds them up, so several wakes before a read
    // count as one.
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
  }
  // Sets the counter back to zero. The descriptor does not block, so this returns at once when
  // there was no wake.
  void drainWake() {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
  }
};

// The hub's whole state. The route handler shares ownership of it, so a request still being served
// keeps it in being after the hub object is gone.
struct SignalHub::Impl {
  mutable std::mutex mu;
  // Signalled when a frame or join is recorded and when a socket ends; WaitUntil and the
  // destructor wait on it.
  mutable std::condition_variable cv;
  HubOptions opts;
  std::vector<HubJoin> joins;
  std::vector<HubFrame> frames;
  std::map<std::string, std::vector<std::shared_ptr<HubConn>>> rooms;
  // The last socket to join under an id, whatever its room. The test calls that kill, stall or
  // send to a client reach it through this map.
  std::map<std::string, std::shared_ptr<HubConn>> newest;
  std::map<std::string, size_t> opened;
  std::map<std::string, size_t> refused;
  std::map<std::string, size_t> reclaims;
  // Each client id's owner: the route-device key its first proven join named.
  std::map<std::string, std::string> owners;
  std::map<std::string, size_t> frameCount;
  // Sockets past their upgrade, joined or not, until their serving thread is done with them. The
  // destructor waits for this to empty.
  std::set<std::shared_ptr<HubConn>> live;
  FileRouteScript fileRoute;
  std::vector<HubFileRouteRequest> fileRouteRequests;
  std::map<std::string, size_t> fileRouteSends;  // by request ID
  RelayAdmissionScript relayAdmission;
  std::vector<std::string> relayAdmissionRequests;
  uint64_t nextID = 1;
  bool stopping = false;

  // ---- the relay planner (all under mu)
  struct PlanEnd {
    // One relay's share in a plan: its address, the token for the task, and a tunnel id for each
    // of the two ends.
    std::string relay, addr, token;
    uint64_t senderTunnel = 0, recvTunnel = 0;
  };
  struct Plan {
    HubRelayPlan rec;
    std::string room, senderPub, receiverPub;
    int64_t fileSize = 0, expire = 0;
    // Raised at each new request for the task, so that a delayed resend can tell that its plan was
    // replaced.
    uint64_t generation = 0;
    std::vector<PlanEnd> ends;
    std::map<std::string, int> resent;  // by end and relay
  };
  std::map<std::string, Plan> plans;  // by task id
  // A room's members' last "p2p_advertise" payloads.
  std::map<std::string, std::map<std::string, nlohmann::json>> adverts;
  uint64_t nextTunnel = 1, nextProbe = 1;

  // ---- sends that wait a while (run without mu held)
  std::mutex timerMu;
  std::condition_variable timerCv;
  // Ordered by due time, so the first entry is the next to run; a multimap allows several at the
  // same moment.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;
  bool timerStop = false;
  std::thread timer;

  // Body of the timer thread. After each wait it starts over and looks at the first entry again,
  // because an earlier one may have been added or the hub may be stopping.
  void runTimer() {
    std::unique_lock lk(timerMu);
    while (!timerStop) {
      if (timed.empty()) {
        timerCv.wait(lk);
        continue;
      }
      const auto due = timed.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        timerCv.wait_until(lk, due);
        continue;
      }
      auto f = std::move(timed.begin()->second);
      timed.erase(timed.begin());
      // The action runs unlocked because it takes the hub's mu, and later() is called with that mu
      // held: holding timerMu here would take the two in opposite orders.
      lk.unlock();
      f();
      lk.lock();
    }
  }
  void later(std::chrono::milliseconds d, std::function<void()> f) {
    {
      std::lock_guard lk(timerMu);
      timed.emplace(std::chrono::steady_clock::now() + d, std::move(f));
    }
    timerCv.notify_all();
  }

  // For callers that do not hold mu; those that do use keepLocked and signal cv themselves.
  void record(HubFrame f) {
    {
      std::lock_guard lk(mu);
      keepLocked(std::move(f));
    }
    cv.notify_all();
  }
  // Under mu: a frame counted, and kept when the options say so.
  void keepLocked(HubFrame f) {
    // Counted even when keepFrames is off, so FrameCount still works while the frames themselves
    // are not stored.
    ++frameCount[f.clientID];
    if (opts.keepFrames) frames.push_back(std::move(f));
  }

  // A message as one text frame, or an empty string when it cannot be encoded.
  static std::string encode(const common::SignalMessage& m) {
    auto text = common::EncodeSignalMessage(m);
    return text ? EncodeServerFrame(1, *text) : std::string();
  }

  // Under mu: the other live members of a room.
  std::vector<std::shared_ptr<HubConn>> othersLocked(const HubConn& c) {
    std::vector<std::shared_ptr<HubConn>> out;
    for (auto& m : rooms[c.room]) {
      if (m.get() != &c) out.push_back(m);
    }
    return out;
  }

  // Runs for the whole life of a socket on the thread that handed it over. The order is: check the
  // handshake, answer it, register the connection, loop, tell the room, and drop out of live last,
  // so that the destructor waits for all of it.
  void serve(const RecordedRequest& req, UpgradeStream& stream) {
    auto key = req.Header("Sec-WebSocket-Key");
    auto version = req.Header("Sec-WebSocket-Version");
    if (!key || !version || *version != "13") {
      std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      stream.WriteAll(bad.data(), bad.size());
      return;
    }
    HubOptions o;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      // A copy, so the challenge, the queue bound and the reader's message limit of this socket
      // stay as they were at its upgrade. SetOptions changes them for later sockets only.
      o = opts;
    }
    std::string challenge;
    auto rd = req.Header(kRouteDeviceHeader);
    // A challenge goes out just over https, to a client that asks for version "v1", and when the
    // options allow it. Without one, provenDeviceKey accepts no proof from this socket.
    if (req.scheme == "https" && rd && *rd == "v1" && o.routeDeviceChallenge) {
      if (o.challengeOverride) {
        challenge = *o.challengeOverride;
      } else if (auto raw = RandomBytes(32)) {
        challenge = Base64RawURLEncode(*raw);
      }
    }
    std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + acceptKey(*key) + "\r\n";
    if (!challenge.empty()) res += std::string(kRouteDeviceHeader) + ": " + challenge + "\r\n";
    res += "\r\n";
    if (!stream.WriteAll(res.data(), res.size())) return;

    auto c = std::make_shared<HubConn>();
    c->scheme = req.scheme;
    c->maxQueued = o.maxQueuedBytes;
    c->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wakeFd < 0) return;
    {
      std::lock_guard lk(mu);
      c->id = nextID++;
      // Registered before the loop starts, so that join can find the shared pointer and the
      // destructor can reach the socket.
      live.insert(c);
    }
    loop(*c, stream, req, challenge, o.maxMessageBytes);
    leave(c);
    ::close(c->wakeFd);
    {
      std::lock_guard lk(mu);
      live.erase(c);
    }
    cv.notify_all();
  }

  // Writes what is queued, then waits for input for up to 200 ms or until a wake, and handles the
  // complete frames it has. Since this one thread does all reads and writes, frames never mix on
  // the wire.
  void loop(HubConn& c, UpgradeStream& stream, const RecordedRequest& req, const std::string& challenge,
            size_t maxMessage) {
    FrameReader reader;
    char buf[16 << 10];
    for (;;) {
      std::deque<Out> pending;
      bool stalled;
      {
        std::lock_guard lk(c.mu);
        // A killed socket ends without a close frame, and whatever is still queued is not sent.
        if (c.kill) {
          stream.Shutdown();
          return;
        }
        stalled = c.stalled;
        if (!stalled) {
          // Taken as a whole, so the writes below run without the lock and a slow client does not
          // hold up those who queue for it.
          pending.swap(c.out);
          c.queued = 0;
        }
      }
      for (auto& o : pending) {
        if (!stream.WriteAll(o.bytes.data(), o.bytes.size())) return;
        if (o.shutdownAfter) {
          // What the client still writes is read (for up to 2 s, until it
          // closes), so that no reset throws away the frames it has not read.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (std::chrono::steady_clock::now() < until &&
                 stream.ReadSome(buf, sizeof buf, std::chrono::milliseconds(200), -1) >= 0) {
          }
          stream.Shutdown();
          return;
        }
      }
      // While stalled nothing is read or written, so frames pile up in the queue until maxQueued,
      // if set, kills the socket. The poll ends early when a flag or the queue changes.
      if (stalled) {
        pollfd p{c.wakeFd, POLLIN, 0};
        ::poll(&p, 1, 100);
        c.drainWake();
        continue;
      }
      long n = stream.ReadSome(buf, sizeof buf, std::chrono::milliseconds(200), c.wakeFd);
      c.drainWake();
      if (n < 0) return;
      // Zero means the wait ran out or a wake came; the loop goes round to send what was queued.
      if (n == 0) continue;
      reader.buf.append(buf, static_cast<size_t>(n));
      for (;;) {
        auto r = reader.next(maxMessage);
        if (r == FrameReader::NeedMore) break;
        if (r == FrameReader::ProtocolError || r == FrameReader::TooBig) {
          // Code 1009 tells the client that its message was too big, 1002 that it broke the
          // protocol. Written directly, as this thread is about to leave the loop that serves the
          // queue.
          std::string f = EncodeServerFrame(8, closePayload(r == FrameReader::TooBig ? 1009 : 1002));
          stream.WriteAll(f.data(), f.size());
          stream.Shutdown();
          return;
        }
        // A ping (9) is answered by a pong (10) with the same payload, and a close (8) by a close
        // that repeats the 2-byte status. Other control frames, such as pongs, are ignored.
        if (r == FrameReader::Control) {
          if (reader.controlOp == 9) {
            std::string f = EncodeServerFrame(10, reader.controlPayload);
            if (!stream.WriteAll(f.data(), f.size())) return;
          } else if (reader.controlOp == 8) {
            std::string f = EncodeServerFrame(8, reader.controlPayload.substr(0, 2));
            stream.WriteAll(f.data(), f.size());
            stream.Shutdown();
            return;
          }
          continue;
        }
        handle(c, reader.done, req, challenge);
      }
    }
  }

  // Treats a frame by the state of its socket. Before a join just a valid join is accepted; after
  // it, the frame must speak for the joined id and room. It is then recorded, and answered by the
  // hub or passed on.
  void handle(HubConn& c, const std::string& text, const RecordedRequest& req, const std::string& challenge) {
    size_t limit = 0;
    {
      std::lock_guard lk(mu);
      limit = std::max(opts.maxMessageBytes, common::kMaxSignalFrameBytes);
    }
    // Folder rooms carry whole indexes: frames as large as the hub reads.
    auto m = common::ParseSignalMessage(text, limit);
    if (!c.joined) {
      // The first frame must be a join that names a room and a sender, and not the server's own
      // id. Anything else is recorded as rejected with no client id, and closed with 1008.
      if (!m || m->type != "join" || m->group_key.empty() || m->sender_id.empty() ||
          m->sender_id == common::kServerSenderID) {
        record({c.id, "", text, true});
        c.push({EncodeServerFrame(8, closePayload(1008)), true});
        return;
      }
      // A room client's join carries its device profile; a folder room
      // socket's join carries none and the socket takes whole indexes.
      const bool folderSocket = !(m->payload.IsObject() && m->payload.get().contains("device_profile"));
      if (folderSocket) c.frameBound = limit;
      // A join is passed on to the room's other members, so it keeps to the room socket's bound
      // even on a folder room socket.
      if (text.size() > common::kMaxSignalFrameBytes) {
        record({c.id, "", text, true});
        c.push({EncodeServerFrame(8, closePayload(1009)), true});
        return;
      }
      join(c, *m, text, req, challenge);
      return;
    }
    // A member may not send what cannot be parsed, another id or room, or a kind reserved for the
    // server. Such a frame is recorded as rejected and dropped, but the socket stays open.
    bool spoofed = !m || m->sender_id != c.clientID || m->group_key != c.room || common::IsServerOnlyKind(m->type);
    std::lock_guard lk(mu);
    // A socket whose id its owner took back speaks for nobody any more.
    spoofed = spoofed || c.reclaimed;
    // A frame larger than a receiver of it reads on its socket would cost
    // that receiver its socket: never passed on, and its sender is closed.
    const bool oversize = !spoofed && text.size() > receiverBoundLocked(c, text);
    // Recorded before it is acted on, so held, dropped and scripted kinds show in Frames() too.
    keepLocked({c.id, c.clientID, text, spoofed || oversize});
    cv.notify_all();
    if (spoofed) return;
    if (oversize) {
      c.push({EncodeServerFrame(8, closePayload(1009)), true});
      return;
    }
    if (m->type == "leave") {
      auto& list = rooms[c.room];
      std::erase_if(list, [&](const auto& p) { return p.get() == &c; });
      for (auto& other : list) other->push({EncodeServerFrame(1, text)});
      // The socket stays open, but its next frame must be a join again. The others were already
      // told, and leave() does nothing for a socket that is not joined.
      c.joined = false;
      c.room.clear();
      return;
    }
    // A joined member may send its join again to renew its profile. The stored copy is replaced
    // for later newcomers and the others get it, without a new member list or config.
    if (m->type == "join") {
      std::string fwd = encode(forwardedJoin(*m));
      c.joinFrame = fwd;
      for (auto& other : othersLocked(c)) other->push({fwd});
      return;
    }
    if (m->type == "client_diagnostics") return;  // for the server only: recorded above
    // Remembered for the relay planner and, since there is no return here, still passed on like an
    // ordinary frame.
    if (m->type == "p2p_advertise" && m->payload.IsObject()) adverts[c.room][c.clientID] = m->payload.get();
    // With the planner on, relay requests and probe results end at the hub, and a relay plan goes
    // just to those it names. A tunnel failure is noted and then goes on through the checks below.
    if (opts.relayPlanner) {
      if (m->type == "relay_request") return planRelaysLocked(c, *m);
      if (m->type == "relay_probe_result") return probeResultLocked(c, *m);
      if (m->type == "relay_tunnel_failed") tunnelFailedLocked(c, *m);
      if (m->type == "relay_plan") return relayPlanLocked(c, *m, text);
    }
    // Held kinds are recorded but not passed on or answered. The kinds that returned above are not
    // affected by this set.
    if (opts.heldKinds.count(m->type)) return;
    if (m->type == "file_route_request") {
      answerFileRouteLocked(c, *m);
      return;
    }
    if (m->type == "relay_admission_request") {
      answerRelayAdmissionLocked(c, *m);
      return;
    }
    // A bind request gets a fresh random challenge that carries its request id; an unbind is
    // swallowed without an answer.
    if (opts.offlineBind && (m->type == "offline_bind_request" || m->type == "offline_unbind")) {
      if (m->type == "offline_unbind" || !m->payload.IsObject()) return;
      auto raw = RandomBytes(24);
      if (!raw) return;
      nlohmann::json p = {{"challenge", Base64RawURLEncode(*raw)},
                          {"request_id", textOf(m->payload.get(), "request_id")},
                          {"deviceId", c.clientID}};
      c.push({encode({"offline_bind_challenge", c.room, std::string(common::kServerSenderID), common::JsonValue(p)})});
      return;
    }
    if (m->type == "req_token" || m->type == "token_heartbeat" || m->type == "rel_token") {
      // A token request is answered with a message whose type is tokenAnswer, if one is set.
      // Heartbeats and releases get no answer.
      if (m->type == "req_token" && !opts.tokenAnswer.empty())
        c.push({encode({opts.tokenAnswer, c.room, std::string(common::kServerSenderID), common::JsonValue()})});
      return;
    }
    // A frame meant for one member goes to that member only.
    const std::string target = common::FrameTarget(text);
    for (auto& other : othersLocked(c)) {
      if (!target.empty() && other->clientID != target) continue;
      forwardLocked(c, *other, *m, text);
    }
  }

  // Under mu: the smallest frame bound among the members a frame of c goes
  // to (its target when it names one, else the room's other members).
  size_t receiverBoundLocked(const HubConn& c, const std::string& text) {
    const std::string target = common::FrameTarget(text);
    // With no receiver the bound stays at the largest value, so a frame that reaches nobody is not
    // called oversize.
    size_t bound = SIZE_MAX;
    for (auto& other : othersLocked(c)) {
      if (!target.empty() && other->clientID != target) continue;
      bound = std::min(bound, other->frameBound);
    }
    return bound;
  }

  void forwardLocked(const HubConn& from, HubConn& to, const common::SignalMessage& m, const std::string& text) {
    // The test's hook runs with mu held, so it must not call hub methods that lock it. Its extra
    // frames go out first, and they go out even when it drops the frame itself.
    if (opts.beforeForward) {
      HubForward f = opts.beforeForward(from.clientID, to.clientID, m);
      for (auto& first : f.first) to.push({EncodeServerFrame(1, first)});
      if (f.drop) return;
    }
    to.push({EncodeServerFrame(1, text)});
  }

  static std::string textOf(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Under mu: a server frame to a member of a room; false when it is not there.
  bool pushToLocked(const std::string& room, const std::string& clientID, const std::string& type,
                    nlohmann::json payload) {
    for (auto& m : rooms[room]) {
      if (m->clientID != clientID) continue;
      m->push({encode({type, room, std::string(common::kServerSenderID), common::JsonValue(std::move(payload))})});
      return true;
    }
    return false;
  }

  // Reads opts, so mu must be held. Task "t1" on relay "r1" gives "t1|r1|1700000600|1700000000",
  // expiry before issue time, followed by "|" and either the HMAC-SHA256 in hex or "unsigned" when
  // no secret is set.
  std::string tokenFor(const std::string& task, const std::string& relay, int64_t expiry) const {
    const int64_t issued = unixNow();
    const std::string body = task + "|" + relay + "|" + std::to_string(expiry) + "|" + std::to_string(issued);
    if (opts.relayTokenSecret.empty()) return body + "|unsigned";
    return body + "|" + HexEncode(HmacSha256(opts.relayTokenSecret, body));
  }

  nlohmann::json assignment(const Plan& p, const PlanEnd& e, const char* role) const {
    const bool end = std::string_view(role) != "relay";
    // With relayEndsUnleased the two ends get a token for another task id, while the relay is
    // still given the plan's own token.
    const std::string token = end && opts.relayEndsUnleased ? tokenFor("unleased-" + p.rec.taskID, e.relay, p.expire)
                                                           : e.token;
    nlohmann::json a = {{"task_id", p.rec.taskID},         {"group_key", p.room},
                        {"sender_id", p.rec.sender},       {"receiver_id", p.rec.receiver},
                        {"target_role", role},             {"file_size", p.fileSize},
                        {"expire_ts", p.expire},           {"relay_client_id", e.relay},
                        {"relay_addr", e.addr},            {"relay_token", token},
                        {"sender_tunnel_id", e.senderTunnel}, {"recv_tunnel_id", e.recvTunnel}};
    // Keys are left out while unknown. The relay's assignment goes out before the receiver's probe
    // result, so it has no receiver key.
    if (!p.senderPub.empty()) a["sender_pubkey"] = p.senderPub;
    if (!p.receiverPub.empty()) a["receiver_pubkey"] = p.receiverPub;
    return a;
  }

  // A sender's relay request: relays chosen and told, both ends asked to probe them.
  void planRelaysLocked(HubConn& c, const common::SignalMessage& m) {
    const nlohmann::json req = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    const std::string task = textOf(req, "task_id"), receiver = textOf(req, "receiver_id");
    if (task.empty() || receiver.empty()) return;
    // A repeated request for a task reuses its entry: the request count goes up, and the relays,
    // resend counts and receiver key start afresh.
    Plan& p = plans[task];
    p.rec.taskID = task;
    p.rec.sender = c.clientID;
    p.rec.receiver = receiver;
    ++p.rec.requests;
    p.rec.assigned = false;
    p.rec.relays.clear();
    p.ends.clear();
    p.resent.clear();
    ++p.generation;
    p.room = c.room;
    p.senderPub = textOf(req, "sender_pubkey");
    p.receiverPub.clear();
    auto size = req.find("file_size");
    p.fileSize = size != req.end() && size->is_number_integer() ? size->get<int64_t>() : 0;
    p.expire = unixNow() + 600;
    for (auto& member : rooms[c.room]) {
      const std::string& id = member->clientID;
      // Relays are taken in the order in which members joined, up to relaysPerTask, and the two
      // ends of the transfer are passed over.
      if (id == p.rec.sender || id == receiver || p.ends.size() >= opts.relaysPerTask) continue;
      auto a = adverts[c.room].find(id);
      // A member counts as a relay just when its last advertisement in this room offers it and
      // gives an address to listen on.
      if (a == adverts[c.room].end() || !a->second.value("can_relay", false)) continue;
      const std::string addr = textOf(a->second, "relay_listen_addr");
      if (addr.empty()) continue;
      // Tunnel ids go out in pairs, the sender's first: the hub's first relay gets 1 and 2, the
      // next 3 and 4.
      PlanEnd e{id, addr, tokenFor(task, id, p.expire), nextTunnel, nextTunnel + 1};
      nextTunnel += 2;
      p.ends.push_back(e);
      p.rec.relays.push_back(id);
    }
    // The relays are told first, so their assignments are queued before either end hears of an
    // address to probe.
    for (const PlanEnd& e : p.ends) pushToLocked(p.room, e.relay, "relay_tunnel_assign", assignment(p, e, "relay"));
    nlohmann::json candidates = nlohmann::json::array();
    for (const PlanEnd& e : p.ends)
      candidates.push_back({{"relay_client_id", e.relay}, {"relay_addr", e.addr}, {"relay_type", "volunteer"}});
    const std::string probe = "probe-" + std::to_string(nextProbe++);
    // Both ends get the same probe id and candidates, with their own role. With no relay found the
    // list is empty, but the probe is still sent.
    for (const char* role : {"sender", "receiver"}) {
      nlohmann::json a = {{"task_id", task},          {"probe_id", probe},         {"group_key", p.room},
                          {"sender_id", p.rec.sender}, {"receiver_id", receiver},  {"role", role},
                          {"file_size", p.fileSize},   {"probe_timeout_ms", 2000}, {"probe_bytes", 0},
                          {"expire_ts", p.expire},     {"candidates", candidates}};
      pushToLocked(p.room, std::string(role) == "sender" ? p.rec.sender : receiver, "relay_probe_assign",
                   std::move(a));
    }
  }

  // The receiver's probe result carries its key: both ends get their tunnels.
  void probeResultLocked(HubConn& c, const common::SignalMessage& m) {
    const nlohmann::json r = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    auto it = plans.find(textOf(r, "task_id"));
    // Just the receiver's own result moves the plan on; a result from the sender, or for an
    // unknown task, is ignored.
    if (it == plans.end() || textOf(r, "role") != "receiver" || c.clientID != it->second.rec.receiver) return;
    Plan& p = it->second;
    // A second result for the same request must not hand out the tunnels twice. A new relay
    // request sets this back.
    if (p.rec.assigned) return;
    p.receiverPub = textOf(r, "pubkey");
    for (const PlanEnd& e : p.ends) {
      pushToLocked(p.room, p.rec.sender, "relay_tunnel_assign", assignment(p, e, "sender"));
      pushToLocked(p.room, p.rec.receiver, "relay_tunnel_assign", assignment(p, e, "receiver"));
    }
    p.rec.assigned = true;
  }

  // An end that could not dial gets its assignment again a little later.
  void tunnelFailedLocked(HubConn& c, const common::SignalMessage& m) {
    const nlohmann::json f = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    auto it = plans.find(textOf(f, "task_id"));
    if (it == plans.end()) return;
    Plan& p = it->second;
    // Kept for the test whoever reported it; just the two ends of the plan, with an error text,
    // get a resend below.
    p.rec.failures.push_back(f.dump());
    const bool sender = c.clientID == p.rec.sender;
    if ((!sender && c.clientID != p.rec.receiver) || textOf(f, "error").empty()) return;
    const std::string relay = textOf(f, "relay_client_id");
    for (const PlanEnd& e : p.ends) {
      // Each end gets at most 10 resends for each relay. The count rises only when the relay
      // matches, because the first test ends the condition otherwise.
      if (e.relay != relay || ++p.resent[c.clientID + "|" + relay] > 10) continue;
      const std::string task = p.rec.taskID, to = c.clientID;
      const uint64_t gen = p.generation;
      // Built now and sent later, so the resend carries the token and tunnel ids of the plan that
      // failed.
      const nlohmann::json a = assignment(p, e, sender ? "sender" : "receiver");
      // Runs on the timer thread without mu, so it locks and finds the plan again. If the task was
      // requested anew in the half second between, the generation differs and nothing is sent.
      later(std::chrono::milliseconds(500), [this, task, to, gen, a] {
        std::lock_guard lk(mu);
        auto again = plans.find(task);
        if (again != plans.end() && again->second.generation == gen)
          pushToLocked(again->second.room, to, "relay_tunnel_assign", a);
      });
    }
  }

  // A relay plan reaches its target and every relay it names.
  void relayPlanLocked(HubConn& c, const common::SignalMessage& m, const std::string& text) {
    const nlohmann::json p = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    // A set, so a client named both as target and as relay gets the plan once. The sender is left
    // out even if it names itself.
    std::set<std::string> to;
    if (auto t = textOf(p, "target_client_id"); !t.empty()) to.insert(t);
    if (auto r = p.find("relays"); r != p.end() && r->is_array())
      for (const auto& id : *r)
        if (id.is_string()) to.insert(id.get<std::string>());
    for (auto& other : othersLocked(c))
      if (to.count(other->clientID)) forwardLocked(c, *other, m, text);
  }

  // Under mu: records one send of a request and answers it from the script.
  void answerFileRouteLocked(HubConn& c, const common::SignalMessage& m) {
    HubFileRouteRequest rec{c.id, c.clientID, m.payload.IsObject() ? m.payload->dump() : std::string(), ""};
    const nlohmann::json req = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    auto text = [&](const char* k) {
      auto it = req.find(k);
      return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string command = text("command"), channel = text("channel"), id = text("request_id");
    // Counts earlier sends of the same request id, so a repeated request moves along the script.
    // With two answers the first send gets the first, the second gets the second, and later ones
    // stay with the second.
    const size_t n = fileRouteSends[id]++;
    // An answer scripted for "command/channel" goes before one for the command alone.
    auto it = fileRoute.answers.find(command + "/" + channel);
    if (it == fileRoute.answers.end()) it = fileRoute.answers.find(command);
    if (it != fileRoute.answers.end() && !it->second.empty()) {
      const FileRouteAnswer& a = it->second[std::min(n, it->second.size() - 1)];
      // An empty state stands for silence: the request is recorded, but no reply goes out.
      if (!a.state.empty()) {
        nlohmann::json reply = {{"request_id", id},
                                {"session_id", text("session_id")},
                                {"task_id", text("task_id")},
                                {"state", a.state}};
        if (auto attempt = text("attempt_id"); !attempt.empty()) reply["attempt_id"] = attempt;
        if (a.state == "lease" && req.contains("resume_bytes")) reply["resume_bytes"] = req["resume_bytes"];
        // Applied last, so the script's extra fields can replace the ones set above. The text must
        // be valid JSON, for this parse throws.
        if (!a.extra.empty()) reply.update(nlohmann::json::parse(a.extra));
        c.push({encode({"file_route_reply", c.room, std::string(common::kServerSenderID), common::JsonValue(reply)})});
        rec.answered = a.state;
      }
    }
    // Stored after the answer, so that the record can say which state was sent.
    if (opts.keepFrames) fileRouteRequests.push_back(std::move(rec));
  }

  // Under mu: records a relay admission request and answers it from the script.
  void answerRelayAdmissionLocked(HubConn& c, const common::SignalMessage& m) {
    const nlohmann::json req = m.payload.IsObject() ? m.payload.get() : nlohmann::json::object();
    if (opts.keepFrames) relayAdmissionRequests.push_back(req.dump());
    const RelayAdmissionScript& s = relayAdmission;
    // Silence still leaves the request in the record above, so a test can tell an unanswered
    // request from one that was not made.
    if (s.mode == RelayAdmissionScript::Mode::Silence) return;
    auto text = [&](const char* k) {
      auto it = req.find(k);
      return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    nlohmann::json reply = {{"request_id", text("request_id")},
                            {"node_id", text("node_id")},
                            {"plugin_id", text("plugin_id")},
                            {"client_id", c.clientID},
                            {"ticket", s.ticket},
                            {"expires_at", s.expiresIn > 0 ? unixNow() + s.expiresIn : s.expiresAt}};
    if (s.mode == RelayAdmissionScript::Mode::Error) {
      reply["ticket"] = "";
      reply["error"] = s.error;
    }
    // The reply otherwise matches the request, so the node id is the one thing a client can object
    // to.
    if (s.mode == RelayAdmissionScript::Mode::WrongNode) reply["node_id"] = text("node_id") + "-other";
    c.push({encode({"relay_admission_response", c.room, std::string(common::kServerSenderID), common::JsonValue(reply)})});
  }

  // Takes out the config key and the route-device key and proof, which are between the client and
  // the server. The rest of the join reaches the other members as it was sent.
  static common::SignalMessage forwardedJoin(const common::SignalMessage& m) {
    common::SignalMessage f = m;
    if (m.payload.IsObject()) {
      nlohmann::json p = m.payload.get();
      p.erase("ptcp_config_key_v1");
      p.erase("online_route_device_key");
      p.erase("online_route_device_proof");
      f.payload = common::JsonValue(std::move(p));
    }
    return f;
  }

  // Builds the config message for a new member. The scripted extra fields go in first, so a DSN or
  // TURN entry set below replaces one of the same name.
  std::string configFrame(const common::SignalMessage& join, const std::string& dsn,
                          const common::TURNServerConfig& turn, const std::string& extra) {
    nlohmann::json payload = {{"file_route_version", 1}};
    if (!extra.empty()) payload.update(nlohmann::json::parse(extra));
    if (!dsn.empty()) {
      // The DSN is sent only sealed to the key that the join offers. Without such a key, or if
      // sealing fails, the config goes out without it.
      if (auto key = testsupport::OfferedConfigKey(join)) {
        auto env = testsupport::SealConfig(*key, join.group_key, join.sender_id, dsn);
        auto envText = env ? common::EncodeJson(*env) : Result<std::string>(Fail("seal failed"));
        if (envText) payload["ptcp_config"] = nlohmann::json::parse(*envText, nullptr, false);
      }
    }
    if (!turn.urls.empty())
      payload["turn"] = {{"urls", turn.urls}, {"username", turn.username}, {"credential", turn.credential}};
    return encode({"config", join.group_key, std::string(common::kServerSenderID), common::JsonValue(payload)});
  }

  // Under mu: an error frame with the code, then a close.
  void refuseJoinLocked(HubConn& c, const common::SignalMessage& m, const std::string& text, std::string_view code,
                        std::string_view message) {
    // A refused join counts here and not in FrameCount, which is why the frame is stored directly
    // and not through keepLocked.
    ++refused[m.sender_id];
    if (opts.keepFrames) frames.push_back({c.id, "", text, true});
    c.push({encode({"error", m.group_key, std::string(common::kServerSenderID),
                    common::JsonValue(nlohmann::json{{"code", std::string(code)}, {"message", std::string(message)}})})});
    // The code stands both in the error frame and as the close reason, so a client that reads just
    // one of them learns it.
    c.push({EncodeServerFrame(8, closePayload(1008) + std::string(code)), true});
    cv.notify_all();
  }

  // Under mu: the socket that held an id its owner takes back leaves the
  // room (the others are told, as for any socket that ends) and is told why
  // before it is closed; what it still sends is dropped.
  void reclaimLocked(const std::shared_ptr<HubConn>& holder) {
    auto& list = rooms[holder->room];
    // Off the list before the others are told, so the leave message goes just to those who stay.
    std::erase_if(list, [&](const auto& p) { return p == holder; });
    // From here handle drops what this socket still sends, and leave() skips it, so the room does
    // not hear of its leaving twice.
    holder->reclaimed = true;
    ++reclaims[holder->clientID];
    const std::string frame = encode({"leave", holder->room, holder->clientID, common::JsonValue()});
    for (auto& other : list) other->push({frame});
    holder->push({encode({"error", holder->room, std::string(common::kServerSenderID),
                          common::JsonValue(nlohmann::json{{"code", std::string(kIDReclaimed)},
                                                           {"message", "client id taken back by its owner"}})})});
    holder->push({EncodeServerFrame(8, closePayload(1008) + std::string(kIDReclaimed)), true});
  }

  void join(HubConn& c, const common::SignalMessage& m, const std::string& text, const RecordedRequest& req,
            const std::string& challenge) {
    // The signature is checked before mu is taken, so this work does not hold up the other
    // sockets.
    const std::string provenKey = provenDeviceKey(m, challenge);
    std::shared_ptr<HubConn> self;
    std::string dsn, extra;
    common::TURNServerConfig turn;
    bool sendConfig;
    {
      std::lock_guard lk(mu);
      // The room list needs a shared pointer, and this call has just a reference, so the owner is
      // looked up among the live sockets.
      for (auto& l : live) {
        if (l.get() == &c) self = l;
      }
      // Only ids in their one written form: none with white space around it,
      // a control character or invalid UTF-8, and none that differs from a
      // member's id only in letter case (a lookalike of that member).
      bool lookalike = m.sender_id.size() > kMaxClientIDBytes || !utf8::Valid(m.sender_id) ||
                       utf8::TrimSpace(m.sender_id) != m.sender_id || utf8::ContainsControl(m.sender_id);
      for (auto& member : rooms[m.group_key])
        lookalike = lookalike || (member->clientID != m.sender_id && utf8::EqualFoldASCII(member->clientID, m.sender_id));
      if (lookalike) return refuseJoinLocked(c, m, text, kInvalidID, "client id is not in its canonical form");
      // The server owns client ids: while a socket speaks for this id in the
      // room, another one may not take it over, unless this join proves the
      // id's owner (the route-device key of its first proven join) and the
      // socket holding it does not: the owner takes its id back.
      std::shared_ptr<HubConn> holder;
      for (auto& member : rooms[m.group_key])
        if (member->clientID == m.sender_id) holder = member;
      auto owner = owners.find(m.sender_id);
      if (holder) {
        // Three things must hold: this join proves a key, the key is the recorded owner's, and the
        // holder did not prove the same one. So a second socket of the owner is refused while its
        // first is still in the room.
        const bool ownerBack = !provenKey.empty() && owner != owners.end() && owner->second == provenKey &&
                               holder->deviceKey != provenKey;
        if (!ownerBack) return refuseJoinLocked(c, m, text, kIDInUse, "client id already joined this room");
        reclaimLocked(holder);
      }
      // The first proven join fixes the owner. A join without proof claims nothing, and a later
      // one with another key does not change the owner.
      if (!provenKey.empty() && owner == owners.end()) owners.emplace(m.sender_id, provenKey);
      c.deviceKey = provenKey;
      c.joined = true;
      c.clientID = m.sender_id;
      c.room = m.group_key;
      if (opts.keepFrames) joins.push_back({c.id, c.scheme, text, m, req, challenge});
      keepLocked({c.id, c.clientID, text, false});
      auto& list = rooms[c.room];
      // Added before the member list is built, so the newcomer finds its own id in it.
      list.push_back(self);
      newest[c.clientID] = self;
      ++opened[c.clientID];
      nlohmann::json ids = nlohmann::json::array();
      for (auto& p : list) ids.push_back(p->clientID);
      // Queued under mu with the joins that follow, so the newcomer gets the member list first and
      // no frame from another member can come ahead of it.
      c.push({encode({"member_list", c.room, std::string(common::kServerSenderID), common::JsonValue(ids)})});
      // The newcomer learns the others' profiles from their joins.
      for (auto& other : othersLocked(c)) {
        if (!other->joinFrame.empty()) c.push({other->joinFrame});
      }
      std::string fwd = encode(forwardedJoin(m));
      c.joinFrame = fwd;
      for (auto& other : othersLocked(c)) other->push({fwd});
      // Copied under the lock because the config is sealed after it is released, and SetOptions
      // may change opts meanwhile.
      dsn = opts.dsn;
      turn = opts.turn;
      extra = opts.configExtra;
      sendConfig = opts.sendConfig;
    }
    cv.notify_all();
    if (sendConfig) {
      std::string cfg = configFrame(m, dsn, turn, extra);
      if (!cfg.empty()) c.push({cfg});
    }
  }

  // Called once the loop has ended, to tell the room. It does nothing for a socket that never
  // joined, or that already said "leave" itself.
  void leave(const std::shared_ptr<HubConn>& c) {
    std::lock_guard lk(mu);
    if (!c->joined || c->reclaimed) return;  // a reclaimed socket's leave was told already
    auto& list = rooms[c->room];
    std::erase_if(list, [&](const auto& p) { return p == c; });
    std::string frame = encode({"leave", c->room, c->clientID, common::JsonValue()});
    for (auto& other : list) other->push({frame});
    // A newer socket may have joined under the same id; its entry must stay.
    if (auto it = newest.find(c->clientID); it != newest.end() && it->second == c) newest.erase(it);
  }

  // The shared pointer keeps the connection object in being after mu is released, even if its
  // socket ends at that moment.
  std::shared_ptr<HubConn> newestOf(const std::string& clientID) {
    std::lock_guard lk(mu);
    auto it = newest.find(clientID);
    return it == newest.end() ? nullptr : it->second;
  }
};

std::unique_ptr<SignalHub> SignalHub::Attach(ProductServer& server, HubOptions opts) {
  std::unique_ptr<SignalHub> hub(new SignalHub());
  hub->impl_ = std::make_shared<Impl>();
  hub->impl_->opts = std::move(opts);
  std::shared_ptr<Impl> im = hub->impl_;
  // The timer thread gets a plain pointer, since the hub's destructor joins it before giving up
  // its share of Impl.
  im->timer = std::thread([raw = im.get()] { raw->runTimer(); });
  server.RouteUpgrade("/ws", [im](const RecordedRequest& req, UpgradeStream& s) { im->serve(req, s); });
  return hub;
}

// Stops the timer, then the sockets. The timer is joined before mu is taken because a delayed send
// needs mu, and waiting for it with mu held would not end. Sends not yet due are dropped.
SignalHub::~SignalHub() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.timerMu);
    im.timerStop = true;
  }
  im.timerCv.notify_all();
  if (im.timer.joinable()) im.timer.join();
  std::unique_lock lk(im.mu);
  // An upgrade that arrives from now on is turned away in serve before it joins live.
  im.stopping = true;
  for (auto& c : im.live) {
    std::lock_guard ck(c->mu);
    c->kill = true;
    c->wake();
  }
  // The wait releases mu, so the serving threads can take themselves out of live. It gives up
  // after 5 seconds instead of hanging the test.
  im.cv.wait_for(lk, std::chrono::seconds(5), [&] { return im.live.empty(); });
}

void SignalHub::SetDSN(std::string dsn) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.dsn = std::move(dsn);
}

// Replaces all options at once, including a DSN set through SetDSN.
void SignalHub::SetOptions(HubOptions opts) {
  std::lock_guard lk(impl_->mu);
  impl_->opts = std::move(opts);
}

void SignalHub::SetFileRouteScript(FileRouteScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->fileRoute = std::move(script);
}

void SignalHub::SetRelayAdmissionScript(RelayAdmissionScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->relayAdmission = std::move(script);
}

std::vector<std::string> SignalHub::RelayAdmissionRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->relayAdmissionRequests;
}

// One entry for each task, in order of task id and not of time.
std::vector<HubRelayPlan> SignalHub::RelayPlans() const {
  std::lock_guard lk(impl_->mu);
  std::vector<HubRelayPlan> out;
  for (const auto& [task, p] : impl_->plans) out.push_back(p.rec);
  return out;
}

// Makes a token the way the planner does. It holds the current time, so two calls in different
// seconds give different tokens.
std::string SignalHub::RelayToken(const std::string& taskID, const std::string& relayID, int64_t expiry) const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokenFor(taskID, relayID, expiry);
}

std::vector<HubFileRouteRequest> SignalHub::FileRouteRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fileRouteRequests;
}

std::vector<HubJoin> SignalHub::Joins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->joins;
}

std::vector<HubFrame> SignalHub::Frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

// In the order of joining. An unknown room gives an empty list and is not created by the question.
std::vector<std::string> SignalHub::Members(const std::string& room) const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  if (auto it = impl_->rooms.find(room); it != impl_->rooms.end()) {
    for (auto& c : it->second) out.push_back(c->clientID);
  }
  return out;
}

size_t SignalHub::FrameCount(const std::string& clientID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->frameCount.find(clientID);
  return it == impl_->frameCount.end() ? 0 : it->second;
}

size_t SignalHub::JoinsRefused(const std::string& clientID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->refused.find(clientID);
  return it == impl_->refused.end() ? 0 : it->second;
}

size_t SignalHub::IDsTakenBack(const std::string& clientID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->reclaims.find(clientID);
  return it == impl_->reclaims.end() ? 0 : it->second;
}

size_t SignalHub::SocketsOpened(const std::string& clientID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->opened.find(clientID);
  return it == impl_->opened.end() ? 0 : it->second;
}

bool SignalHub::WaitUntil(const std::function<bool(const SignalHub&)>& pred, std::chrono::milliseconds limit) const {
  // pred runs outside the lock (it reads the hub through its own calls), so a
  // change that lands between a look and the wait wakes no one: each wait is
  // cut to a short slice and pred looks again.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so a limit of zero still checks once.
    if (pred(*this)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_until(lk, std::min(deadline, now + kSlice));
  }
}

// Counts the recorded joins, which are kept only while keepFrames is on; refused joins do not
// count.
bool SignalHub::WaitForJoins(size_t n, std::chrono::milliseconds limit) const {
  return WaitUntil([n](const SignalHub& h) { return h.Joins().size() >= n; }, limit);
}

// Ends the client's newest socket without a close frame, like a lost connection. False means that
// no socket is known for this id; true does not mean that it has ended yet.
bool SignalHub::Kill(const std::string& clientID) {
  auto c = impl_->newestOf(clientID);
  if (!c) return false;
  {
    std::lock_guard lk(c->mu);
    c->kill = true;
  }
  c->wake();
  return true;
}

bool SignalHub::CloseWithFrame(const std::string& clientID, uint16_t code) {
  auto c = impl_->newestOf(clientID);
  if (!c) return false;
  // Queued like any frame, so what was already waiting is sent before the close.
  c->push({EncodeServerFrame(8, closePayload(code)), true});
  return true;
}

// Freezes the socket or lets it go on. The wake makes the loop notice at once, and frames queued
// meanwhile are then sent in order.
bool SignalHub::Stall(const std::string& clientID, bool stalled) {
  auto c = impl_->newestOf(clientID);
  if (!c) return false;
  {
    std::lock_guard lk(c->mu);
    c->stalled = stalled;
  }
  c->wake();
  return true;
}

// The bytes go out as given, with no frame put around them, so a test can send a broken or split
// frame. True means that a socket was found, not that the client received them.
bool SignalHub::SendRaw(const std::string& clientID, std::string bytes) {
  auto c = impl_->newestOf(clientID);
  if (!c) return false;
  c->push({std::move(bytes)});
  return true;
}

bool SignalHub::SendText(const std::string& clientID, std::string text) {
  return SendRaw(clientID, EncodeServerFrame(1, text));
}

// False both when the message cannot be encoded and when the client has no socket.
bool SignalHub::SendMessage(const std::string& clientID, const common::SignalMessage& msg) {
  auto text = common::EncodeSignalMessage(msg);
  return text && SendText(clientID, *text);
}

// One text frame of n bytes that is not valid JSON, for testing the client's size bound.
bool SignalHub::SendOversize(const std::string& clientID, size_t n) { return SendText(clientID, std::string(n, 'x')); }

}  // namespace pelorvane::testing
