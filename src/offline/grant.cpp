/*
 * Decodes, checks and re-encodes the JSON grant that lets a client fetch one offline file from a
 * database. Decoding tests JSON types, required keys and time formats; the field rules come later
 * in validate, which measures the grant against the expected file, a chunk size and the current
 * time. SetLocalDeadline belongs between the two, since validate compares Expires with the
 * caller's clock. Grant wipes its password when it is overwritten, moved from or destroyed.
 * Decoding and validation failures collapse into ErrGrantUnavailable, so the failed rule does not
 * show.
 */
#include "offline/grant.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/rooted_open.h"

namespace pelorvane::offline {

const Error ErrGrantUnavailable = Error::New("离线领取授权不可用，请稍后重试");
const Error ErrContentMismatch = Error::New("离线文件校验失败，请重试领取");
const Error ErrLocalStorage = Error::New("接收目录或续传记录不可用，请检查目录后重试");

namespace {

using json = nlohmann::json;

constexpr int64_t kMaxSizeBound = INT64_MAX - 128;  // 2^63 - 129

std::unexpected<Error> unavailable() { return Fail(ErrGrantUnavailable); }

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool allOf(std::string_view s, size_t min, size_t max, bool (*ok)(char)) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

// A Windows local name of one element: no folder part, no device name.
bool localName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (utf8::RuneCount(name) > 255) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (platform::WindowsRefusedName(name)) return false;
  // Only the part before the first dot counts here: "conin$ .txt" gives "conin$ ", loses its
  // space, becomes CONIN$ and is refused.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (char ch : base) up += (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
  return up != "CONIN$" && up != "CONOUT$";
}

// A host name under the provider's suffix: lower-case labels of a-z, 0-9
// and "-", each 1 to 63 long and starting with a letter or digit.
bool providerHost(std::string_view host, std::string_view suffix) {
  // An empty suffix would match any host, so it refuses them all; a host equal to the suffix has
  // no label left and is refused too. With suffix ".example", "db-1.eu.example" leaves "db-1.eu"
  // to be checked label by label.
  if (suffix.empty() || host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view labels = host.substr(0, host.size() - suffix.size());
  if (suffix.front() != '.') {
    // A suffix without its dot still needs one between it and the labels.
    if (!labels.ends_with('.')) return false;
    labels.remove_suffix(1);
  }
  size_t start = 0;
  while (true) {
    size_t end = labels.find('.', start);
    std::string_view label = labels.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label[0] == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::string> text(const json& v, const char* key, bool required) {
  auto it = v.find(key);
  // A null value counts as a missing key; an optional one then reads as an empty string.
  if (it == v.end() || it->is_null()) {
    if (required) return unavailable();
    return std::string();
  }
  if (!it->is_string()) return unavailable();
  return it->get<std::string>();
}

Result<int64_t> integer(const json& v, const char* key, bool required) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) {
    if (required) return unavailable();
    return int64_t{0};
  }
  // The parser stores non-negative integers as unsigned, so they are handled here, and 2^63 or
  // more is refused before the cast could turn it negative. Negative integers pass below; 5.0 is a
  // float and is refused.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return unavailable();
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (!it->is_number_integer()) return unavailable();
  return it->get<int64_t>();
}

Result<json> parseObject(std::string_view body) {
  if (body.size() > kMaxGrantBytes) return unavailable();
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return unavailable();
  return v;
}

Result<File> fileOf(const json& v) {
  File f;
  auto id = text(v, "deliveryId", true);
  auto name = text(v, "fileName", true);
  auto size = integer(v, "sizeBytes", true);
  auto sha = text(v, "sha256", true);
  if (!id || !name || !size || !sha) return unavailable();
  f.ID = std::move(*id);
  f.Name = std::move(*name);
  f.Size = *size;
  f.SHA256 = std::move(*sha);
  return f;
}

}  // namespace

bool IsOfflineID(std::string_view id) {
  return allOf(id, 1, 128, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool IsSha256Hex(std::string_view s) { return IsLowerHex(s, 64); }

bool File::valid() const {
  if (!IsOfflineID(ID)) return false;
  if (Size < 0) return false;
  // Size + 32 x (Size / 262,144 + 1) <= 2^63 - 129, computed without overflow.
  const int64_t records = Size / kDeliveryChunkBytes + 1;
  // Dividing the room left avoids a multiplication that could overflow. A Size of 262,144 counts
  // as 2 records, so 64 bytes of digests. Size is not negative here, so the subtraction cannot
  // overflow; near INT64_MAX its result is negative and the file is refused.
  if (records > (kMaxSizeBound - Size) / 32) return false;
  if (!IsSha256Hex(SHA256)) return false;
  return localName(Name);
}

// The wipe comes first because assigning a string may free the old buffer with the password still
// in it. Without the self-check it would erase the very value to be copied. A new field has to be
// added here and in both move operations, or it is silently not carried over.
Grant& Grant::operator=(const Grant& o) {
  if (this != &o) {
    SecureWipe(Password);
    file = o.file;
    Status = o.Status;
    LeaseID = o.LeaseID;
    Expires = o.Expires;
    ServerTime = o.ServerTime;
    Endpoint = o.Endpoint;
    Port = o.Port;
    Database = o.Database;
    Username = o.Username;
    Password = o.Password;
    ChunkBytes = o.ChunkBytes;
    BytesDone = o.BytesDone;
  }
  return *this;
}

Grant::Grant(Grant&& o) noexcept
    : file(std::move(o.file)),
      Status(std::move(o.Status)),
      LeaseID(std::move(o.LeaseID)),
      Expires(o.Expires),
      ServerTime(o.ServerTime),
      Endpoint(std::move(o.Endpoint)),
      Port(o.Port),
      Database(std::move(o.Database)),
      Username(std::move(o.Username)),
      Password(std::move(o.Password)),
      ChunkBytes(o.ChunkBytes),
      BytesDone(o.BytesDone) {
  // Moving a short string copies its characters, so the source is wiped as well.
  SecureWipe(o.Password);
}

Grant& Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    SecureWipe(Password);
    file = std::move(o.file);
    Status = std::move(o.Status);
    LeaseID = std::move(o.LeaseID);
    Expires = o.Expires;
    ServerTime = o.ServerTime;
    Endpoint = std::move(o.Endpoint);
    Port = o.Port;
    Database = std::move(o.Database);
    Username = std::move(o.Username);
    Password = std::move(o.Password);
    ChunkBytes = o.ChunkBytes;
    BytesDone = o.BytesDone;
    SecureWipe(o.Password);
  }
  return *this;
}

Grant::~Grant() { SecureWipe(Password); }

pelorvane::Status Grant::Validate(const File& f, WallTime now, std::string_view providerSuffix) const {
  return validate(f, kDeliveryChunkBytes, now, providerSuffix);
}

pelorvane::Status Grant::ValidateRoom(const File& f, WallTime now, std::string_view providerSuffix) const {
  return validate(f, kRoomChunkBytes, now, providerSuffix);
}

pelorvane::Status Grant::validate(const File& f, int64_t chunkBytes, WallTime now, std::string_view providerSuffix) const {
  // Only the room chunk size brings BytesDone into the check; 0 and the full file size are both
  // allowed.
  if (chunkBytes == kRoomChunkBytes && (BytesDone < 0 || BytesDone > f.Size)) return unavailable();
  auto lease = UUID::ParseAnyForm(LeaseID);
  if (!lease) return unavailable();
  // All four fields of the grant's file must equal those of f, so a grant for another file, or for
  // the same ID with another digest, is refused.
  if (!f.valid() || file != f) return unavailable();
  if (Status != "downloading") return unavailable();
  const std::string hex = HexEncode(ByteView(lease->bytes().data(), lease->bytes().size()));
  // Ties the database user to the lease: lease 0123abcd-4567-89ef-0123-456789abcdef has 32
  // hexadecimal digits, and the first 24 give "pvdl_0123abcd456789ef01234567".
  if (Username != "pvdl_" + hex.substr(0, 24)) return unavailable();
  // An Expires equal to now is already too late; exactly 300 s ahead is still accepted.
  if (!(Expires > now) || Expires > now + kMaxGrantLifetime) return unavailable();
  if (!providerHost(Endpoint, providerSuffix)) return unavailable();
  if (Port < 1 || Port > 65535) return unavailable();
  if (!allOf(Database, 1, 64, [](char c) { return alnum(c) || c == '_'; })) return unavailable();
  if (!allOf(Username, 1, 128, [](char c) { return alnum(c) || c == '_' || c == '-'; })) return unavailable();
  if (Password.empty() || Password.size() > kMaxPasswordBytes) return unavailable();
  // Equality rather than a maximum: Reader sizes its data buffer and packet limit from chunkBytes.
  if (ChunkBytes != chunkBytes) return unavailable();
  return Ok();
}

// The lifetime is the difference of two server times, so the offset between the clocks cancels
// out: expiry 12:04:00 and server time 12:00:00 give 240 s, and with localSent 11:58:30 Expires
// becomes 12:02:30. Call it once per grant: ServerTime stays as it was, so a second call would
// measure from the shifted Expires.
pelorvane::Status Grant::SetLocalDeadline(WallTime localSent) {
  if (Status != "downloading" || !ServerTime) return Ok();
  const auto d = Expires - *ServerTime;
  if (d <= WallTime::duration::zero() || d > kMaxGrantLifetime) return unavailable();
  Expires = localSent + d;
  return Ok();
}

Result<File> DecodeFile(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return Fail(v.error());
  return fileOf(*v);
}

Result<Grant> DecodeGrant(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return Fail(v.error());
  return DecodeGrant(*v);
}

Result<Grant> DecodeGrant(json& reply) {
  // The reply holds the password: it is wiped on every way out.
  struct WipeReply {
    json& v;
    ~WipeReply() {
      if (!v.is_object()) return;
      if (auto it = v.find("password"); it != v.end() && it->is_string()) SecureWipe(it->get_ref<std::string&>());
    }
  } wipe{reply};
  if (!reply.is_object()) return unavailable();
  json* v = &reply;
  Grant g;
  auto f = fileOf(*v);
  if (!f) return Fail(f.error());
  g.file = std::move(*f);
  auto status = text(*v, "status", true);
  auto lease = text(*v, "leaseId", true);
  auto expires = text(*v, "expiresAt", true);
  auto server = text(*v, "serverTime", false);
  auto endpoint = text(*v, "endpoint", true);
  auto port = integer(*v, "port", true);
  auto database = text(*v, "database", true);
  auto user = text(*v, "username", true);
  auto password = text(*v, "password", true);
  auto chunk = integer(*v, "chunkBytes", true);
  auto done = integer(*v, "bytesDone", false);
  if (!status || !lease || !expires || !server || !endpoint || !port || !database || !user || !password || !chunk ||
      !done) {
    // text() made a copy of the password that WipeReply does not reach.
    if (password) SecureWipe(*password);
    return unavailable();
  }
  // Moved before the times are parsed, so that a bad time leaves the password to g's destructor,
  // which wipes it.
  g.Password = std::move(*password);
  auto at = ParseRFC3339(*expires);
  if (!at) return unavailable();
  g.Expires = *at;
  // An absent, null or empty server time leaves ServerTime unset, and SetLocalDeadline then
  // changes nothing.
  if (!server->empty()) {
    auto st = ParseRFC3339(*server);
    if (!st) return unavailable();
    g.ServerTime = *st;
  }
  g.Status = std::move(*status);
  g.LeaseID = std::move(*lease);
  g.Endpoint = std::move(*endpoint);
  g.Port = *port;
  g.Database = std::move(*database);
  g.Username = std::move(*user);
  g.ChunkBytes = *chunk;
  g.BytesDone = *done;
  return g;
}

std::string EncodeGrant(const Grant& g) {
  nlohmann::ordered_json v;
  v["deliveryId"] = g.file.ID;
  v["fileName"] = g.file.Name;
  v["sizeBytes"] = g.file.Size;
  v["sha256"] = g.file.SHA256;
  v["status"] = g.Status;
  v["leaseId"] = g.LeaseID;
  v["expiresAt"] = FormatRFC3339(g.Expires);
  if (g.ServerTime) v["serverTime"] = FormatRFC3339(*g.ServerTime);
  v["endpoint"] = g.Endpoint;
  v["port"] = g.Port;
  v["database"] = g.Database;
  v["username"] = g.Username;
  v["password"] = g.Password;
  v["chunkBytes"] = g.ChunkBytes;
  // Decoding reads a missing bytesDone as 0, so leaving it out loses nothing.
  if (g.BytesDone != 0) v["bytesDone"] = g.BytesDone;
  // Invalid UTF-8 is written as U+FFFD, where the default handler would throw.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> chunkDigestHex(std::string_view column) {
  // Length alone picks the form: 32 characters are taken as raw bytes even when they look like
  // hexadecimal.
  if (column.size() == 32)
    return HexEncode(ByteView(reinterpret_cast<const uint8_t*>(column.data()), column.size()));
  if (column.size() != 64) return Fail(ErrContentMismatch);
  std::string out(column);
  // Folded first because IsSha256Hex accepts lower case only.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!IsSha256Hex(out)) return Fail(ErrContentMismatch);
  return out;
}

}  // namespace pelorvane::offline
