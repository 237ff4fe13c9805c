/*
 * Holds one socket session for a room: dials, reads frames, and dials again with a growing wait
 * when the connection ends. Start publishes a Session and runs loop in a task; loop gives each
 * successful dial a Connection, and dispatchFrame routes its frames to the content store opener,
 * the dispatch callback or the membership throttle. Work that waits checks currentLocked again
 * before it acts, so a replaced session cannot change its successor. wsMu_ guards session,
 * connection and content; membershipMu_ guards the notice state. A connection's writeMu is taken
 * before wsMu_.
 */
#include "folder/sync/room_socket.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/json.h"
#include "common/json_value.h"

namespace pelorvane::folder {

using json = nlohmann::json;

namespace {

constexpr Duration kRetryCap = std::chrono::seconds(30);
// Longest key text decoded when it carries escapes.
constexpr size_t kMaxEscapedKeyBytes = 1024;
// Longest type, room or sender text.
constexpr size_t kMaxFrameTextBytes = 4096;
// The payload's outermost container is depth 1, and skipValue refuses a container at this depth,
// so the payload itself may nest kMaxEnvelopeDepth levels.
constexpr int kMaxFrameDepth = kMaxEnvelopeDepth + 1;

TimePoint steadyIn(Duration d) { return std::chrono::steady_clock::now() + d; }

// A one-pass scanner over the frame's text that skips values it does not need.
class FrameScanner {
 public:
  explicit FrameScanner(std::string_view s) : s_(s) {}

  // Accepts the frame's keys in any order, skips unknown ones, and returns the payload as raw JSON
  // text for the handler to parse. A frame without a payload reads as null.
  Result<FolderWSFrame> run() {
    FolderWSFrame f;
    f.payload = "null";
    space();
    if (!eat('{')) return bad("expected object");
    bool seen[4] = {false, false, false, false};
    space();
    if (eat('}')) return end(f);
    for (;;) {
      space();
      auto key = stringSpan();
      if (!key) return Fail(key.error());
      space();
      if (!eat(':')) return bad("expected ':'");
      space();
      int which = keyIndex(*key);
      const size_t start = i_;
      if (auto st = skipValue(1); !st) return Fail(st.error());
      std::string_view value = s_.substr(start, i_ - start);
      if (which >= 0) {
        // Two copies of a known key would let readers disagree on which one counts, so the frame
        // is refused.
        if (seen[which]) return bad("repeated key");
        seen[which] = true;
        if (which == 3) {
          f.payload = value;
        } else {
          auto text = textValue(value);
          if (!text) return Fail(text.error());
          (which == 0 ? f.type : which == 1 ? f.groupKey : f.senderID) = std::move(*text);
        }
      }
      space();
      if (eat(',')) continue;
      if (eat('}')) return end(f);
      return bad("expected ',' or '}'");
    }
  }

 private:
  static Error badError(std::string_view why) { return Error::Format("folder ws frame: {}", why); }
  static std::unexpected<Error> bad(std::string_view why) { return Fail(badError(why)); }

  Result<FolderWSFrame> end(FolderWSFrame& f) {
    space();
    if (i_ != s_.size()) return bad("trailing data");
    return std::move(f);
  }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A string token, quotes included.
  Result<std::string_view> stringSpan() {
    if (i_ >= s_.size() || s_[i_] != '"') return bad("expected string");
    const size_t start = i_++;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return s_.substr(start, i_ - start);
      }
      if (c < 0x20) return bad("control character in string");
      // An escape steps over the next character too, so an escaped quote does not end the string.
      // A backslash as the last character moves past the end and comes out as unterminated.
      i_ += (c == '\\') ? 2 : 1;
    }
    return bad("unterminated string");
  }

  // Moves past one value, checking its shape and not its meaning; depth bounds the recursion.
  // Scalars are taken as a run of permitted characters, so 1-2 passes here and is left to whoever
  // parses the text.
  Status skipValue(int depth) {
    if (i_ >= s_.size()) return Fail(badError("expected value"));
    const char c = s_[i_];
    if (c == '"') {
      auto sp = stringSpan();
      if (!sp) return Fail(sp.error());
      return Ok();
    }
    if (c == '{' || c == '[') {
      if (depth >= kMaxFrameDepth) return Fail(badError("nested too deeply"));
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++i_;
      space();
      if (eat(close)) return Ok();
      for (;;) {
        space();
        if (object) {
          auto k = stringSpan();
          if (!k) return Fail(k.error());
          space();
          if (!eat(':')) return Fail(badError("expected ':'"));
          space();
        }
        if (auto st = skipValue(depth + 1); !st) return st;
        space();
        if (eat(',')) continue;
        if (eat(close)) return Ok();
        return Fail(badError("expected ',' or end of container"));
      }
    }
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      const bool scalar = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || d == '-' || d == '+' || d == '.' ||
                          d == 'E';
      if (!scalar) break;
      ++i_;
    }
    if (i_ == start) return Fail(badError("unexpected character"));
    return Ok();
  }

  // Which of the four keys a key token names (escapes decoded), or -1.
  static int keyIndex(std::string_view token) {
    static constexpr std::string_view names[] = {"type", "group_key", "sender_id", "payload"};
    std::string decoded;
    std::string_view key = token.substr(1, token.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      if (token.size() > kMaxEscapedKeyBytes) return -1;
      json k = json::parse(token, nullptr, false);
      if (!k.is_string()) return -1;
      decoded = k.get<std::string>();
      key = decoded;
    }
    for (int i = 0; i < 4; ++i) {
      if (key == names[i]) return i;
    }
    return -1;
  }

  // A string value (null reads as empty).
  static Result<std::string> textValue(std::string_view value) {
    if (value == "null") return std::string();
    if (value.empty() || value.front() != '"') return bad("expected a string member");
    if (value.size() > kMaxFrameTextBytes) return bad("member too long");
    std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return std::string(inner);
    json v = json::parse(value, nullptr, false);
    if (!v.is_string()) return bad("malformed string");
    return v.get<std::string>();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Writes a wait in compact form: 250 ms is 250ms, 1500 ms is 1.5s, and 90500 ms gives one minute
// and a rest of 30.500, so 1m30.5s.
std::string FormatWait(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  ms = (ms + 500) / 1000;  // nearest millisecond
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  const int64_t minutes = ms / 60000;
  if (minutes > 0) out = fmt::format("{}m", minutes);
  const int64_t rest = ms % 60000;
  std::string secs = fmt::format("{}.{:03}", rest / 1000, rest % 1000);
  while (secs.back() == '0') secs.pop_back();
  // Whole seconds end in a bare point once the zeros are gone: 60000 ms leaves 0.000, then 0.,
  // then 0, so 1m0s.
  if (secs.back() == '.') secs.pop_back();
  return out + secs + "s";
}

// Doubles the base for each attempt after the first, up to 30 seconds, then picks a point in the
// upper half. With a base of 1 s the third attempt has 4 s and waits from 2 s to just under 4 s;
// from the sixth on it is 15 to 30 s. The random part keeps devices cut off together from
// returning together.
Duration folderWSRetryDelay(Duration base, int attempt) {
  if (base <= Duration::zero()) base = std::chrono::seconds(1);
  Duration b = std::min(base, kRetryCap);
  for (int i = 1; i < attempt && b < kRetryCap; ++i) b = std::min(b * 2, kRetryCap);
  const int64_t full = std::chrono::duration_cast<std::chrono::nanoseconds>(b).count();
  const int64_t half = full / 2;
  const int64_t span = std::max<int64_t>(full - half, 1);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(0, span - 1);
  return std::chrono::nanoseconds(half + pick(rng));
}

Result<FolderWSFrame> DecodeFolderWSFrame(std::string_view text, size_t maxBytes) {
  if (text.size() > maxBytes) {
    return Failf("folder ws frame: {} bytes over the limit of {}", text.size(), maxBytes);
  }
  return FrameScanner(text).run();
}

// A missing or null member stays empty, while one of another type rejects the notice.
Result<FolderMembershipNotice> ParseFolderMembershipNotice(std::string_view payloadJSON) {
  if (payloadJSON.size() > kMaxFolderWSSmallPayloadBytes) return Fail("folder membership: payload too large");
  json v = json::parse(payloadJSON, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Fail("folder membership: not an object");
  FolderMembershipNotice n;
  auto field = [&](const char* k, std::string& out) -> bool {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!field("event", n.event) || !field("device_id", n.device_id) || !field("device_name", n.device_name) ||
      !field("room_id", n.room_id) || !field("room_name", n.room_name)) {
    return Fail("folder membership: member is not a string");
  }
  return n;
}

std::string EncodeFolderMembershipNotice(const FolderMembershipNotice& n) {
  JsonWriter w;
  w.BeginObject()
      .Field("event", n.event)
      .Field("device_id", n.device_id)
      .Field("device_name", n.device_name)
      .Field("room_id", n.room_id)
      .Field("room_name", n.room_name)
      .EndObject();
  auto text = w.Finish();
  // An empty object carries no device_id, and membershipNotice drops such a notice.
  return text ? *text : std::string("{}");
}

// ---------------------------------------------------------------- sessions

struct FolderRoomSocket::Connection {
  std::shared_ptr<FolderWSConn> ws;
  // A child of the session's context, so cancelling the session ends the connection too.
  Context ctx;
  CancelFunc cancel;
  // One writer at a time. send takes it before wsMu_, so it must not be taken with wsMu_ held.
  std::mutex writeMu;
  // Guarded by wsMu_.
  std::shared_ptr<FolderContentStore> content;
  // Set while a task opens the content store, so a second config frame does not open another.
  bool configInFlight = false;

  // Cancels before closing, so the reader sees its context done and does not log the close as an
  // error. Several paths may call it for one connection.
  void end() {
    cancel();
    if (ws) ws->Close();
  }
};

struct FolderRoomSocket::Session {
  Context ctx;
  CancelFunc cancel;
  Signal done;
  std::string room, device;
  std::shared_ptr<Connection> conn;  // guarded by wsMu_
};

std::shared_ptr<FolderRoomSocket> FolderRoomSocket::New(FolderRoomSocketOptions opts) {
  return std::shared_ptr<FolderRoomSocket>(new FolderRoomSocket(std::move(opts)));
}

FolderRoomSocket::FolderRoomSocket(FolderRoomSocketOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : Clock::Real()) {}

FolderRoomSocket::~FolderRoomSocket() { Shutdown(); }

void FolderRoomSocket::logf(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

// The caller holds wsMu_. Without a connection it asks just whether the session is the live one.
bool FolderRoomSocket::currentLocked(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c) const {
  if (shutdown_ || !s || s != session_ || s->ctx.Done()) return false;
  if (!c) return true;
  return s->conn == c && !c->ctx.Done();
}

// Waits for the outcome of the first dial. If that dial fails, its error is returned while the
// loop keeps trying, so an error here does not mean the session is over. An unforced call for the
// room and device already in session returns Ok at once, connected or not.
Status FolderRoomSocket::Start(const std::string& room, const std::string& device, FolderWSDial dial,
                               Duration retryBase, bool force) {
  if (room.empty() || device.empty()) return Fail("folder ws: invalid room or device");
  if (!dial) dial = opts_.dial;
  if (!dial) return Fail(std::string(kFolderWSNotConnected));
  auto s = std::make_shared<Session>();
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lk(wsMu_);
    if (shutdown_) return Fail(std::string(kFolderWSInactive));
    if (!force && session_ && !session_->ctx.Done() && session_->room == room && session_->device == device) {
      return Ok();
    }
    auto [ctx, cancel] = WithCancel(Context::WithClock(clock_));
    s->ctx = ctx;
    s->cancel = cancel;
    s->room = room;
    s->device = device;
    if (session_) {
      session_->cancel();
      old = session_->conn;
    }
    session_ = s;
  }
  if (old) old->end();
  auto first = std::make_shared<Chan<Error>>(1);
  if (!tasks_.Spawn("folder-ws-loop", [this, s, dial, retryBase, first] { loop(s, dial, retryBase, first); })) {
    StopForRoom(room);
    return Fail("folder ws: cannot start the socket task");
  }
  auto r = first->Recv(s->ctx);
  if (!r) return Fail(s->ctx.Err());
  if (*r) return Fail(*r);
  return Ok();
}

// An empty room stops whichever session is present; otherwise a session for another room is left
// alone.
void FolderRoomSocket::StopForRoom(const std::string& room) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(wsMu_);
    if (!session_ || (!room.empty() && room != session_->room)) return;
    session_->cancel();
    c = session_->conn;
    session_.reset();
  }
  if (c) c->end();
}

// The flag goes first so that Start can add no new session; then the session and the emit timer
// are stopped. The tasks are joined last, with no lock held, since they take these locks while
// ending.
void FolderRoomSocket::Shutdown() {
  {
    std::lock_guard lk(wsMu_);
    shutdown_ = true;
  }
  StopForRoom("");
  {
    std::lock_guard lk(membershipMu_);
    stopped_ = true;
    if (emitTimer_) emitTimer_->Stop();
    emitTimer_.reset();
    pendingEmit_.reset();
  }
  tasks_.Join();
}

void FolderRoomSocket::loop(std::shared_ptr<Session> s, FolderWSDial dial, Duration base,
                            std::shared_ptr<Chan<Error>> first) {
  int attempt = 0;
  bool firstRound = true;
  while (!s->ctx.Done()) {
    auto [dctx, dcancel] = WithTimeout(s->ctx, opts_.timings.dialTimeout);
    auto dialled = dial(dctx, s->room, s->device);
    dcancel();
    Error result;  // empty: connected
    std::shared_ptr<Connection> c;
    if (dialled && *dialled) {
      c = std::make_shared<Connection>();
      c->ws = *dialled;
      auto [cctx, ccancel] = WithCancel(s->ctx);
      c->ctx = cctx;
      c->cancel = ccancel;
      // The session may have been stopped or replaced during the dial; the new connection is then
      // ended below instead of installed.
      std::lock_guard lk(wsMu_);
      if (currentLocked(s, nullptr)) {
        s->conn = c;
      } else {
        result = ErrCanceled;
      }
    } else {
      result = dialled ? Error::New("folder ws: dial gave no connection") : dialled.error();
    }
    if (result && c) {
      c->end();
      c.reset();
    }
    if (firstRound) {
      (void)first->TrySend(result);
      firstRound = false;
    }
    if (c) {
      const TimePoint began = clock_->Now();
      logf("同步连接已恢复");
      readUntilError(s, c);
      c->end();
      std::shared_ptr<FolderContentStore> content;
      bool ended = false;
      {
        std::lock_guard lk(wsMu_);
        content = std::move(c->content);
        c->content.reset();
        // After StopForRoom or a forced Start this no longer holds, so connectionEnded reports
        // lost connections and not deliberate stops.
        if (session_ == s && s->conn == c) {
          s->conn.reset();
          ended = true;
        }
      }
      if (content) content->Close();
      if (ended && opts_.connectionEnded) opts_.connectionEnded(s->room);
      // A connection that lasted long enough starts the waits over; one that drops early keeps
      // them growing.
      if (clock_->Now() - began >= opts_.timings.stableAfter) attempt = 0;
    }
    if (s->ctx.Done()) break;
    ++attempt;
    const Duration wait = folderWSRetryDelay(base, attempt);
    logf(fmt::format("同步连接暂不可用，将在 {} 后重试", FormatWait(wait)));
    if (!s->ctx.Sleep(wait)) break;
  }
  s->done.Fire();
}

void FolderRoomSocket::readUntilError(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c) {
  FolderWSConn* ws = c->ws.get();
  // ReadText blocks, so cancelling has to close the socket to wake it.
  const uint64_t hook = c->ctx.OnDone([ws] { ws->Close(); });
  const Duration readDeadline = opts_.timings.readDeadline;
  ws->SetReadDeadline(steadyIn(readDeadline));
  // Each pong moves the read deadline on; a peer that stops answering pings makes ReadText fail
  // when it runs out.
  ws->SetPongHandler([ws, readDeadline] { ws->SetReadDeadline(steadyIn(readDeadline)); });

  auto pingDone = std::make_shared<Signal>();
  const Duration every = opts_.timings.pingInterval, pingWrite = opts_.timings.pingWriteDeadline;
  if (!tasks_.Spawn("folder-ws-ping", [c, pingDone, every, pingWrite] {
        while (c->ctx.Sleep(every)) {
          if (!c->ws->WritePing(steadyIn(pingWrite))) {
            c->end();
            break;
          }
        }
        pingDone->Fire();
      })) {
    // No ping task will fire the signal, so it is fired here, and ending the connection makes the
    // read below fail.
    pingDone->Fire();
    c->end();
  }

  for (;;) {
    auto text = ws->ReadText();
    if (!text) {
      if (!c->ctx.Done()) logf(fmt::format("[folder] ws read ended: {}", text.error().Message()));
      break;
    }
    std::optional<FolderMembershipNotice> notice;
    notice = dispatchFrame(s, c, *text);
    if (notice) emitMembership(std::move(*notice));
  }
  // Ending the connection wakes the ping task from its sleep, which the wait below depends on. The
  // hook is removed last, while c still owns the socket it points to.
  c->end();
  pingDone->WaitFor(std::chrono::hours(1));
  c->ctx.RemoveOnDone(hook);
}

// Frames that are malformed, out of date or for another room are dropped without ending the
// connection. A membership notice is returned to the caller, so that its callback runs with no
// lock held.
std::optional<FolderMembershipNotice> FolderRoomSocket::dispatchFrame(const std::shared_ptr<Session>& s,
                                                                       const std::shared_ptr<Connection>& c,
                                                                       std::string_view text) {
  auto f = DecodeFolderWSFrame(text);
  if (!f) return std::nullopt;
  if (!f->groupKey.empty() && f->groupKey != s->room) return std::nullopt;
  const std::string& kind = f->type;

  if (kind == "config") {
    if (f->senderID != common::kServerSenderID || f->groupKey != s->room) return std::nullopt;
    if (f->payload.size() > kMaxFolderWSSmallPayloadBytes) return std::nullopt;
    {
      std::lock_guard lk(wsMu_);
      if (!currentLocked(s, c) || c->content || c->configInFlight) return std::nullopt;
    }
    auto value = common::JsonValue::FromText(f->payload);
    if (!value) return std::nullopt;
    auto cfg = common::ParseSignalConfigPayload(*value);
    if (!cfg || cfg->transfer_policy_only || !cfg->ptcp_config) return std::nullopt;
    std::string dsn;
    {
      std::lock_guard lk(wsMu_);
      // Checked again because the lock was released while the payload was parsed. Setting the flag
      // under the same lock lets one frame through.
      if (!currentLocked(s, c) || c->content || c->configInFlight) return std::nullopt;
      dsn = c->ws->OpenSealedConfig(*cfg->ptcp_config, s->room, s->device);
      if (dsn.empty()) return std::nullopt;
      c->configInFlight = true;
    }
    // Opening can last up to contentOpenTimeout, so it runs in a task and the reader goes on.
    startConfig(s, c, std::move(dsn));
    return std::nullopt;
  }

  if (kind == "folder_sync_index" || kind == "folder_sync_index_update" || kind == "folder_sync_request" ||
      kind == "folder_sync_response" || kind == "folder_sync_cluster_config") {
    auto env = ParseSignalFolderSyncText(f->payload);
    if (!env || env->RoomID != s->room) return std::nullopt;
    // The server vouches only for the socket's sender: the envelope must
    // speak for that same device.
    if (f->senderID.empty() || env->FromDevice != f->senderID) return std::nullopt;
    auto ref = std::make_shared<const MessageEnvelope>(std::move(*env));
    // The callback runs under wsMu_, so the session cannot be replaced between check and
    // hand-over; it must not wait for something that needs wsMu_.
    std::lock_guard lk(wsMu_);
    if (!currentLocked(s, c)) return std::nullopt;
    if (opts_.dispatch) opts_.dispatch(s->room, std::move(ref));
    return std::nullopt;
  }

  if (kind == kFolderMembershipKind) {
    {
      std::lock_guard lk(wsMu_);
      if (!currentLocked(s, c)) return std::nullopt;
    }
    return membershipNotice(f->payload);
  }
  return std::nullopt;
}

void FolderRoomSocket::startConfig(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c,
                                   std::string dsn) {
  auto self = shared_from_this();
  if (!tasks_.Spawn("folder-ws-config", [self, s, c, dsn = std::move(dsn)]() mutable {
        self->applyConfig(s, c, std::move(dsn));
      })) {
    // Without a task the flag would stay set and block later config frames.
    std::lock_guard lk(wsMu_);
    c->configInFlight = false;
  }
}

void FolderRoomSocket::applyConfig(std::shared_ptr<Session> s, std::shared_ptr<Connection> c, std::string dsn) {
  auto [tctx, tcancel] = WithTimeout(c->ctx, opts_.timings.contentOpenTimeout);
  ScopedCancel guard(tcancel);
  auto clearFlight = [&] {
    std::lock_guard lk(wsMu_);
    c->configInFlight = false;
  };
  {
    std::lock_guard lk(wsMu_);
    if (dsn.empty() || !currentLocked(s, c) || c->content || !opts_.openContent) {
      c->configInFlight = false;
      return;
    }
  }
  auto store = opts_.openContent(tctx, dsn);
  dsn.assign(dsn.size(), '\0');
  if (!store || !*store) {
    if (store && *store) (*store)->Close();
    if (!tctx.Done()) logf("同步传输通道暂不可用，将在重新连接后重试");
    clearFlight();
    return;
  }
  bool installed = false;
  {
    // The connection may have ended while the store was opening. A store that is not installed has
    // no other owner here and is closed below.
    std::lock_guard lk(wsMu_);
    c->configInFlight = false;
    if (!tctx.Done() && currentLocked(s, c) && !c->content) {
      c->content = *store;
      installed = true;
      if (opts_.contentReady) opts_.contentReady(s->room);
    }
  }
  if (!installed) (*store)->Close();
}

// Drops notices about this device and repeats of the same device and event within the window. A
// repeat does not refresh the time, so the window counts from the notice that was let through.
std::optional<FolderMembershipNotice> FolderRoomSocket::membershipNotice(std::string_view payload) {
  auto n = ParseFolderMembershipNotice(payload);
  if (!n) return std::nullopt;
  if (n->device_id.empty() || (n->event != "joined" && n->event != "left")) return std::nullopt;
  if (opts_.selfDeviceID && n->device_id == opts_.selfDeviceID()) return std::nullopt;
  const TimePoint now = clock_->Now();
  const Duration window = opts_.timings.membershipWindow;
  std::lock_guard lk(membershipMu_);
  for (auto it = membershipSeen_.begin(); it != membershipSeen_.end();) {
    it = (now - it->second >= window) ? membershipSeen_.erase(it) : std::next(it);
  }
  const std::string key = n->device_id + "|" + n->event;
  if (membershipSeen_.contains(key)) return std::nullopt;
  // When the table is full, new notices are dropped until older ones expire, which bounds its
  // size.
  if (membershipSeen_.size() >= kMaxMembershipSeen) return std::nullopt;
  membershipSeen_[key] = now;
  return std::move(*n);
}

// The first notice goes out at once; those that follow within the interval are reduced to the
// latest. With an interval of 10 s and notices at 0, 2 and 5 s, the one from 2 s sets a timer for
// 8 s, and at 10 s the one from 5 s is sent.
void FolderRoomSocket::emitMembership(FolderMembershipNotice n) {
  if (!opts_.emitMembership) return;
  const TimePoint now = clock_->Now();
  const Duration interval = opts_.timings.membershipEmitInterval;
  {
    std::lock_guard lk(membershipMu_);
    if (stopped_) return;
    const bool quiet = !emitScheduled_ && (!lastEmitSet_ || now - lastEmit_ >= interval);
    if (!quiet) {
      pendingEmit_ = std::move(n);
      if (!emitScheduled_) {
        emitScheduled_ = true;
        // A weak reference, so a waiting timer does not keep the socket alive.
        std::weak_ptr<FolderRoomSocket> weak = weak_from_this();
        emitTimer_ = clock_->AfterFunc(lastEmit_ + interval - now, [weak] {
          auto self = weak.lock();
          if (!self) return;
          std::optional<FolderMembershipNotice> pending;
          {
            std::lock_guard lk(self->membershipMu_);
            // The timer may already have been firing when Shutdown stopped it.
            if (self->stopped_) return;
            self->emitScheduled_ = false;
            pending = std::move(self->pendingEmit_);
            self->pendingEmit_.reset();
            if (pending) {
              self->lastEmit_ = self->clock_->Now();
              self->lastEmitSet_ = true;
            }
          }
          if (pending) self->opts_.emitMembership(*pending);
        });
      }
      return;
    }
    lastEmit_ = now;
    lastEmitSet_ = true;
  }
  opts_.emitMembership(n);
}

Status FolderRoomSocket::send(const std::shared_ptr<Session>& s, const common::SignalMessage& msg) {
  if (!s) return Fail(std::string(kFolderWSNotConnected));
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(wsMu_);
    if (!currentLocked(s, nullptr) || !s->conn || msg.group_key != s->room) {
      return Fail(std::string(kFolderWSInactive));
    }
    c = s->conn;
  }
  // Waiting for another writer can take a while, so the connection is checked again once writeMu
  // is held.
  std::lock_guard wl(c->writeMu);
  {
    std::lock_guard lk(wsMu_);
    if (!currentLocked(s, c)) return Fail(std::string(kFolderWSInactive));
  }
  auto text = common::EncodeSignalMessage(msg);
  if (!text) return Fail(text.error());
  Status st = c->ws->WriteText(*text, steadyIn(opts_.timings.writeDeadline));
  // Ending the connection makes the reader return and the loop dial again.
  if (!st) c->end();
  return st;
}

// The sender is tied to the present session. Once that is replaced its sends fail rather than
// reach the new session's room.
std::shared_ptr<SignalSender> FolderRoomSocket::SenderFor() {
  std::lock_guard lk(wsMu_);
  return std::make_shared<FolderSignalSender>(weak_from_this(), session_);
}

Status FolderSignalSender::SendSignal(const common::SignalMessage& msg) {
  auto socket = socket_.lock();
  if (!socket || !session_) return Fail(std::string(kFolderWSNotConnected));
  return socket->send(std::static_pointer_cast<FolderRoomSocket::Session>(session_), msg);
}

// Null also while the connection is up but no config has opened the store yet. The store is closed
// when its connection ends, even if a caller still holds it.
std::shared_ptr<FolderContentStore> FolderRoomSocket::ContentFor(const std::string& room) {
  std::lock_guard lk(wsMu_);
  if (!session_ || session_->room != room || !session_->conn || !currentLocked(session_, session_->conn)) {
    return nullptr;
  }
  return session_->conn->content;
}

// Names the room of a live session even between connections; Connected also needs a connection.
std::string FolderRoomSocket::CurrentRoom() {
  std::lock_guard lk(wsMu_);
  return currentLocked(session_, nullptr) ? session_->room : std::string();
}

bool FolderRoomSocket::Connected(const std::string& room) {
  std::lock_guard lk(wsMu_);
  return session_ && session_->room == room && session_->conn && currentLocked(session_, session_->conn);
}

// send refuses a group_key other than the session's room, so the notice must be for the room in
// use.
Status FolderRoomSocket::BroadcastMembership(const FolderMembershipNotice& notice, const std::string& deviceID) {
  auto payload = common::JsonValue::FromText(EncodeFolderMembershipNotice(notice));
  if (!payload) return Fail(payload.error());
  common::SignalMessage msg;
  msg.type = std::string(kFolderMembershipKind);
  msg.group_key = notice.room_id;
  msg.sender_id = deviceID;
  msg.payload = std::move(*payload);
  return SenderFor()->SendSignal(msg);
}

void FolderRoomSocket::HandleFrameForTest(std::string_view text) {
  std::shared_ptr<Session> s;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(wsMu_);
    s = session_;
    c = s ? s->conn : nullptr;
  }
  if (!s || !c) return;
  if (auto n = dispatchFrame(s, c, text)) emitMembership(std::move(*n));
}

}  // namespace pelorvane::folder
