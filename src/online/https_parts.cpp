/*
 * Moves sealed file parts over HTTPS and asks the transfer service about an attempt.
 * NewOnlineCloudHTTPFor() settles the origin, path and object-host rule of one channel in an
 * OnlineCloudHTTP, which stores then share as const; each store adds an attempt ID and a token.
 * Uploads, confirmations and status calls go to the service through call(). Downloads on the
 * priority channel come straight from the service, while on the other channels readObject() first
 * asks for a signed address, checks it and then fetches the object. A StreamWatch ends part
 * transfers that stall, and a context deadline bounds each part operation across its retries.
 */
#include "online/https_parts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/http_client.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/scope_exit.h"
#include "base/task.h"
#include "online/part_plan.h"

namespace pelorvane::online {

const Error ErrTransferServiceAddressUnavailable = Error::New("transfer service address unavailable");
const Error ErrTransferDownloadOriginUnavailable = Error::New("transfer download origin unavailable");
const Error ErrIndependentOriginUnavailable = Error::New("independent transfer origin unavailable");
const Error ErrTransferChannelUnavailable = Error::New("transfer channel unavailable");
const Error ErrTransferServiceRequestUnavailable = Error::New("transfer service request unavailable");
const Error ErrTransferServiceRequestFailed = Error::New("transfer service request failed");
const Error ErrTransferStreamIdleTimeout = Error::New("transfer stream idle timeout");
const Error ErrTransferDownloadAddressUnavailable = Error::New("transfer download address unavailable");
const Error ErrTransferDownloadRequestUnavailable = Error::New("transfer download request unavailable");
const Error ErrTransferDownloadRequestFailed = Error::New("transfer download request failed");
const Error ErrTransferDownloadInterrupted = Error::New("transfer download interrupted");
const Error ErrTransferStatusUnavailable = Error::New("transfer status unavailable");

namespace {

using namespace std::chrono_literals;

constexpr Duration kControlTimeout = 45s;
// A year stands for "no limit" on the whole request. Clients built with it depend on the part
// deadlines below and on StreamWatch to end a request.
constexpr Duration kNoWholeRequestLimit = std::chrono::hours(24 * 365);
// Covers one whole put() or get(), with its waits and repeated tries, and not a single request.
constexpr Duration kPartDeadline = 2min;
constexpr Duration kPriorityPartDeadline = 30min;
// Measured from the last rise of the peer's reported progress, so a slow peer that keeps advancing
// is not cut off by it.
constexpr Duration kPeerProgressLimit = 120s;
constexpr Duration kShortWait = 400ms;
constexpr Duration kVerifyingWait = 5s;
constexpr Duration kPeerStatusDelay = 1s;
// The whole budget of one confirm(), including its retries.
constexpr Duration kConfirmBudget = 15s;
constexpr Duration kPriorityBound = 1h;
constexpr Duration kHeartbeatEvery = 30s;
constexpr Duration kHeartbeatGiveUp = 120s;
constexpr size_t kMaxHostChars = 253;

// An internal marker: a reply arrived but its body could not be taken whole
// within its bound.
const Error errReplyUnreadable = Error::New("reply unreadable");

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// A URL split the way the standard URL grammar reads it.
struct URLParts {
  std::string scheme;  // lower case
  bool opaque = false;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string authority;  // host[:port] as written, after any user information
  std::string host;       // without port and IPv6 brackets
  bool hasPort = false;
  std::string port;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
};

// Letters, digits, "-" and "." only, at most 253 characters. The missing ":" means an IPv6 host
// can never pass, so hostMatches() refuses those as well.
bool validHostText(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostChars) return false;
  return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// Splits without decoding or normalising: only the scheme is lowered. From "//u@h:8443/a?x=1#f"
// after the scheme come authority "h:8443", host "h", port "8443", path "/a" and query "x=1"; user
// information and fragment are only flagged. Spaces, control characters and bytes outside ASCII
// fail the whole parse.
std::optional<URLParts> parseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  URLParts u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = lower(scheme);
  std::string_view rest = s.substr(colon + 1);
  // The fragment goes first, so that a "?" behind the "#" is not mistaken for the start of a
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With nothing after the colon the result is neither opaque nor has an authority, which is why
  // callers test hasAuthority as well as opaque.
  if (!rest.starts_with("/")) {
    u.opaque = !rest.empty();
    return u;
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    u.hasAuthority = true;
    // The last "@" separates, so "a@b@c" has host "c" and not "b@c".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo = true;
      auth = auth.substr(at + 1);
    }
    u.authority = std::string(auth);
    std::string_view hostPart = auth;
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host = std::string(auth.substr(1, close - 1));
      // Only the character set is tested here, not the IPv6 grammar.
      if (u.host.empty() || u.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        u.hasPort = true;
        u.port = std::string(after.substr(1));
      }
    } else {
      // With several colons only the last starts the port: "a:b:80" leaves host "a:b", which
      // validHostText() then refuses.
      if (size_t pc = hostPart.rfind(':'); pc != std::string_view::npos) {
        u.hasPort = true;
        u.port = std::string(hostPart.substr(pc + 1));
        hostPart = hostPart.substr(0, pc);
      }
      u.host = std::string(hostPart);
      // An empty host is let through; callers that need one test for it themselves.
      if (!u.host.empty() && !validHostText(u.host)) return std::nullopt;
    }
    if (u.hasPort && (u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos)) {
      return std::nullopt;
    }
  } else {
    u.path = std::string(rest);
  }
  return u;
}

// One bucket label of 3 to 63 characters (1 + 1 to 61 + 1) directly before the endpoint. The
// endpoint is spliced in as regular expression text, and its group keeps an alternation inside it
// from splitting the whole pattern.
std::string bucketPattern(const OnlineObjectHosts& h) {
  return "[a-z0-9][a-z0-9-]{1,61}[a-z0-9]\\.(?:" + h.bucketEndpoint + ")";
}
// Looser than the bucket pattern: any number of labels, even none, may stand before the endpoint,
// each of 1 to 63 characters.
std::string objectPattern(const OnlineObjectHosts& h) {
  return "(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)*(?:" + h.objectEndpoint + ")";
}

// A missing expression matches nothing, so a pattern that did not compile refuses every host. The
// host is lowered because the label classes list only lower case letters.
bool hostMatches(const Regex* re, std::string_view host) {
  return re && validHostText(host) && re->FullMatch(lower(host));
}

// A decimal integer with an optional sign, as a whole; nullopt when it does
// not read or leaves 64 bits.
std::optional<int64_t> parseInt64(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  // At most 19 digits, leading zeros included: the largest, 9,999,999,999,999,999,999, is still
  // below 2^64, so the sum below cannot wrap before it is compared with the limit.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (n > limit) return std::nullopt;
  // The negation is done unsigned, because for the smallest value n is 2^63, which has no positive
  // int64_t counterpart to negate.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::string_view trimSpace(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

// The form a signed object URL must have: https, port 443 if one is written, no user information
// or fragment, and both a path and a query. It leaves out untouched when it returns false.
bool signedURLParts(std::string_view url, URLParts& out) {
  if (url.size() > kOnlineSignedURLMaxChars) return false;
  auto u = parseURL(url);
  if (!u || u->scheme != "https" || u->opaque || !u->hasAuthority || u->hasUserInfo || u->hasFragment) return false;
  if (u->host.empty() || (u->hasPort && u->port != "443")) return false;
  if (u->path.empty() || u->query.empty()) return false;
  out = std::move(*u);
  return true;
}

// Resolves a redirect's Location against the URL it came from.
std::string resolveLocation(std::string_view from, std::string_view loc) {
  // The result is not judged here; fetchObject() passes it through allowObject() before use. An
  // empty result, from a base that does not parse, is refused there too.
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  auto u = parseURL(from);
  if (!u) return {};
  std::string origin = u->scheme + "://" + u->authority;
  // Has to come before the single "/" test, which would match this form too and append the new
  // host as a path.
  if (loc.starts_with("//")) return u->scheme + ":" + std::string(loc);
  if (loc.starts_with("/")) return origin + std::string(loc);
  // Keeps everything up to the last "/": "/a/b" with "c" gives "/a/c". Without any "/", rfind()
  // returns npos, which plus 1 is 0, so the directory is empty and becomes "/".
  std::string dir = u->path.substr(0, u->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + std::string(loc);
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

Error statusError(std::string_view text, int status) { return Error(fmt::format("{} ({})", text, status)); }

// Counts the bytes of a sealed part as they pass and reports payload bytes:
// those past the nonce, capped at the plain length.
class PayloadReader {
 public:
  // For 100 plain bytes with an overhead of 29 the sealed length is 129, and the reported steps
  // add up to 100 at most. A length below the overhead counts as no payload.
  PayloadReader(int64_t sealedLength, OnlinePartStore::Progress observe)
      : plain_(std::max<int64_t>(0, sealedLength - kPartOverhead)), observe_(std::move(observe)) {}
  // Reports the growth of the clamped count and not n, so a piece that straddles the end of the
  // nonce or of the payload counts only in part, and one wholly outside the payload reports
  // nothing.
  void pass(size_t n) {
    int64_t before = counted();
    passed_ += static_cast<int64_t>(n);
    int64_t after = counted();
    if (after > before && observe_) observe_(after - before);
  }

 private:
  int64_t counted() const { return std::clamp<int64_t>(passed_ - int64_t(kPartNonceSize), 0, plain_); }
  int64_t passed_ = 0;
  int64_t plain_;
  OnlinePartStore::Progress observe_;
};

// The stall watchdog of one stream: a derived context that ends with
// ErrTransferStreamIdleTimeout when no progress came for the limit.
class StreamWatch {
 public:
  StreamWatch(const Context& parent, Duration limit, OnlinePartStore::Progress next) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    s_ = std::make_shared<State>();
    // The parent's clock drives both the timer and the progress times, so the two can be
    // subtracted from each other.
    s_->clock = parent.clock();
    s_->start = s_->clock->Now();
    s_->limit = limit;
    s_->cancel = cancel;
    std::weak_ptr<State> weak = s_;
    // The callback holds only a weak pointer: the state owns the context's cancel function, and a
    // strong one here could tie the two together in a cycle.
    doneID_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) s->halt();
    });
    // The limit runs from construction, so a stream that never moves any payload ends as well.
    s_->arm(limit);
    progress_ = [s = s_, next = std::move(next)](int64_t n) {
      if (n <= 0) return;
      // Progress only notes the time and leaves the timer alone, which keeps each piece cheap;
      // fire() works out later how much time is really left.
      s->last.store((s->clock->Now() - s->start).count(), std::memory_order_relaxed);
      if (next) next(n);
    };
  }
  ~StreamWatch() { stop(); }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  const Context& ctx() const { return ctx_; }
  const OnlinePartStore::Progress& progress() const { return progress_; }
  // Runs twice when the owner stops the watch and the destructor follows, so its steps have to
  // tolerate repetition. It also cancels the derived context, so nothing may still need ctx()
  // afterwards.
  void stop() {
    s_->halt();
    s_->cancel();
    ctx_.RemoveOnDone(doneID_);
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::shared_ptr<Clock> clock;
    TimePoint start;
    Duration limit{};
    CancelFunc cancel;
    std::atomic<Duration::rep> last{0};  // since start
    std::mutex mu;
    bool halted = false;
    std::shared_ptr<Timer> timer;

    void arm(Duration d) {
      std::weak_ptr<State> weak = weak_from_this();
      auto t = clock->AfterFunc(d, [weak] {
        if (auto s = weak.lock()) s->fire();
      });
      std::lock_guard lk(mu);
      // halt() can run between the test in fire() and this point. Without a second look the new
      // timer would be stored after the watch had stopped, with nothing left to stop it.
      if (halted) {
        t->Stop();
        return;
      }
      timer = std::move(t);
    }
    void fire() {
      {
        std::lock_guard lk(mu);
        if (halted) return;
      }
      Duration elapsed = clock->Now() - start;
      // With a limit of 30 s and the last progress at 20 s, the timer set for 30 s finds 30 + 20 -
      // 30 = 20 s left and is armed again. It then fires at 50 s, exactly 30 s after that
      // progress.
      Duration left = limit + Duration(last.load(std::memory_order_relaxed)) - elapsed;
      if (left <= Duration::zero()) {
        // The lock is released by now because ending the context leads to the OnDone callback,
        // whose halt() takes the same mutex.
        cancel(ErrTransferStreamIdleTimeout);
        return;
      }
      arm(left);
    }
    void halt() {
      std::shared_ptr<Timer> t;
      {
        std::lock_guard lk(mu);
        halted = true;
        t = std::move(timer);
      }
      if (t) t->Stop();
    }
  };
  Context ctx_;
  std::shared_ptr<State> s_;
  uint64_t doneID_ = 0;
  OnlinePartStore::Progress progress_;
};

Status waitFor(const Context& ctx, Duration d) {
  if (!ctx.Sleep(d)) return Fail(ctx.Err());
  return Ok();
}

// The peer-progress wait of one priority operation.
class PriorityPeerWait {
 public:
  // The first reply starts the clock, even when it carries no progress; later only a value above
  // the highest seen restarts it. If the last rise was 118 s ago and the delay is 5 s, the wait is
  // cut to 2 s, and the next reply without a rise ends in ErrDeadlineExceeded.
  Status poll(const Context& ctx, const http::Response& reply, Duration delay) {
    int64_t v = OnlineTransferProgress(reply.HeaderValue("X-Transfer-Progress"));
    TimePoint now = ctx.clock()->Now();
    if (!seen_ || v > highest_) {
      seen_ = true;
      highest_ = v;
      at_ = now;
    }
    Duration left = kPeerProgressLimit - (now - at_);
    if (left <= Duration::zero()) return Fail(ErrDeadlineExceeded);
    return waitFor(ctx, std::min(delay, left));
  }

 private:
  bool seen_ = false;
  int64_t highest_ = 0;
  TimePoint at_{};
};

// How a body request ends: the payload, or its error and the status seen.
struct PayloadResult {
  Result<Bytes> body;
  int status = 0;
  std::string location;  // of a redirect
  http::Response reply;  // headers of a non-200 answer
};

}  // namespace

// The settings of one channel. NewOnlineCloudHTTPFor() fills them in and hands the object out as
// const, and the methods keep their working state in locals, so several stores and the heartbeat
// task can hold the same one.
class OnlineCloudHTTP {
 public:
  std::string origin;    // "https://" + authority
  std::string basePath;  // without a trailing "/"
  std::string authority;
  std::string resource;
  bool priority = false;
  bool bailian = false;
  std::string objectHost;  // bailian_files
  std::optional<Regex> objectHostTest;  // ark_files
  http::Client control;
  http::Client unbounded;  // the control client without a whole-request limit
  http::Client download;
  std::vector<std::string> connectTo;
  Duration idle = kOnlineStreamIdleTimeout;

  // With resource "priority" and rel "A/parts/3" the path is basePath +
  // "/api/transfer/cloud/priority/A/parts/3"; without a resource that segment drops out.
  std::string url(std::string_view rel) const {
    std::string out = origin + basePath + "/api/transfer/cloud";
    if (!resource.empty()) out += "/" + resource;
    out += "/";
    out += rel;
    return out;
  }

  // Applied to the address the service hands out and again to each redirect target. The priority
  // channel refuses every object URL since its parts come from the service itself, and "bailian"
  // without an object host refuses all of them too.
  bool allowObject(std::string_view u) const {
    URLParts p;
    if (!signedURLParts(u, p)) return false;
    if (bailian) return !objectHost.empty() && iequals(p.host, objectHost);
    if (priority) return false;
    return hostMatches(objectHostTest ? &*objectHostTest : nullptr, p.host);
  }

  http::Request serviceRequest(std::string method, std::string_view rel, const std::string& token) const {
    http::Request r;
    r.method = std::move(method);
    r.url = url(rel);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    r.connectTo = connectTo;
    return r;
  }

  // A service call without a body read: the answer's status and headers.
  Result<http::Response> call(const Context& ctx, std::string method, std::string_view rel, const std::string& token,
                              const ByteView* body, const OnlinePartStore::Progress& progress, size_t jsonBody) const {
    http::Request r = serviceRequest(std::move(method), rel, token);
    std::optional<PayloadReader> reader;
    if (body) {
      reader.emplace(static_cast<int64_t>(body->size()), progress);
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      // Lets the server answer from the headers alone, for instance with 202 or 429, before a
      // large part is sent.
      if (priority) r.headers.emplace_back("Expect", "100-continue");
      r.bodySourceLength = body->size();
      r.bodySource = http::BytesSource(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                       [&](size_t n) { reader->pass(n); });
    }
    if (jsonBody > 0) {
      r.maxBodyBytes = jsonBody;
      // Only a 200 has its body read. For other answers status and headers are enough, and they
      // still come back as a response rather than an error.
      r.onHeaders = [](const http::Response& head) { return head.status == 200; };
    } else {
      r.maxBodyBytes = 1;
      r.onHeaders = [](const http::Response&) { return false; };
    }
    // A request with a body escapes the 45 s limit of the control client; put() bounds it with its
    // part deadline and the stall watchdog instead.
    const bool longRequest = r.bodySource || (priority && r.method == "GET" && rel.find("/parts/") != std::string_view::npos);
    auto resp = (longRequest ? unbounded : control).Do(ctx, r);
    if (!resp) return Fail(serviceError(ctx, resp.error()));
    return resp;
  }

  // The order matters: an ended context is reported by its cause before the transport error is
  // looked at, so a stall surfaces as ErrTransferStreamIdleTimeout and not as a general failure.
  // errReplyUnreadable is for callers here: put(), readObject() and waitDelivered() replace it
  // with a public error, and confirm() simply tries again.
  static Error serviceError(const Context& ctx, const Error& err) {
    if (errors::Is(err, http::ErrBadRequest)) return ErrTransferServiceRequestUnavailable;
    if (ctx.Done()) return ctx.Cause();
    if (http::ResponseArrived(err)) return errReplyUnreadable;
    return ErrTransferServiceRequestFailed;
  }

  // A GET of a sealed part of plain length n, bounded to n + 29 bytes.
  PayloadResult fetchPayload(const Context& ctx, const http::Client& client, http::Request r, int64_t n,
                             const OnlinePartStore::Progress& progress, const Error& buildErr,
                             const Error& transportErr) const {
    PayloadResult out;
    // n must not be negative, or the cast would turn it into a huge length; get() checks the range
    // before it calls.
    const uint64_t want = static_cast<uint64_t>(n + kPartOverhead);
    PayloadReader reader(static_cast<int64_t>(want), progress);
    Bytes body;
    bool lengthWrong = false;
    // The one byte of slack lets an overlong body be noticed, through the size limit or the final
    // size test, instead of being cut to a length that looks right.
    r.maxBodyBytes = static_cast<size_t>(want + 1);
    r.onHeaders = [&](const http::Response& head) {
      if (head.status != 200) return false;
      // A stated length must match exactly, which ends a wrong answer before its body is read. An
      // answer without the header is measured after it has arrived.
      if (auto cl = head.HeaderValue("Content-Length")) {
        auto v = parseInt64(trimSpace(*cl));
        if (!v || *v < 0 || static_cast<uint64_t>(*v) != want) {
          lengthWrong = true;
          return false;
        }
      }
      // Reserved only once the headers are accepted, so that a refusal costs no buffer of part
      // size.
      body.reserve(static_cast<size_t>(want));
      return true;
    };
    r.bodySink = [&](std::string_view piece) -> Status {
      body.insert(body.end(), piece.begin(), piece.end());
      reader.pass(piece.size());
      return Ok();
    };
    auto resp = client.Do(ctx, r);
    if (!resp) {
      const Error& e = resp.error();
      if (errors::Is(e, http::ErrBadRequest)) {
        out.body = Fail(buildErr);
      } else if (ctx.Done()) {
        out.body = Fail(ctx.Cause());
      } else if (errors::Is(e, http::ErrResponseTooLarge) || errors::Is(e, http::ErrBodyTruncated)) {
        out.body = Fail(ErrDownloadLengthMismatch);
      } else if (http::ResponseArrived(e)) {
        out.body = Fail(ErrTransferDownloadInterrupted);
      } else {
        out.body = Fail(transportErr);
      }
      return out;
    }
    out.status = resp->status;
    // The body still gets the status error below. fetchObject() looks at the location first and
    // follows it, while the priority path of get() ignores it, so a redirect there ends as a
    // failed download.
    if (isRedirect(resp->status)) {
      if (auto loc = resp->HeaderValue("Location")) out.location = *loc;
    }
    if (resp->status != 200) {
      out.body = Fail(statusError("transfer download failed", resp->status));
      // get() reads Retry-After and X-Transfer-Progress from these headers when the answer is 202
      // or 429.
      out.reply = std::move(*resp);
      return out;
    }
    // Refusing the body in onHeaders does not make the request fail, so the flag is what tells
    // this case from a good 200.
    if (lengthWrong) {
      out.body = Fail(ErrDownloadLengthMismatch);
      return out;
    }
    if (ctx.Done()) {
      out.body = Fail(ctx.Cause());
      return out;
    }
    if (body.size() != want) {
      out.body = Fail(ErrDownloadLengthMismatch);
      return out;
    }
    out.body = std::move(body);
    return out;
  }

  // GET of a signed object URL with redirects followed by hand.
  Result<Bytes> fetchObject(const Context& ctx, std::string target, int64_t n,
                            const OnlinePartStore::Progress& progress, int* status) const {
    for (int redirects = 0;; ++redirects) {
      http::Request r;
      r.url = target;
      // The body must arrive byte for byte as stored, since its length is compared with the sealed
      // length; a content coding would change it. The request is built without the Authorization
      // header, so the service token does not go to the object host.
      r.headers.emplace_back("Accept-Encoding", "identity");
      r.connectTo = connectTo;
      PayloadResult got = fetchPayload(ctx, download, std::move(r), n, progress,
                                       ErrTransferDownloadRequestUnavailable, ErrTransferDownloadRequestFailed);
      if (!got.location.empty()) {
        std::string next = resolveLocation(target, got.location);
        // With a maximum of 3, redirects 0, 1 and 2 are followed and the next one is refused.
        // *status is not written on this path, so the caller keeps the value it set before.
        if (redirects + 1 > kOnlineObjectMaxRedirects || !allowObject(next)) {
          return Fail(ErrTransferDownloadAddressUnavailable);
        }
        target = std::move(next);
        continue;
      }
      *status = got.status;
      return std::move(got.body);
    }
  }

  Result<Bytes> readObject(const Context& ctx, const std::string& rel, const std::string& token, int64_t n,
                           const OnlinePartStore::Progress& progress, int* status) const {
    std::string body;
    // Polls without a count of its own; the deadline get() puts on ctx ends it. *status is written
    // only by the object fetch, so a refusal of the address request leaves it at 0 and get() does
    // not ask for a refreshed address.
    for (;;) {
      http::Request r = serviceRequest("GET", rel, token);
      r.maxBodyBytes = kOnlineCloudReplyMaxBytes;
      r.onHeaders = [](const http::Response& head) { return head.status == 200; };
      auto resp = control.Do(ctx, r);
      if (!resp) {
        Error e = serviceError(ctx, resp.error());
        if (e.Same(errReplyUnreadable)) return Fail(ErrTransferDownloadAddressUnavailable);
        return Fail(e);
      }
      if (resp->status == 200) {
        body = std::move(resp->body);
        break;
      }
      if (resp->status == 202) {
        if (Status w = waitFor(ctx, kShortWait); !w) return Fail(w.error());
      } else if (resp->status == 429) {
        if (Status w = waitFor(ctx, OnlineCloudRetryDelay(resp->HeaderValue("Retry-After"))); !w) {
          return Fail(w.error());
        }
      } else {
        return Fail(statusError("transfer download unavailable", resp->status));
      }
    }
    auto address = DecodeOnlinePartAddress(body);
    if (!address || address->empty() || !allowObject(*address)) return Fail(ErrTransferDownloadAddressUnavailable);
    // The stall limit covers the object download only; the waits for the address above produce no
    // payload and would trip it.
    StreamWatch watch(ctx, idle, progress);
    auto got = fetchObject(watch.ctx(), *address, n, watch.progress(), status);
    watch.stop();
    return got;
  }

  Status confirm(const Context& ctx, const std::string& rel, const std::string& token) const {
    auto [c, cancel] = WithTimeout(ctx, kConfirmBudget);
    ScopedCancel guard(cancel);
    for (;;) {
      auto resp = call(c, "POST", rel, token, nullptr, nullptr, 0);
      if (resp) {
        if (resp->status == 204) return Ok();
        // Only 204 is success, so even a 200 is final and fails here. Transport failures, 429 and
        // 5xx go round again after 400 ms, which means the server may see the same confirmation
        // more than once.
        if (resp->status < 500 && resp->status != 429) return Fail(statusError("transfer confirmation failed", resp->status));
      } else if (resp.error().Same(ErrTransferServiceRequestUnavailable)) {
        return Fail(resp.error());
      }
      // When the budget runs out the caller gets the context's error, not the last status or
      // transport failure.
      if (!c.Sleep(kShortWait)) return Fail(c.Err());
    }
  }
};

// ---- construction

Result<std::shared_ptr<const OnlineCloudHTTP>> NewOnlineCloudHTTPFor(std::string_view baseURL,
                                                                    std::string_view channel,
                                                                    std::string_view objectDownloadHost,
                                                                    const OnlineCloudHTTPOptions& opts) {
  // The base URL has to be valid for every channel, even for the priority one, which uses it only
  // for the comparison with its own host.
  auto base = parseURL(baseURL);
  if (!base || base->scheme != "https" || base->opaque || !base->hasAuthority || base->host.empty() ||
      base->hasUserInfo || base->hasQuery || base->hasFragment) {
    return Fail(ErrTransferServiceAddressUnavailable);
  }
  auto h = std::make_shared<OnlineCloudHTTP>();
  h->authority = base->authority;
  h->basePath = base->path;
  while (!h->basePath.empty() && h->basePath.back() == '/') h->basePath.pop_back();
  h->idle = opts.idleTimeout;
  h->connectTo = opts.connectTo;

  if (channel.empty() || channel == kChannelArkFiles) {
    auto re = Regex::Compile(objectPattern(opts.hosts));
    // A pattern that does not compile does not fail the construction; the test stays empty and
    // allowObject() then refuses every object.
    if (re) h->objectHostTest = std::move(*re);
  } else if (channel == kChannelBailianFiles) {
    // An empty host is accepted, because uploads and confirmations do not need it; downloads are
    // then refused by allowObject().
    if (!objectDownloadHost.empty() && !ValidOnlineBucketHost(objectDownloadHost, opts.hosts)) {
      return Fail(ErrTransferDownloadOriginUnavailable);
    }
    h->bailian = true;
    h->resource = "bailian";
    h->objectHost = std::string(objectDownloadHost);
  } else if (channel == kChannelPriorityHTTPS) {
    // The given text must come back unchanged as the authority, so a path, query or user
    // information hidden in it is refused, while a port is allowed.
    auto o = parseURL("https://" + std::string(objectDownloadHost));
    if (!o || !o->hasAuthority || o->authority != objectDownloadHost || o->host.empty() || o->hasUserInfo ||
        !o->path.empty() || o->hasQuery || o->hasFragment || iequals(o->authority, base->authority)) {
      return Fail(ErrIndependentOriginUnavailable);
    }
    h->authority = o->authority;
    // The base path belongs to the service address, not to the independent origin that replaces
    // it.
    h->basePath.clear();
    h->priority = true;
    h->resource = "priority";
  } else {
    return Fail(ErrTransferChannelUnavailable);
  }
  // Set only after the channel branch, since the priority channel has replaced the authority by
  // then.
  h->origin = "https://" + h->authority;

  http::ClientOptions co;
  co.timeout = kControlTimeout;
  co.maxBodyBytes = kOnlineCloudReplyMaxBytes;
  co.extraCAFile = opts.extraCAFile;
  h->control = http::Client(co);
  co.timeout = kNoWholeRequestLimit;
  h->unbounded = http::Client(co);
  h->download = http::Client(co);
  return std::shared_ptr<const OnlineCloudHTTP>(std::move(h));
}

// ---- the store

OnlineHTTPPartStore::OnlineHTTPPartStore(std::shared_ptr<const OnlineCloudHTTP> http, std::string attemptID,
                                         std::string roleToken)
    : http_(std::move(http)), attempt_(std::move(attemptID)), token_(std::move(roleToken)) {}

std::unique_ptr<OnlinePartStore> NewOnlineHTTPPartStore(std::shared_ptr<const OnlineCloudHTTP> http,
                                                        std::string attemptID, std::string roleToken) {
  return std::make_unique<OnlineHTTPPartStore>(std::move(http), std::move(attemptID), std::move(roleToken));
}

namespace {
std::string partPath(const std::string& attempt, int64_t index) { return fmt::format("{}/parts/{}", attempt, index); }
}  // namespace

Status OnlineHTTPPartStore::put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) {
  auto [op, cancel] = WithTimeout(ctx, http_->priority ? kPriorityPartDeadline : kPartDeadline);
  ScopedCancel guard(cancel);
  const std::string rel = partPath(attempt_, index);
  std::mutex mu;
  // The furthest point reported over all tries. If the first try got to 600 of 1,000 bytes and the
  // part is sent again, nothing is passed on until the second goes beyond 600, so the caller's sum
  // stays at 1,000. The watchdog notes progress before this filter and therefore still sees a
  // resend as moving.
  int64_t highest = 0;
  PriorityPeerWait peer;
  for (;;) {
    int64_t running = 0;
    Progress once = [&](int64_t n) {
      std::lock_guard lk(mu);
      running += n;
      if (running > highest) {
        int64_t d = running - highest;
        highest = running;
        if (progress) progress(d);
      }
    };
    StreamWatch watch(op, http_->idle, once);
    auto resp = http_->call(watch.ctx(), "PUT", rel, token_, &sealed, watch.progress(), 0);
    watch.stop();
    if (!resp) {
      if (resp.error().Same(errReplyUnreadable)) return Fail(ErrTransferServiceRequestFailed);
      return Fail(resp.error());
    }
    if (resp->status == 201 || resp->status == 204) return Ok();
    // Neither answer means the part was stored: after the wait the whole part is sent again. On
    // the priority channel the wait also fails when the peer's progress stands still for 120 s.
    if (resp->status == 202 || resp->status == 429) {
      Duration delay = OnlineCloudRetryDelay(resp->HeaderValue("Retry-After"));
      Status w = http_->priority ? peer.poll(op, *resp, delay) : waitFor(op, delay);
      if (!w) return w;
      continue;
    }
    return Fail(statusError("transfer upload failed", resp->status));
  }
}

Result<Bytes> OnlineHTTPPartStore::get(const Context& ctx, int64_t index, int64_t plainLength,
                                       const Progress& progress) {
  if (plainLength < 0 || plainLength > kMaxPartFileSize) return Fail(ErrDownloadLengthMismatch);
  auto [op, cancel] = WithTimeout(ctx, http_->priority ? kPriorityPartDeadline : kPartDeadline);
  ScopedCancel guard(cancel);
  const std::string rel = partPath(attempt_, index);
  if (http_->priority) {
    PriorityPeerWait peer;
    for (;;) {
      // The progress callback needs no filter against double counting as in put(), because a 202
      // or 429 is answered without reading any body.
      StreamWatch watch(op, http_->idle, progress);
      http::Request r = http_->serviceRequest("GET", rel, token_);
      PayloadResult got = http_->fetchPayload(watch.ctx(), http_->unbounded, std::move(r), plainLength,
                                              watch.progress(), ErrTransferServiceRequestUnavailable,
                                              ErrTransferServiceRequestFailed);
      watch.stop();
      if (got.status == 202 || got.status == 429) {
        Duration delay = OnlineCloudRetryDelay(got.reply.HeaderValue("Retry-After"));
        if (Status w = peer.poll(op, got.reply, delay); !w) return Fail(w.error());
        continue;
      }
      return std::move(got.body);
    }
  }
  int status = 0;
  auto first = http_->readObject(op, rel, token_, plainLength, progress, &status);
  // One second chance for "bailian" only, when the object host itself answered 401, 403 or 410:
  // the "/refresh" path is asked for another address. No payload was read with such an answer, so
  // progress is not counted twice.
  if (first || !http_->bailian || (status != 401 && status != 403 && status != 410)) return first;
  status = 0;
  return http_->readObject(op, rel + "/refresh", token_, plainLength, progress, &status);
}

Status OnlineHTTPPartStore::ack(const Context& ctx, int64_t index) {
  return http_->confirm(ctx, partPath(attempt_, index) + "/ack", token_);
}

Status OnlineHTTPPartStore::complete(const Context& ctx) { return http_->confirm(ctx, attempt_ + "/complete", token_); }

Status OnlineHTTPPartStore::waitDelivered(const Context& ctx) {
  auto [bound, cancel] = http_->priority ? WithTimeout(ctx, kPriorityBound) : WithCancel(ctx);
  // Captures cancel by reference, so after the reassignment below it ends the context in use at
  // that time and not the first one.
  OnExit end{[&] { cancel(); }};
  bool verifyingSeen = false;
  PriorityPeerWait peer;
  for (;;) {
    auto resp = http_->call(bound, "GET", attempt_, token_, nullptr, nullptr, kOnlineCloudReplyMaxBytes);
    if (!resp) {
      if (resp.error().Same(errReplyUnreadable)) return Fail(ErrTransferStatusUnavailable);
      return Fail(resp.error());
    }
    // Unlike in put() and confirm(), a 429 or 5xx is not retried here and ends the wait.
    if (resp->status != 200) return Fail(statusError("transfer status unavailable", resp->status));
    auto st = DecodeOnlineAttemptStatus(resp->body);
    if (!st) return Fail(ErrTransferStatusUnavailable);
    if (st->complete) return Ok();
    if (!http_->priority) {
      if (Status w = waitFor(bound, kShortWait); !w) return w;
      continue;
    }
    if (st->verifying) {
      // The first "verifying" reply grants a new hour, and only that one does: if it comes after
      // 50 minutes, the whole wait can last 1 hour 50 minutes. While the peer is verifying, its
      // progress limit is not applied.
      if (!verifyingSeen) {
        verifyingSeen = true;
        cancel();
        std::tie(bound, cancel) = WithTimeout(ctx, kPriorityBound);
      }
      if (Status w = waitFor(bound, kVerifyingWait); !w) return w;
    } else if (Status w = peer.poll(bound, *resp, kPeerStatusDelay); !w) {
      return w;
    }
  }
}

Result<PriorityVerification> OnlineHTTPPartStore::beginPriorityVerification(const Context& ctx) {
  auto [vctx, cancel] = WithTimeout(ctx, kPriorityBound);
  const std::string rel = attempt_ + "/verifying";
  // The first notice is sent before the task starts, so a refusal reaches the caller directly and
  // no heartbeat is left running.
  if (Status s = http_->confirm(vctx, rel, token_); !s) {
    cancel();
    return Fail(s.error());
  }
  auto ended = std::make_shared<Signal>();
  // Everything is captured by value, with the shared HTTP object among it, so the task does not
  // depend on the store staying alive.
  SpawnDetached("priority-verify", [http = http_, rel, token = token_, vctx, cancel, ended] {
    OnExit done{[&] { ended->Fire(); }};
    const auto& clock = vctx.clock();
    TimePoint lastSuccess = clock->Now();
    for (;;) {
      if (!vctx.Sleep(kHeartbeatEvery)) return;
      Status s = http->confirm(vctx, rel, token);
      // A confirmation cut short by stop or by the hour's end is not a heartbeat failure and must
      // not be judged as one.
      if (vctx.Done()) return;
      if (s) {
        lastSuccess = clock->Now();
      } else if (clock->Now() - lastSuccess > kHeartbeatGiveUp) {
        cancel(s.error());
        return;
      }
    }
  });
  PriorityVerification out;
  out.ctx = vctx;
  // Ends the verification context too, so the work under it must be finished first. Waiting for
  // the signal means that normally no heartbeat is still under way when this returns; the wait
  // itself is capped at one hour.
  out.stop = [cancel, ended] {
    cancel();
    ended->WaitFor(std::chrono::hours(1));
  };
  return out;
}

Result<PriorityVerification> BeginHTTPPriorityVerification(OnlinePartStore& store, const Context& ctx) {
  // Only this kind of store can send the heartbeat; for another one the caller gets
  // ErrPriorityVerificationUnavailable.
  auto* https = dynamic_cast<OnlineHTTPPartStore*>(&store);
  if (!https) return Fail(ErrPriorityVerificationUnavailable);
  return https->beginPriorityVerification(ctx);
}

// ---- the rules

bool ValidOnlineSignedURL(std::string_view url) {
  URLParts p;
  return signedURLParts(url, p);
}

// Unlike a signed URL, a base address may name another port and have an empty path, but it must
// not carry a query, since url() appends paths to it.
bool UsableOnlineBaseURL(std::string_view url) {
  if (url.size() > kOnlineSignedURLMaxChars) return false;
  auto u = parseURL(url);
  return u && u->scheme == "https" && !u->opaque && u->hasAuthority && !u->host.empty() && !u->hasUserInfo &&
         !u->hasQuery && !u->hasFragment;
}

bool ValidOnlineCloudObjectURL(std::string_view url, const OnlineObjectHosts& hosts) {
  URLParts p;
  if (!signedURLParts(url, p)) return false;
  auto re = Regex::Compile(objectPattern(hosts));
  return re && hostMatches(&*re, p.host);
}

bool ValidOnlineBucketHost(std::string_view host, const OnlineObjectHosts& hosts) {
  auto re = Regex::Compile(bucketPattern(hosts));
  return re && hostMatches(&*re, host);
}

// Always 1 to 15 seconds: "0" gives 1 and "120" gives 15. A missing header or one that is not a
// whole number, such as the HTTP date form, gives 1.
Duration OnlineCloudRetryDelay(std::optional<std::string_view> retryAfter) {
  if (!retryAfter) return 1s;
  auto v = parseInt64(trimSpace(*retryAfter));
  if (!v) return 1s;
  return std::chrono::seconds(std::clamp<int64_t>(*v, 1, 15));
}

// Missing or unreadable progress counts as 0. Negative values pass as they are, because
// PriorityPeerWait only compares a value with the highest so far.
int64_t OnlineTransferProgress(std::optional<std::string_view> header) {
  if (!header) return 0;
  return parseInt64(*header).value_or(0);
}

Result<std::string> DecodeOnlinePartAddress(std::string_view body) {
  auto v = ParseJson(body, kOnlineCloudReplyMaxBytes);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::Detailed(ErrJsonType, "part address reply is not an object"));
  return GetString(*v, "url");
}

Result<OnlineAttemptStatus> DecodeOnlineAttemptStatus(std::string_view body) {
  auto v = ParseJson(body, kOnlineCloudReplyMaxBytes);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error::Detailed(ErrJsonType, "attempt status reply is not an object"));
  OnlineAttemptStatus out;
  auto complete = GetBool(*v, "complete");
  if (!complete) return Fail(complete.error());
  out.complete = *complete;
  // "verifying" may be absent and then counts as false, whereas a failure to read "complete" fails
  // the whole reply.
  auto verifying = GetOptionalBool(*v, "verifying");
  if (!verifying) return Fail(verifying.error());
  out.verifying = verifying->value_or(false);
  return out;
}

}  // namespace pelorvane::online
