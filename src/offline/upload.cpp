/*
 * Uploads a local file in parts, each under its own short-lived signed URL, and checks the
 * service's replies before any bytes go out. Both upload loops ask for a plan, turn it into a
 * PartLayout, then for each part not yet stored read it, compare its digest, fetch a grant, check
 * that and send; a completion request ends the run. Deliveries number parts from 1 and hash the
 * whole file inside the upload call. Shared rooms number from 0 and rely on digests made
 * beforehand from the same file, as SharedFileHashes makes them.
 */
#include "offline/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/scope_exit.h"
#include "base/time_format.h"
#include "offline/grant.h"

namespace pelorvane::offline {

using nlohmann::json;

const Error ErrUploadGrant("未能取得有效的云上传授权，请稍后重试");
const Error ErrUploadFile("文件与已授权的版本不一致，请重新选择原文件");
const Error ErrUploadInterrupted("云上传中断，请重试");
const Error ErrUploadIncomplete("云上传未完成，请重试");

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// ---- plans ----

Result<PartLayout> layout(const UploadPlan& p, int64_t size, int64_t first) {
  PartLayout l;
  l.size = size;
  l.partSize = p.PartSize;
  l.count = p.PartCount;
  l.first = first;
  // The count comes from a reply, so both callers match it against the file size before it sets an
  // allocation here.
  l.stored.assign(size_t(p.PartCount), false);
  for (int64_t n : p.UploadedParts) {
    // With first 1 and three parts, the numbers 1 to 3 become positions 0 to 2, while 0 or 4
    // refuses the plan.
    if (n < first || n >= first + p.PartCount) return Fail(ErrUploadGrant);
    auto pos = size_t(n - first);
    // A part listed twice would add its length to bytesDone twice, so a duplicate refuses the plan
    // as well.
    if (l.stored[pos]) return Fail(ErrUploadGrant);
    l.stored[pos] = true;
    l.bytesDone += l.length(int64_t(pos));
  }
  return l;
}

// Rounds up without forming size + partSize, which could overflow: size 11 in parts of 5 gives 10
// / 5 + 1 = 3, size 10 gives 9 / 5 + 1 = 2. An empty file has no parts. partSize must not be zero.
int64_t partsFor(int64_t size, int64_t partSize) { return size == 0 ? 0 : (size - 1) / partSize + 1; }

// ---- URLs ----

struct SignedURL {
  std::string host;
  std::string path;  // escaped, as written
  // A multimap keeps repeated names, so the checks can refuse a parameter that is given twice.
  std::multimap<std::string, std::string> query;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // i + 2 is the index of the second digit, so a cut-off "%4" at the end is refused, while
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An https URL with a host, no user information, no port and no fragment;
// the query split into its decoded pairs (a bad escape or ";" refuses it).
std::optional<SignedURL> parseSigned(std::string_view url) {
  constexpr size_t kMaxURL = 8192;
  if (url.size() > kMaxURL || !url.starts_with("https://")) return std::nullopt;
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '#') return std::nullopt;
  std::string_view rest = url.substr(8);
  // A query may follow the host directly, so "?" ends the authority just as "/" does.
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.find_first_of("@:[]") != std::string_view::npos) return std::nullopt;
  SignedURL u;
  u.host = std::string(authority);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The path is not decoded, so one spelled with escapes does not equal the plain path the callers
  // compare it with.
  u.path = std::string(rest);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.find(';') != std::string_view::npos) return std::nullopt;
    if (kv.empty()) continue;
    // Only the first "=" splits a pair: "a=b=c" has the value "b=c", and a name without "=" gets
    // an empty value.
    size_t eq = kv.find('=');
    auto k = unescape(kv.substr(0, eq));
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    u.query.emplace(std::move(*k), std::move(*v));
  }
  return u;
}

// Values of key in query order.
std::vector<std::string> values(const SignedURL& u, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = u.query.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Tests that a signature is present, not that it is right. Once x-oss-signature appears, even
// empty, it decides the answer and Signature is not looked at.
bool signedQuery(const SignedURL& u) {
  auto oss = values(u, "x-oss-signature");
  if (!oss.empty()) return !oss.front().empty();
  auto sig = values(u, "Signature");
  return !sig.empty() && !sig.front().empty();
}

// An expiry equal to now is already too late; one exactly kMaxPartLifetime ahead still passes.
bool expiryInWindow(WallTime expiry, WallTime now) { return expiry > now && expiry <= now + kMaxPartLifetime; }

std::string decimal(int64_t n) { return std::to_string(n); }

// ---- files ----

// Exactly out.size() bytes at offset; false on a short read or an error.
bool readAt(int fd, int64_t offset, std::span<char> out) {
  // pread leaves the descriptor's own position alone, so the hashing pass and the sending pass can
  // share one fd and parts can be skipped freely. It may return less than asked, hence the loop; 0
  // means the file ended early.
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

Sha256Digest sha256Of(std::string_view b) {
  return Sha256(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Prefers the recorded cause of the cancellation to the context's general error.
Status ctxError(const Context& ctx) { return Fail(ctx.Cause() ? ctx.Cause() : ctx.Err()); }

}  // namespace

Result<PartLayout> CheckDeliveryPlan(const UploadPlan& p, int64_t size) {
  // The order matters: the bounds on PartSize are tested before partsFor divides by it. Status is
  // not looked at here; UploadOfflineFile has accepted only "uploading" by then.
  if (size < 0 || p.PartSize < kMinPartSize || p.PartSize > kMaxPartSize || p.PartCount < 0 ||
      p.PartCount > kMaxPartCount || p.PartCount != partsFor(size, p.PartSize))
    return Fail(ErrUploadGrant);
  return layout(p, size, 1);
}

Result<PartLayout> CheckSharedPlan(const UploadPlan& p, int64_t size, int64_t localParts) {
  // The part size has to be exactly kSharedPartSize because the local digests were cut at that
  // size; with another one they would not belong to the plan's pieces.
  if (p.Status != "uploading" || p.PartSize != kSharedPartSize || p.PartCount != localParts || size < 0 ||
      localParts != partsFor(size, kSharedPartSize))
    return Fail(ErrUploadGrant);
  return layout(p, size, 0);
}

bool ValidBucketHost(std::string_view host, std::string_view domain) {
  // Exactly one label may stand before the domain. For the domain "d.test", "b1.d.test" passes,
  // "a.b.d.test" fails on the inner dot, and "bad.test" fails because "ba" does not end in a dot.
  // Upper-case letters are refused too.
  if (domain.empty() || host.size() <= domain.size() + 1 || !host.ends_with(domain)) return false;
  std::string_view label = host.substr(0, host.size() - domain.size());
  if (!label.ends_with('.')) return false;
  label.remove_suffix(1);
  if (label.empty() || label.size() > 63 || label.front() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool ValidSignedPart(std::string_view url, WallTime expiry, std::string_view deliveryID, int64_t partNumber,
                     WallTime now, std::string_view bucketDomain) {
  auto u = parseSigned(url);
  if (!u || !ValidBucketHost(u->host, bucketDomain)) return false;
  // The exact path ties the URL to this delivery, so a grant for another one is refused even when
  // its host and signature parameters look right.
  if (!IsOfflineID(deliveryID) || u->path != "/offline/uploads/" + std::string(deliveryID)) return false;
  if (!expiryInWindow(expiry, now)) return false;
  auto part = values(*u, "partNumber");
  auto upload = values(*u, "uploadId");
  // Compared as text and required once, so "01" or a second partNumber does not pass for part 1.
  if (part.size() != 1 || part.front() != decimal(partNumber)) return false;
  if (upload.size() != 1 || upload.front().empty()) return false;
  return signedQuery(*u);
}

bool ValidSharedPart(std::string_view roomID, int64_t index, std::string_view md5B64, const SharedPartGrant& grant,
                     WallTime expiry, const OfflineSharedFile& record, WallTime now, std::string_view bucketDomain) {
  auto u = parseSigned(grant.URL);
  if (!u || !ValidBucketHost(u->host, bucketDomain)) return false;
  if (!IsOfflineID(roomID) || !IsOfflineID(record.ID) || !IsOfflineID(record.VersionID)) return false;
  // The creation time is part of the object's path below, so a record without a readable one
  // cannot be checked.
  auto created = ParseRFC3339(record.CreatedAt);
  if (record.CreatedAt.empty() || !created || !expiryInWindow(expiry, now)) return false;
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*created));
  std::tm tm{};
  // The path has four digits for the year, and gmtime_r gives UTC whatever the local time zone is.
  if (!gmtime_r(&secs, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999 || index < 0) return false;
  // Rebuilds the one path this part may have. A file created at 06:07:08.9 UTC gives "060708Z", as
  // the fraction was floored away, and index 2 ends the path with "000002".
  const std::string path =
      fmt::format("/offline/v1/{:04d}/{:02d}/{:02d}/{:02d}{:02d}{:02d}Z/{}/{}/{}/{:06d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, roomID, record.ID, record.VersionID,
                  index);
  if (u->path != path) return false;
  // Each shared part has a path of its own, so the parameters of a multipart upload have no place
  // in its URL.
  if (u->query.count("uploadId") || u->query.count("partNumber") || !signedQuery(*u)) return false;
  std::map<std::string, std::string> canon;
  for (const auto& [name, value] : grant.Headers) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower != "content-md5" && lower != "content-type" && lower != "x-oss-meta-pv-part-md5") return false;
    // Names are compared in canonical form, so "content-md5" and "Content-MD5" count as the same
    // header and the second one refuses the grant.
    if (!canon.emplace(CanonicalHeaderName(name), value).second) return false;
  }
  auto at = [&](const char* k) -> const std::string* {
    auto it = canon.find(k);
    return it == canon.end() ? nullptr : &it->second;
  };
  const std::string* type = at("Content-Type");
  const std::string* md5 = at("Content-Md5");
  const std::string* meta = at("X-Oss-Meta-Pv-Part-Md5");
  // All three headers must be there, and both MD5 values must equal the one computed from the
  // local bytes. As other names were refused above, the headers sent are exactly these.
  return type && *type == kOctetStream && md5 && *md5 == md5B64 && meta && *meta == md5B64;
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest:
// "content-MD5" becomes "Content-Md5". Only ASCII letters change.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Status PutSignedOfflinePart(const Context& ctx, const PartPutOptions& opts, const std::string& url, WallTime expiry,
                            std::string_view bytes, const PartHeaders& headers) {
  if (!opts.client || !opts.clock) return Fail(ErrUploadGrant);
  const Duration left = expiry - opts.clock->WallNow();
  // The floor of 1 ms keeps the timeout positive for an expired grant, which is then turned away
  // before a request is built.
  auto [putCtx, cancel] = WithTimeout(ctx, std::max(left, Duration(std::chrono::milliseconds(1))));
  OnExit done{[&] { cancel(); }};
  if (left <= Duration::zero()) return Fail(ErrUploadInterrupted);
  http::Request req;
  req.method = "PUT";
  req.url = url;
  for (const auto& [name, value] : headers) {
    // Header text can come from a service reply; a line break in it would start another header
    // line, so control characters are refused.
    auto bad = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    if (name.empty() || std::any_of(name.begin(), name.end(), [&](unsigned char c) { return bad(c) || c == ':' || c == ' '; }) ||
        std::any_of(value.begin(), value.end(), bad))
      return Fail(ErrUploadGrant);
    req.headers.push_back({CanonicalHeaderName(name), value});
  }
  req.bodySource = http::BytesSource(bytes);
  req.bodySourceLength = bytes.size();
  req.timeout = std::chrono::duration_cast<Duration>(left);
  // Only this URL's host was checked, so the bytes must not follow a redirect elsewhere. A
  // redirect reply then fails as a status other than 200.
  req.followRedirects = false;
  req.maxBodyBytes = 64 << 10;
  req.onHeaders = [](const http::Response&) { return false; };
  req.connectTo = opts.connectTo;
  auto resp = opts.client->Do(putCtx, req);
  // No reply at all is reported as interrupted, a reply with the wrong status as incomplete.
  if (!resp) return Fail(ErrUploadInterrupted);
  if (resp->status != 200) return Fail(ErrUploadIncomplete);
  return Ok();
}

Status PutOfflinePart(const Context& ctx, const PartPutOptions& opts, const std::string& url, WallTime expiry,
                      std::string_view bytes) {
  return PutSignedOfflinePart(ctx, opts, url, expiry, bytes, {{"Content-Type", std::string(kOctetStream)}});
}

Result<std::optional<WallTime>> LocalUploadDeadline(const OfflineRoomDelivery& d, WallTime observed) {
  if (d.UploadDeadline.empty()) return std::optional<WallTime>();
  auto deadline = ParseRFC3339(d.UploadDeadline);
  if (!deadline) return Fail(ErrUploadGrant);
  if (d.ServerTime.empty()) return std::optional<WallTime>(*deadline);
  auto server = ParseRFC3339(d.ServerTime);
  if (!server) return Fail(ErrUploadGrant);
  // Moves the deadline onto the local clock. With server time 12:00, a deadline of 12:30 and a
  // reply observed at 12:05 local time, the result is 12:35, so a clock that is off does not
  // shorten or stretch the time left.
  return std::optional<WallTime>(observed + (*deadline - *server));
}

// Resumes or finishes one delivery. The plan is requested before the source is opened, so an
// upload the service already has in full succeeds even if the local file is gone.
Status UploadOfflineFile(const Context& ctx, const std::filesystem::path& source, const DeliveryUpload& job) {
  const OfflineRoomDelivery& d = job.delivery;
  json out;
  if (Status st = job.request("", nullptr, &out); !st) return st;
  auto plan = DecodeUploadPlan(out);
  if (!plan) return Fail(ErrUploadGrant);
  if (plan->Status == "checking_upload") {
    job.progress("checking_upload", d.BytesDone);
    return Ok();
  }
  if (plan->Status == "verifying" || plan->Status == "ready") {
    job.progress(plan->Status, d.SizeBytes);
    return Ok();
  }
  if (plan->Status != "uploading") return Fail(ErrUploadGrant);
  auto parts = CheckDeliveryPlan(*plan, d.SizeBytes);
  if (!parts) return Fail(parts.error());

  // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat can refuse only once it is open.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(ErrUploadFile);
  OnExit closeFd{[fd] { ::close(fd); }};
  // Examining the open descriptor rather than the path ties the check to the very file that is
  // read below.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != d.SizeBytes) return Fail(ErrUploadFile);

  std::string buf(size_t(std::min(d.SizeBytes, parts->partSize)), '\0');
  std::vector<Sha256Digest> digests(size_t(parts->count));
  Sha256Hasher whole;
  // First pass: the whole file is hashed before any part is sent, so a changed file uploads
  // nothing. The digest of each part is kept for the second pass.
  for (int64_t pos = 0; pos < parts->count; ++pos) {
    if (ctx.Done()) return ctxError(ctx);
    std::span<char> piece(buf.data(), size_t(parts->length(pos)));
    if (!readAt(fd, parts->offset(pos), piece)) return Fail(ErrUploadFile);
    std::string_view v(piece.data(), piece.size());
    whole.Update(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    digests[size_t(pos)] = sha256Of(v);
  }
  std::string hex = whole.FinalHex();
  std::string want = d.SHA256;
  std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (hex != want) return Fail(ErrUploadFile);

  // Starts from the bytes the service already holds, so the progress of a resumed upload does not
  // fall back to zero.
  int64_t done = parts->bytesDone;
  job.progress("uploading", done);
  for (int64_t pos = 0; pos < parts->count; ++pos) {
    if (ctx.Done()) return ctxError(ctx);
    if (parts->stored[size_t(pos)]) continue;
    // Positions count from 0 but delivery parts from 1: position 0 is requested as "/parts/1".
    const int64_t n = pos + 1;
    std::span<char> piece(buf.data(), size_t(parts->length(pos)));
    if (!readAt(fd, parts->offset(pos), piece)) return Fail(ErrUploadFile);
    std::string_view bytes(piece.data(), piece.size());
    // The file may have changed since the first pass; comparing again makes sure that the bytes
    // sent are those that were verified.
    if (sha256Of(bytes) != digests[size_t(pos)]) return Fail(ErrUploadFile);
    json reply;
    if (Status s = job.request("/parts/" + decimal(n), nullptr, &reply); !s) return s;
    auto part = DecodeSignedUploadPart(reply);
    if (!part) return Fail(ErrUploadGrant);
    auto expiry = ParseRFC3339(part->ExpiresAt);
    if (!expiry) return Fail(ErrUploadGrant);
    WallTime local = job.localExpiry ? job.localExpiry(*expiry) : *expiry;
    // The granted range must be exactly the piece in buf, and the expiry is judged on the local
    // clock, after any conversion by localExpiry.
    if (part->Offset != parts->offset(pos) || part->Size != parts->length(pos) ||
        !ValidSignedPart(part->URL, local, d.ID, n, job.clock->WallNow(), job.bucketDomain))
      return Fail(ErrUploadGrant);
    if (Status s = job.send(ctx, part->URL, local, bytes, {{"Content-Type", std::string(kOctetStream)}}); !s)
      return s;
    done += parts->length(pos);
    job.progress("uploading", done);
  }
  json fin;
  // Also reached when every part was already stored or the file is empty, since the service still
  // has to be told that the parts are complete.
  if (Status s = job.request("/complete", nullptr, &fin); !s) return s;
  auto status = DecodeStatusReply(fin);
  if (!status || (status->Status != "ready" && status->Status != "verifying" && status->Status != "checking_upload"))
    return Fail(ErrUploadGrant);
  job.progress(status->Status, d.SizeBytes);
  return Ok();
}

// Reads the file once for both the whole hash and the part digests. The digests stay in file
// order, which UploadSharedParts relies on when it indexes them. An empty file gives no parts and
// the hash of empty input.
Result<SharedHashes> SharedFileHashes(const Context& ctx, int fd, int64_t size) {
  SharedHashes h;
  if (size < 0) return Fail(ErrUploadFile);
  std::string buf(size_t(std::min(size, kSharedPartSize)), '\0');
  Sha256Hasher whole;
  for (int64_t off = 0; off < size; off += kSharedPartSize) {
    if (ctx.Done()) return Fail(ctx.Cause() ? ctx.Cause() : ctx.Err());
    // The last piece may be short: size 12 in parts of 5 would give 5, 5 and 2.
    std::span<char> piece(buf.data(), size_t(std::min(kSharedPartSize, size - off)));
    if (!readAt(fd, off, piece)) return Fail(ErrUploadFile);
    std::string_view v(piece.data(), piece.size());
    whole.Update(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    h.parts.push_back(sha256Of(v));
  }
  h.sha256 = whole.FinalHex();
  return h;
}

// Sends the parts the room's file still lacks. fd stays open and belongs to the caller, and
// digests must hold one entry for each kSharedPartSize piece of record.SizeBytes.
Status UploadSharedParts(const Context& ctx, int fd, const std::vector<Sha256Digest>& digests,
                         const SharedUpload& job) {
  json out;
  if (Status st = job.request("/upload", nullptr, &out); !st) return st;
  auto plan = DecodeUploadPlan(out);
  if (!plan) return Fail(ErrUploadGrant);
  if (plan->Status == "ready" || plan->Status == "verifying") return Ok();
  auto parts = CheckSharedPlan(*plan, job.record.SizeBytes, int64_t(digests.size()));
  if (!parts) return Fail(parts.error());
  std::string buf(size_t(std::min(job.record.SizeBytes, kSharedPartSize)), '\0');
  for (int64_t i = 0; i < parts->count; ++i) {
    if (ctx.Done()) return ctxError(ctx);
    if (parts->stored[size_t(i)]) continue;
    std::span<char> piece(buf.data(), size_t(parts->length(i)));
    if (!readAt(fd, parts->offset(i), piece)) return Fail(ErrUploadFile);
    std::string_view bytes(piece.data(), piece.size());
    // Refuses a piece that differs from the one hashed earlier, before its MD5 goes to the
    // service.
    if (sha256Of(bytes) != digests[size_t(i)]) return Fail(ErrUploadFile);
    const Md5Digest md5 = Md5(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    const std::string md5B64 = Base64Encode(ByteView(md5.data(), md5.size()));
    // Taken before the request leaves, so the time the reply takes counts against the grant and
    // the local expiry does not come out late.
    const WallTime sent = job.clock->WallNow();
    json body = {{"md5B64", md5B64}};
    json reply;
    if (Status s = job.request("/parts/" + decimal(i), &body, &reply); !s) return s;
    auto grant = DecodeSharedPartGrant(reply);
    if (!grant) return Fail(ErrUploadGrant);
    // The service already holds this part, so the rest of the grant is not examined and nothing is
    // sent.
    if (grant->Uploaded) continue;
    auto expiry = ParseRFC3339(grant->ExpiresAt);
    if (!expiry) return Fail(ErrUploadGrant);
    WallTime local = *expiry;
    if (!grant->ServerTime.empty()) {
      auto server = ParseRFC3339(grant->ServerTime);
      if (!server) return Fail(ErrUploadGrant);
      const auto lifetime = *expiry - *server;
      if (lifetime <= WallTime::duration::zero() || lifetime > kMaxSharedGrantLifetime) return Fail(ErrUploadGrant);
      // Only the lifetime is taken from the server's clock: ServerTime 11:50:00 and ExpiresAt
      // 11:51:00 give 60 seconds, so a request sent at 12:00:00 local time expires at 12:01:00.
      local = sent + lifetime;
    }
    if (grant->Offset != parts->offset(i) || grant->Size != parts->length(i) ||
        !ValidSharedPart(job.roomID, i, md5B64, *grant, local, job.record, job.clock->WallNow(), job.bucketDomain))
      return Fail(ErrUploadGrant);
    if (Status s = job.send(ctx, grant->URL, local, bytes, grant->Headers); !s) return s;
  }
  json fin;
  if (Status s = job.request("/complete", nullptr, &fin); !s) return s;
  auto status = DecodeStatusReply(fin);
  // Unlike a delivery, a shared file does not accept "checking_upload" as an end state.
  if (!status || (status->Status != "ready" && status->Status != "verifying")) return Fail(ErrUploadGrant);
  return Ok();
}

}  // namespace pelorvane::offline
