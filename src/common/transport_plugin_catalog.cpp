/*
 * Decodes, validates and verifies a catalog of plugin releases and relay nodes.
 * DecodeTransportPluginCatalog bounds the text, decodes it and runs the catalog's Validate, which
 * calls Validate on the releases and relays inside until one fails. That pass uses neither trust
 * keys nor the clock; those come in when Verify is called on a single release or relay. The bytes
 * to sign are the record's own JSON with the signature emptied, so the field lists below also
 * shape what a signature covers. No state is kept between calls.
 */
#include "common/transport_plugin_catalog.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "common/record_codec.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::common {

const Error ErrPluginCatalogTooLarge = Error::New("transport plugin catalog exceeds limits");
const Error ErrPluginCatalogInvalid = Error::New("invalid transport plugin catalog");
const Error ErrPluginCatalogUnsupported = Error::New("unsupported transport plugin catalog");
const Error ErrPluginPolicyInvalid = Error::New("invalid or duplicate transport plugin policy");
const Error ErrPluginNodePoolRequired = Error::New("enabled server relay requires a signed node pool");
const Error ErrPluginPolicyAmbiguous = Error::New("ambiguous or excessive transport plugin policy");
const Error ErrPluginRelayInvalid = Error::New("invalid transport plugin relay policy");
const Error ErrPluginReleaseInvalid = Error::New("invalid transport plugin release");
const Error ErrPluginRuntimeMismatch = Error::New("transport plugin relay runtime mismatch");
const Error ErrPluginDigestInvalid = Error::New("invalid transport plugin digest");
const Error ErrPluginDownloadHostInvalid = Error::New("invalid transport plugin download host");
const Error ErrPluginSourceNotAllowed = Error::New("transport plugin source is not allowed");
const Error ErrPluginRelayPortInvalid = Error::New("invalid transport plugin relay port");
const Error ErrPluginDerpInvalid = Error::New("invalid transport plugin DERP policy");
const Error ErrSignedRelayIdentity = Error::New("invalid signed relay identity");
const Error ErrSignedRelayCertificate = Error::New("invalid signed relay certificate");
const Error ErrSignedRelayEndpoint = Error::New("signed relay certificate does not match endpoint");
const Error ErrSignedRelayDerpEndpoint = Error::New("signed relay certificate does not match DERP endpoint");
const Error ErrRelayUntrusted = Error::New("relay identity is untrusted or expired");
const Error ErrReleaseUntrusted = Error::New("transport plugin release is untrusted or expired");

PV_RECORD_CODEC_DECL(TransportPluginRelease);
PV_RECORD_CODEC_DECL(TransportPluginRelayPolicy);
PV_RECORD_CODEC_DECL(TransportPluginPolicy);
PV_RECORD_CODEC_DECL(TransportPluginCatalog);

using RL = TransportPluginRelease;
// SigningBytes encodes the record through this list, so changing a field name here changes the
// signed text and existing signatures stop matching.
PV_RECORD_CODEC(TransportPluginRelease,  //
                F("schema_version", &RL::schema_version), F("id", &RL::id), F("version", &RL::version),
                F("runtime", &RL::runtime), F("os", &RL::os), F("arch", &RL::arch),
                F("control_api", &RL::control_api), F("wire_protocol", &RL::wire_protocol), F("url", &RL::url),
                F("download_hosts", &RL::download_hosts), F("archive_sha256", &RL::archive_sha256),
                F("program_sha256", &RL::program_sha256), F("program", &RL::program),
                F("archive_bytes", &RL::archive_bytes), F("unpacked_bytes", &RL::unpacked_bytes),
                F("expires_at", &RL::expires_at), F("key_id", &RL::key_id), Opt("signature", &RL::signature))

using RP = TransportPluginRelayPolicy;
PV_RECORD_CODEC(TransportPluginRelayPolicy,  //
                F("node_id", &RP::node_id), F("gateway_url", &RP::gateway_url),
                F("certificate_sha256", &RP::certificate_sha256), Opt("derp_address", &RP::derp_address),
                Opt("certificate_pem", &RP::certificate_pem), Opt("expires_at", &RP::expires_at),
                Opt("key_id", &RP::key_id), Opt("signature", &RP::signature))

using PP = TransportPluginPolicy;
PV_RECORD_CODEC(TransportPluginPolicy,  //
                F("id", &PP::id), F("enabled", &PP::enabled), Opt("stop_revision", &PP::stop_revision),
                Opt("release", &PP::release), Opt("relay", &PP::relay), Opt("releases", &PP::releases),
                Opt("relays", &PP::relays))

using PC = TransportPluginCatalog;
PV_RECORD_CODEC(TransportPluginCatalog,  //
                F("schema_version", &PC::schema_version), F("revision", &PC::revision),
                F("plugins", &PC::plugins))

namespace {

// ^[a-z][a-z0-9-]{0,47}$
bool validIDSyntax(std::string_view id) {
  // Unlike ValidTransportPluginID this does not refuse the reserved names, so a node or key
  // identifier may be "direct".
  if (id.empty() || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal port 1..65535.
bool validPort(std::string_view s) {
  // Five digits at most keeps v below 100000, so the sum can't overflow. "65536" fails on the
  // range, while "00080" passes as 80.
  if (!isDigits(s) || s.size() > 5) return false;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v >= 1 && v <= 65535;
}

bool digest32(std::string_view hex) {
  auto b = HexDecode(hex);
  // 32 bytes means 64 hex digits in the text.
  return b && b->size() == 32;
}

bool isIPLiteral(const std::string& s) {
  // Sixteen bytes hold an IPv6 address and so also an IPv4 one; the parsed value itself is not
  // used. inet_pton takes no brackets, so callers pass the bare host.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ^v?[0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9.-]+)?$
bool validVersion(std::string_view v) {
  // "v1.2.3-rc.1" passes. "1.2" fails in the second round of the loop, where the text ends before
  // the next dot, and "1.2.3-" fails because nothing follows the dash.
  if (v.empty() || v.size() > 64) return false;
  size_t i = 0;
  if (v[i] == 'v') ++i;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i) {
    char c = v[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  return true;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Shows only that the text decodes to a signature of the right length. It verifies nothing; the
// catalog's Validate uses it to refuse listed relays whose signature could never match.
Result<std::vector<uint8_t>> signature64(std::string_view text) {
  auto b = Base64Decode(text);
  if (!b || b->size() != kEd25519SignatureSize) return Fail(ErrPluginCatalogInvalid);
  return std::vector<uint8_t>(b->begin(), b->end());
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One PEM block of type CERTIFICATE, then only white space; its DER parses
// as one certificate. The DER bytes are returned in der.
X509Ptr parseCertificatePEM(std::string_view pem, std::vector<uint8_t>& der) {
  // The BIO reads pem in place, so pem must outlive it. The cast to int can't overflow because
  // both callers have limited the PEM to 16384 bytes by then.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text ahead of the BEGIN line, so only what follows the block is left to
  // check.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  X509Ptr cert;
  if (ok == 1 && std::string_view(name) == "CERTIFICATE" && len > 0) {
    char* rest = nullptr;
    // Reading has advanced the memory BIO, so this yields just the bytes after the END line.
    long restLen = BIO_get_mem_data(bio, &rest);
    bool blankRest = true;
    for (long i = 0; i < restLen; ++i)
      if (!std::isspace(static_cast<unsigned char>(rest[i]))) blankRest = false;
    // d2i_X509 moves p past what it parsed. A separate pointer keeps data intact for the copy and
    // the free, and p == data + len shows that no bytes trail the certificate inside the block.
    const unsigned char* p = data;
    X509* x = blankRest ? d2i_X509(nullptr, &p, len) : nullptr;
    if (x && p == data + len) {
      cert.reset(x);
      der.assign(data, data + len);
    } else if (x) {
      // The certificate parsed but bytes were left over; cert never took ownership, so it is freed
      // here.
      X509_free(x);
    }
  }
  // Every path past the BIO allocation reaches these frees. After a failed read the pointers may
  // still be null, which OPENSSL_free accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return cert;
}

std::optional<int64_t> asn1Unix(const ASN1_TIME* t) {
  struct tm tm {};
  // Null is refused first because ASN1_TIME_to_tm would fill in the current time for it.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

bool certMatchesHost(X509* cert, const std::string& host) {
  // An IP literal has to match an address entry of the certificate, not a DNS name. Comparing with
  // 1 also turns OpenSSL's negative error results into a mismatch.
  if (isIPLiteral(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  // The flag keeps the subject's common name out of the match, so a certificate without a matching
  // alternative name fails.
  return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

// "host:port" with a bracketed IPv6 host; host and port returned bare.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // The length test guards the read of the character after the bracket. An empty port gets
    // through here and is left to validPort.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  // "relay:443" splits into "relay" and "443". "a:b:443" splits at the last colon and is refused
  // because "a:b" still holds one, so an IPv6 host must be bracketed.
  return host.find(':') == std::string::npos;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return Fail("url: control byte or blank");
  ParsedURL u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("url: missing scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Fail("url: bad scheme");
    // Lower case lets callers compare with "https" whatever case the text used. The host is not
    // folded in this way.
    u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query is looked for, since a '?' after '#' belongs to the
  // fragment. In "x#a?b" hasFragment is set and hasQuery stays false.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // A bare '?' with nothing behind it also sets the flag, so callers that forbid a query refuse
    // it too.
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return Fail("url: missing authority");
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  // Without a slash the position is npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' ends the user information, so an earlier one is not mistaken for the start of the
  // host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  u.host = std::string(authority);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("url: unbalanced bracket");
    u.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("url: bad port");
      u.port = std::string(after.substr(1));
    }
  } else {
    // "host:8443" gives hostname "host" and port "8443". With a trailing colon the port is empty,
    // but u.host still shows the colon.
    size_t pc = authority.rfind(':');
    u.hostname = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) u.port = std::string(authority.substr(pc + 1));
    if (u.hostname.find_first_of("[]") != std::string::npos) return Fail("url: stray bracket");
  }
  // Only digits are checked, not the range: "99999" passes here and is refused later by validPort
  // where that is called.
  if (!u.port.empty() && !isDigits(u.port)) return Fail("url: bad port");
  return u;
}

// Checks form only. The expiry merely has to be positive and the signature is not looked at;
// Verify does both of those against a clock and keys.
Status TransportPluginRelease::Validate() const {
  auto u = ParseURL(url);
  // The test of u stands before its first use, so a URL that failed to parse ends the chain there.
  // The size limits are 128 MiB for the archive and 512 MiB unpacked.
  bool ok = schema_version == 1 && ValidTransportPluginID(id) && validVersion(version) &&
            oneOf(runtime, {"etcat-cli-v1", "tailcat-cli-v1", "pelorvane-stream-v1"}) &&
            oneOf(os, {"windows", "linux", "darwin"}) && oneOf(arch, {"amd64", "arm64"}) && control_api == 1 &&
            wire_protocol == 1 && u && u->scheme == "https" && !u->hostname.empty() && !u->hasUserInfo &&
            !u->hasQuery && !u->hasFragment && url.size() <= 2048 && !download_hosts.empty() &&
            download_hosts.size() <= 8 && archive_bytes >= 1 && archive_bytes <= 134217728 && unpacked_bytes >= 1 &&
            unpacked_bytes <= 536870912 && !program.empty() && program.size() <= 240 && expires_at > 0 &&
            validIDSyntax(key_id);
  if (!ok) return Fail(ErrPluginReleaseInvalid);
  if (!digest32(archive_sha256) || !digest32(program_sha256)) return Fail(ErrPluginDigestInvalid);
  for (const auto& h : download_hosts) {
    // Parsing the entry as a URL shows whether it is a bare host. "cdn:443" yields hostname "cdn",
    // which differs from the entry, so a port is refused; a path, query or user information fails
    // likewise.
    auto hu = ParseURL("https://" + h);
    if (h.size() > 253 || !hu || hu->host != h || hu->hostname != h || !hu->path.empty() || hu->hasQuery ||
        hu->hasFragment || hu->hasUserInfo)
      return Fail(ErrPluginDownloadHostInvalid);
  }
  // The URL's host must equal one of the listed hosts byte for byte, so a difference in case alone
  // is a mismatch.
  for (const auto& h : download_hosts)
    if (h == u->hostname) return Ok();
  return Fail(ErrPluginSourceNotAllowed);
}

bool TransportPluginRelayPolicy::SignedMetadata() const {
  // Any one of the four fields marks the entry as signed. Validate then demands expiry, key
  // identifier and certificate, so a half-filled entry fails instead of passing as unsigned.
  return !certificate_pem.empty() || expires_at != 0 || !key_id.empty() || !signature.empty();
}

Status TransportPluginRelayPolicy::Validate() const {
  auto u = ParseURL(gateway_url);
  if (!validIDSyntax(node_id) || !u || u->scheme != "https" || u->hostname.empty() || u->hasUserInfo ||
      u->hasQuery || u->hasFragment || !(u->path.empty() || u->path == "/") || gateway_url.size() > 2048 ||
      !digest32(certificate_sha256))
    return Fail(ErrPluginRelayInvalid);
  // An empty port is accepted; one that is present must be 1..65535.
  if (!u->port.empty() && !validPort(u->port)) return Fail(ErrPluginRelayPortInvalid);
  std::string derpHost, derpPort;
  // This also fills derpHost, which the certificate check at the end needs. The DERP host must be
  // an IP literal, not a name.
  if (!derp_address.empty() &&
      (!splitHostPort(derp_address, derpHost, derpPort) || !isIPLiteral(derpHost) || !validPort(derpPort)))
    return Fail(ErrPluginDerpInvalid);
  // An unsigned entry is done here, so its certificate digest has been checked for form but
  // compared with nothing.
  if (!SignedMetadata()) return Ok();
  // The PEM size is bounded before the parser sees the text.
  if (expires_at <= 0 || !validIDSyntax(key_id) || certificate_pem.size() > 16384) return Fail(ErrSignedRelayIdentity);
  std::vector<uint8_t> der;
  X509Ptr cert = parseCertificatePEM(certificate_pem, der);
  if (!cert) return Fail(ErrSignedRelayCertificate);
  auto want = HexDecode(certificate_sha256);
  // The digest covers the DER bytes, so line wrapping in the PEM text does not change it.
  Sha256Digest got = Sha256(ByteView(der.data(), der.size()));
  auto notAfter = asn1Unix(X509_get0_notAfter(cert.get()));
  // The certificate must last at least as long as the entry: with expires_at 2000, a notAfter of
  // 1999 fails and 2000 passes. The current time plays no part here.
  if (!want || !std::equal(want->begin(), want->end(), got.begin(), got.end()) ||
      !certMatchesHost(cert.get(), u->hostname) || !notAfter || *notAfter < expires_at)
    return Fail(ErrSignedRelayEndpoint);
  if (!derp_address.empty() && !certMatchesHost(cert.get(), derpHost)) return Fail(ErrSignedRelayDerpEndpoint);
  return Ok();
}

// A signature can't cover itself, so it is emptied on a copy and this record stays unchanged.
Result<std::string> TransportPluginRelease::SigningBytes() const {
  auto copy = *this;
  copy.signature.clear();
  return EncodeJson(copy);
}

Result<std::string> TransportPluginRelayPolicy::SigningBytes() const {
  auto copy = *this;
  copy.signature.clear();
  auto text = EncodeJson(copy);
  if (!text) return Fail(text.error());
  // The prefix sets relay text apart from release text, which is plain JSON, so a signature made
  // for one kind does not verify for the other.
  return std::string(kRelayPolicySigningPrefix) + *text;
}

Status TransportPluginRelease::Verify(const TransportPluginTrustKeys& keys, int64_t nowUnix) const {
  // The specific validation error is passed on here, whereas the relay's Verify reports
  // ErrRelayUntrusted for every failure.
  if (auto st = Validate(); !st) return st;
  auto sig = Base64Decode(signature);
  auto key = keys.find(key_id);
  auto bytes = SigningBytes();
  // The order matters: key is compared with end() before it is dereferenced, and both lengths are
  // settled before Ed25519Verify gets the buffers. The expiry second itself counts as expired:
  // with expires_at 1000, 999 passes and 1000 fails.
  if (!sig || sig->size() != kEd25519SignatureSize || key == keys.end() ||
      key->second.size() != kEd25519PublicKeySize || !bytes || nowUnix >= expires_at)
    return Fail(ErrReleaseUntrusted);
  if (!Ed25519Verify(ByteView(key->second.data(), key->second.size()), ByteView(*bytes),
                     ByteView(sig->data(), sig->size())))
    return Fail(ErrReleaseUntrusted);
  return Ok();
}

Status TransportPluginRelayPolicy::Verify(const TransportPluginTrustKeys& keys, int64_t nowUnix) const {
  // SignedMetadata is asked as well because Validate succeeds for an unsigned entry.
  if (!Validate() || !SignedMetadata()) return Fail(ErrRelayUntrusted);
  auto sig = Base64Decode(signature);
  auto key = keys.find(key_id);
  auto bytes = SigningBytes();
  std::vector<uint8_t> der;
  // Parsed again because Validate does not hand out its certificate; the validity dates below come
  // from this one.
  X509Ptr cert = parseCertificatePEM(certificate_pem, der);
  if (!sig || sig->size() != kEd25519SignatureSize || key == keys.end() ||
      key->second.size() != kEd25519PublicKeySize || !bytes || !cert || nowUnix >= expires_at)
    return Fail(ErrRelayUntrusted);
  auto notBefore = asn1Unix(X509_get0_notBefore(cert.get()));
  auto notAfter = asn1Unix(X509_get0_notAfter(cert.get()));
  // Validate compared notAfter with expires_at but never read notBefore, so a certificate that is
  // not yet valid is caught here.
  if (!notBefore || !notAfter || nowUnix < *notBefore || nowUnix >= *notAfter) return Fail(ErrRelayUntrusted);
  if (!Ed25519Verify(ByteView(key->second.data(), key->second.size()), ByteView(*bytes),
                     ByteView(sig->data(), sig->size())))
    return Fail(ErrRelayUntrusted);
  return Ok();
}

Status TransportPluginCatalog::Validate() const {
  if ((schema_version != 1 && schema_version != 2) || revision > kMaxTransportPluginCatalogRevision ||
      plugins.size() > kMaxTransportPluginPolicies)
    return Fail(ErrPluginCatalogUnsupported);
  std::set<std::string> ids;
  for (const auto& p : plugins) {
    // insert reports false for an identifier already seen, which refuses duplicates. A stop
    // revision may equal the catalog's revision but not exceed it: 5 in revision 5 passes, 6
    // fails.
    if (!ValidTransportPluginID(p.id) || !ids.insert(p.id).second || p.stop_revision > revision)
      return Fail(ErrPluginPolicyInvalid);
    bool relayBacked = p.id == kPluginEtcat || p.id == kPluginTailcat;
    // In schema 2 an enabled relay-backed plugin needs the list; the single relay field does not
    // satisfy this. A disabled one may go without.
    if (schema_version == 2 && p.enabled && relayBacked && p.relays.empty()) return Fail(ErrPluginNodePoolRequired);
    // The single field and its list exclude each other, and schema 1 allows only the single
    // fields. As a result, the merged vectors below draw on one source each.
    if (p.relays.size() > kMaxTransportPluginRelays || p.releases.size() > kMaxTransportPluginReleases ||
        (p.relay && !p.relays.empty()) || (p.release && !p.releases.empty()) ||
        (schema_version == 1 && (!p.relays.empty() || !p.releases.empty())))
      return Fail(ErrPluginPolicyAmbiguous);
    // The pointers refer into this catalog, which the const method leaves unchanged. The flag
    // remembers which entries came from the list, since those must be signed.
    std::vector<std::pair<const TransportPluginRelayPolicy*, bool>> relays;  // entry, from the list
    for (const auto& r : p.relays) relays.emplace_back(&r, true);
    if (p.relay) relays.emplace_back(&*p.relay, false);
    std::set<std::string> nodes;
    for (const auto& [r, listed] : relays) {
      // A relay under any other plugin fails at once, and a repeated node fails on insert. Tailcat
      // also needs a DERP address. Listed entries must carry a signature of the right length,
      // while schema 1 refuses signed ones altogether.
      bool ok = relayBacked && nodes.insert(r->node_id).second && r->Validate() &&
                (p.id != kPluginTailcat || !r->derp_address.empty()) &&
                (!listed || (r->SignedMetadata() && signature64(r->signature))) &&
                (schema_version != 1 || !r->SignedMetadata());
      if (!ok) return Fail(ErrPluginRelayInvalid);
    }
    std::vector<const TransportPluginRelease*> releases;
    for (const auto& r : p.releases) releases.push_back(&r);
    if (p.release) releases.push_back(&*p.release);
    // One release per system and architecture: linux/amd64 beside linux/arm64 passes, a second
    // linux/amd64 fails.
    std::set<std::pair<std::string, std::string>> platforms;
    for (const auto* r : releases) {
      if (r->id != p.id || !r->Validate() || !platforms.insert({r->os, r->arch}).second)
        return Fail(ErrPluginReleaseInvalid);
      // Relays got this far only for "etcat" or "tailcat", so the expected runtime is
      // "etcat-cli-v1" or "tailcat-cli-v1". Without relays, any runtime the release's Validate
      // accepts will do.
      if (!relays.empty() && r->runtime != p.id + "-cli-v1") return Fail(ErrPluginRuntimeMismatch);
    }
  }
  return Ok();
}

TransportPluginCatalog TransportPluginCatalog::ForSchema(int n) const {
  // Returned as it stands, with its own schema_version, even if that is 1. Any other n takes the
  // schema 1 path below.
  if (n == 2) return *this;
  TransportPluginCatalog out;
  out.schema_version = 1;
  out.revision = revision;
  for (const auto& p : plugins) {
    TransportPluginPolicy c = p;
    c.releases.clear();
    c.relays.clear();
    // Tests p rather than c, whose lists are already cleared. A policy that schema 1 can't express
    // stays in the catalog, disabled and without release or relay, so its identifier and stop
    // revision still reach the receiver.
    if (!p.releases.empty() || !p.relays.empty() || (p.relay && p.relay->SignedMetadata())) {
      c.enabled = false;
      c.release.reset();
      c.relay.reset();
    }
    out.plugins.push_back(std::move(c));
  }
  return out;
}

Result<DecodedTransportPluginCatalog> DecodeTransportPluginCatalog(std::string_view bytes) {
  // Oversized input is turned away before any parsing.
  if (bytes.size() > kMaxTransportPluginCatalogBytes) return Fail(ErrPluginCatalogTooLarge);
  JsonParseOptions opts;
  opts.maxBytes = kMaxTransportPluginCatalogBytes;
  auto v = ParseJson(bytes, opts);
  if (!v) return Fail(ErrPluginCatalogInvalid);
  DecodedTransportPluginCatalog out;
  if (!DecodeJson(*v, out.catalog, true)) return Fail(ErrPluginCatalogInvalid);
  // A failed validation still returns a filled result with the reason in error, unlike the
  // failures above, so callers must test both.
  if (auto st = out.catalog.Validate(); !st) out.error = st.error();
  return out;
}

TransportPluginTrustKeys DefaultTransportPluginTrustKeys(std::string_view keyID, std::string_view keyBase64) {
  TransportPluginTrustKeys keys;
  auto key = Base64Decode(keyBase64);
  // A bad key gives an empty map, not an error. Verify then finds no key and refuses the record.
  if (!key || key->size() != kEd25519PublicKeySize || !validIDSyntax(keyID)) return keys;
  keys.emplace(std::string(keyID), std::vector<uint8_t>(key->begin(), key->end()));
  return keys;
}

#ifndef PV_PLUGIN_PUBLISHER_KEY
#define PV_PLUGIN_PUBLISHER_KEY ""
#endif

std::string_view TransportPluginPublisherKeySetting() { return PV_PLUGIN_PUBLISHER_KEY; }

TransportPluginTrustKeys TransportPluginTrustKeysFromSetting(std::string_view setting) {
  // The first colon is the separator; neither the identifier syntax nor Base64 contains one, so
  // the split is unambiguous.
  const size_t colon = setting.find(':');
  if (colon == std::string_view::npos) return {};
  return DefaultTransportPluginTrustKeys(setting.substr(0, colon), setting.substr(colon + 1));
}

TransportPluginTrustKeys DefaultTransportPluginTrustKeys() {
  // The setting is decoded anew on each call, so the caller owns the map it gets.
  return TransportPluginTrustKeysFromSetting(TransportPluginPublisherKeySetting());
}

}  // namespace pelorvane::common
