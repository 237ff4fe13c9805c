/*
 * Checks the configuration of a private relay node and runs the session that a plugin program uses
 * to reach it. The checks load the node's certificate and compare it with the gateway, the pinned
 * fingerprint and, for tailcat, the DERP address. A session makes a short-lived client identity,
 * writes the plugin's argument files into its directory, and in admit obtains a ticket and starts
 * a thread that renews it. mu_ guards the request, the grant and the file list; threadsMu_ guards
 * the thread. Close cancels the context, stops the forwarder, deletes the files and joins the
 * thread.
 */
#include "core/plugins/private_relay.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/etcat_forwarder.h"

namespace pelorvane::core {

const Error ErrPrivateRelayNotCandidate = Error::New("private relay node is not an allowed candidate");
const Error ErrPrivateRelayNodeMismatch = Error::New("private relay node does not match the session");
const Error ErrPrivateRelayUntrusted = Error::New("private relay configuration unavailable or untrusted");
const Error ErrPrivateRelayNoAuthorizer = Error::New("private relay authorizer unavailable");
const Error ErrPrivateRelayUnbound = Error::New("private relay requires a bound transfer or startup probe");
const Error ErrPrivateRelayIdentity = Error::New("private relay identity unavailable");
const Error ErrPrivateRelayCertUnavailable = Error::New("private relay trust certificate unavailable");
const Error ErrPrivateRelayCertInvalid = Error::New("invalid private relay trust certificate");
const Error ErrPrivateRelayCertExpired = Error::New("invalid or expired private relay trust certificate");
const Error ErrPrivateRelayPolicyExpired = Error::New("private relay policy has expired");
const Error ErrPrivateRelayConfigInvalid = Error::New("invalid private relay configuration");
const Error ErrPrivateRelayEndpointMismatch =
    Error::New("private relay certificate does not match its configured endpoint");
const Error ErrPrivateRelayTrustChanged = Error::New("private relay certificate trust changed");
const Error ErrPrivateRelayDERPInvalid = Error::New("invalid private DERP endpoint");
const Error ErrPrivateRelayDirectory = Error::New("private relay runtime directory unavailable");
const Error ErrPrivateRelayAdmission = Error::New("private relay admission failed");
const Error ErrPrivateRelayLeaseUnavailable = Error::New("private relay lease unavailable");
const Error ErrPrivateRelayLeaseRejected = Error::New("private relay lease rejected");

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEphemeralName = "Pelorvane ephemeral transport";
constexpr size_t kMaxNodeIDBytes = 128;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool allSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), isSpace); }

// d2i_X509 moves p past what it has parsed. If p does not end up at the end of the input, bytes
// follow the certificate and the result is dropped, so a parsed certificate accounts for all of
// der.
X509Ptr parseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

// inet_pton needs a terminated string, hence the copy. An IPv6 literal counts only without its
// brackets.
bool isIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// At most five digits reach from_chars, so the value is 99999 at the most and cannot overflow.
// Leading zeros are accepted: "00443" gives 443.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Used for the URL scheme and for hex fingerprints, where case carries no meaning.
bool iequalsASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A host name of a URL: letters, digits, "-", "_" and "." only.
bool validHostName(std::string_view h) {
  return !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

struct Identity {
  std::string certPEM, keyPEM, deviceKey;
};

// A fresh Ed25519 key and a self-signed client certificate for it, parsed
// back; the device key is the SHA-256 of its SubjectPublicKeyInfo.
std::optional<Identity> makeIdentity() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509Ptr c(X509_new());
  if (!key || !c) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t nowS = nowNs / 1000000000;
  // The version value 2 stands for X.509 v3, which extensions need. The start lies 60 s in the
  // past, so a peer whose clock runs up to a minute behind still finds the certificate valid; the
  // end is 24 hours ahead. The serial number is the current time in nanoseconds.
  bool ok = X509_set_version(c.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.get()), static_cast<uint64_t>(nowNs)) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(c.get()), static_cast<time_t>(nowS - 60)) &&
            ASN1_TIME_set(X509_getm_notAfter(c.get()), static_cast<time_t>(nowS + 24 * 3600)) &&
            X509_set_pubkey(c.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(c.get());
  // The entry is added to the certificate's own subject name in place, and the same name is then
  // copied in as issuer, which fits a self-signed certificate.
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(kEphemeralName.data()),
                                        static_cast<int>(kEphemeralName.size()), -1, 0) == 1 &&
       X509_set_issuer_name(c.get(), name) == 1;
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "clientAuth"}}) {
    if (!ok) break;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c.get(), c.get(), nullptr, nullptr, 0);
    // The context names this certificate as both issuer and subject. X509_add_ext stores a copy,
    // so ext is freed on success too, and X509_EXTENSION_free accepts null when the creation
    // failed.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    ok = ext && X509_add_ext(c.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // The digest must be null, because Ed25519 signs the message itself and OpenSSL refuses a
  // separate digest for it. Signing comes last, since a later change to the certificate would
  // break the signature.
  ok = ok && X509_sign(c.get(), key.get(), nullptr) > 0;
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free. The same holds for spki below.
  const int derLen = i2d_X509(c.get(), &der);
  if (derLen <= 0) return std::nullopt;
  std::string derText(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);
  X509Ptr back = parseDER(derText);
  if (!back) return std::nullopt;
  unsigned char* spki = nullptr;
  // The key bytes come from the parsed copy, so the hash covers the SubjectPublicKeyInfo just as
  // it stands in the encoded certificate.
  const int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(back.get()), &spki);
  if (spkiLen <= 0) return std::nullopt;
  Identity id;
  id.deviceKey = Sha256Hex(ByteView(spki, static_cast<size_t>(spkiLen)));
  OPENSSL_free(spki);

  BioPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), back.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  char* p = nullptr;
  long n = BIO_get_mem_data(certBio.get(), &p);
  id.certPEM.assign(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(keyBio.get(), &p);
  id.keyPEM.assign(p, static_cast<size_t>(n));
  // p points into the memory of keyBio itself, so this wipes the BIO's copy of the private key
  // before the BIO is freed. The copy in id.keyPEM remains, and its holder has to wipe it.
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return id;
}

// Compact JSON, keys in the given order.
std::string tailcatKeyFile(std::string_view privHex, std::string_view pubHex, std::string_view pskHex,
                           std::string_view nodeID, const PrivateRelayDERPEndpoint& derp, std::string_view certHex) {
  using nlohmann::ordered_json;
  // The node repeats the RegionID of the region that lists it, so the two numbers have to change
  // together.
  ordered_json node;
  node["Name"] = "pelorvane-1";
  node["RegionID"] = 901;
  node["HostName"] = derp.host;
  node["IPv4"] = derp.host;
  node["IPv6"] = "none";
  node["DERPPort"] = derp.port;
  node["STUNPort"] = -1;
  // Names the expected certificate by the SHA-256 of its DER bytes. tailcatArgs passes the hash of
  // the trust certificate it was given.
  node["CertName"] = "sha256-raw:" + std::string(certHex);
  ordered_json region;
  region["RegionID"] = 901;
  region["RegionCode"] = "pelorvane";
  region["RegionName"] = nodeID;
  region["Nodes"] = ordered_json::array({node});
  ordered_json pub;
  pub["ServerPublic"] = "nodekey:" + std::string(pubHex);
  pub["PresharedKey"] = "psk:" + std::string(pskHex);
  pub["Region"] = ordered_json::array({region});
  ordered_json root;
  root["Private"] = "privkey:" + std::string(privHex);
  root["Public"] = std::move(pub);
  return root.dump();
}

}  // namespace

// ---- certificates and node checks ----

std::string PrivateRelayCertificate::SHA256Hex() const { return Sha256Hex(std::string_view(der)); }

// IP literals are compared with the certificate's IP entries and other names with its host names.
// The flag refuses wildcards that fill just part of a label. Both OpenSSL calls can also return
// negative error values, so only 1 counts as a match, and der that does not parse matches no host.
bool PrivateRelayCertificate::ValidForHost(std::string_view host) const {
  X509Ptr x = parseDER(der);
  if (!x || host.empty()) return false;
  const std::string h(host);
  int r = isIPLiteral(h) ? X509_check_ip_asc(x.get(), h.c_str(), 0)
                         : X509_check_host(x.get(), h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  return r == 1;
}

Result<PrivateRelayCertificate> parsePrivateRelayCertificate(std::string_view text, int64_t nowUnix) {
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  // PEM_read_bio would skip any text in front of a block. This test refuses such text, so that
  // only white space may come before the certificate.
  if (text.substr(start, kBegin.size()) != kBegin) return Fail(ErrPrivateRelayCertInvalid);
  BioPtr bio(BIO_new_mem_buf(text.data() + start, static_cast<int>(text.size() - start)));
  if (!bio) return Fail(ErrPrivateRelayCertInvalid);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  ERR_clear_error();
  const std::string blockName = name ? name : "";
  // All three buffers are copied and released before the result is tested, so that no failure path
  // leaks them. The block name must be exactly "CERTIFICATE"; a private key or a
  // trusted-certificate block is refused.
  std::string der = data ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : std::string();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (ok != 1 || blockName != "CERTIFICATE") return Fail(ErrPrivateRelayCertInvalid);
  // What the BIO still holds after the first block must be white space. A chain or a second
  // certificate in the file is therefore refused, and the result stands for exactly one
  // certificate.
  char* rest = nullptr;
  const long restLen = BIO_get_mem_data(bio.get(), &rest);
  const std::string_view tail(rest ? rest : "", restLen > 0 ? static_cast<size_t>(restLen) : 0);
  if (!allSpace(tail)) return Fail(ErrPrivateRelayCertInvalid);
  X509Ptr x = parseDER(der);
  ERR_clear_error();
  // A block that does not decode gets the same error as one outside its validity period, and the
  // error's text covers both cases.
  if (!x) return Fail(ErrPrivateRelayCertExpired);
  time_t now = static_cast<time_t>(nowUnix);
  // Not before NotBefore, strictly before NotAfter.
  if (X509_cmp_time(X509_get0_notBefore(x.get()), &now) > 0 || X509_cmp_time(X509_get0_notAfter(x.get()), &now) <= 0)
    return Fail(ErrPrivateRelayCertExpired);
  PrivateRelayCertificate c;
  // Keeps the block as it was written, without the white space around it. tail is a view into the
  // BIO's memory and is used only for its size.
  c.pem = std::string(text.substr(start, text.size() - start - tail.size()));
  c.der = std::move(der);
  return c;
}

Result<PrivateRelayCertificate> privateRelayCertificate(const std::string& path, int64_t nowUnix) {
  // A relative path is refused because its meaning would depend on the current directory.
  if (path.empty() || !std::filesystem::path(path).is_absolute()) return Fail(ErrPrivateRelayCertUnavailable);
  auto text = ReadFileBounded(path, kMaxPrivateRelayCertificateBytes);
  if (!text) return Fail(ErrPrivateRelayCertUnavailable);
  return parsePrivateRelayCertificate(*text, nowUnix);
}

Result<PrivateRelayCertificate> privateRelayCertificate(const std::string& path) {
  return privateRelayCertificate(path, Clock::Real()->UnixSeconds());
}

std::string PrivateRelayGateway::DialAddress() const {
  // Only IPv6 literals contain a colon here. Their brackets were removed during parsing and must
  // come back, or the port could not be told from the last group of the address.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Accepts just a scheme, a host, an optional port and at most one closing "/". Queries, fragments,
// user names, longer paths, control characters and non-ASCII bytes give nullopt. The scheme may be
// in any case.
std::optional<PrivateRelayGateway> parsePrivateRelayGateway(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !iequalsASCII(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
      }))
    return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  // With no slash, the count is npos and the authority takes all the rest.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  PrivateRelayGateway g;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    g.host = std::string(authority.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, g.host.c_str(), buf) != 1) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      // hasPort is kept apart from portText so that a colon with nothing after it is refused by
      // parsePort and is not taken as a missing port.
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // The first colon splits the host from the port. An IPv6 literal without brackets therefore
    // leaves more colons in portText, and parsePort refuses them.
    const size_t colon = authority.find(':');
    g.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (!validHostName(g.host)) return std::nullopt;
  }
  if (g.host.empty()) return std::nullopt;
  if (hasPort) {
    auto p = parsePort(portText);
    if (!p) return std::nullopt;
    g.port = *p;
  }
  // Request paths such as "/v1/lease" are appended to base as they are, so a closing slash here
  // would give a double one.
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  g.base = std::string(base);
  return g;
}

// The port is required here, unlike in a gateway URL. "[::1]:443" gives host "::1" and port 443,
// "::1:443" is refused as ambiguous, and "[::1]" alone has no port. Whether the host is a sensible
// name is not checked; parsePrivateRelayDERP adds the test for an IP literal.
std::optional<PrivateRelayHostPort> splitPrivateRelayHostPort(std::string_view address) {
  std::string_view host, portText;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    host = address.substr(1, close - 1);
    portText = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    portText = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 literal needs brackets
  }
  auto port = parsePort(portText);
  if (host.empty() || !port) return std::nullopt;
  return PrivateRelayHostPort{std::string(host), *port};
}

std::optional<PrivateRelayDERPEndpoint> parsePrivateRelayDERP(std::string_view address) {
  auto hp = splitPrivateRelayHostPort(address);
  if (!hp || !isIPLiteral(hp->host)) return std::nullopt;
  return PrivateRelayDERPEndpoint{std::move(hp->host), hp->port};
}

// The node ID goes unescaped into the TOML text that etcatArgs writes, so quotes, backslashes and
// line breaks must stay out of this set.
bool validPrivateRelayNodeID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxNodeIDBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.';
  });
}

// Runs the checks from cheap to costly and returns the loaded certificate, so that a caller can
// use the very bytes that were checked and need not read the file again. An unreadable or expired
// file gives the same error as a host that does not match.
Result<PrivateRelayCertificate> checkedPrivateRelayCertificate(std::string_view pluginID,
                                                               const TransportPluginRelayConfig& node,
                                                               int64_t nowUnix) {
  // A TrustExpiresAt of zero or below means no expiry. Otherwise the policy ends at that very
  // second: with 1000, a time of 999 passes and 1000 fails.
  if (node.TrustExpiresAt > 0 && nowUnix >= node.TrustExpiresAt) return Fail(ErrPrivateRelayPolicyExpired);
  auto gateway = parsePrivateRelayGateway(node.GatewayURL);
  if (!gateway || !validPrivateRelayNodeID(node.NodeID)) return Fail(ErrPrivateRelayConfigInvalid);
  auto cert = privateRelayCertificate(node.CertificateFile, nowUnix);
  if (!cert || !cert->ValidForHost(gateway->host)) return Fail(ErrPrivateRelayEndpointMismatch);
  // An empty fingerprint skips this comparison. A set one also refuses a renewed certificate for
  // the same host, until the configuration names its new hash.
  if (!node.CertificateSHA256.empty() && !iequalsASCII(cert->SHA256Hex(), node.CertificateSHA256))
    return Fail(ErrPrivateRelayTrustChanged);
  // For tailcat the same certificate must cover the DERP address as well, which has to be an IP
  // literal with a port.
  if (pluginID == common::kPluginTailcat) {
    auto derp = parsePrivateRelayDERP(node.DERPAddress);
    if (!derp || !cert->ValidForHost(derp->host)) return Fail(ErrPrivateRelayDERPInvalid);
  }
  return cert;
}

Status validatePrivateRelayConfig(std::string_view pluginID, const TransportPluginRelayConfig& node,
                                  int64_t nowUnix) {
  auto cert = checkedPrivateRelayCertificate(pluginID, node, nowUnix);
  if (!cert) return Fail(cert.error());
  return Ok();
}

Status validatePrivateRelayConfig(std::string_view pluginID, const TransportPluginRelayConfig& node) {
  return validatePrivateRelayConfig(pluginID, node, Clock::Real()->UnixSeconds());
}

// Narrows a configuration with several candidates down to the one node that the context names.
// With candidates present, a context without a node fails, as nothing may be picked at random.
// Without candidates, a named node must equal the single Relay already set, and a context without
// a node leaves the configuration as it is.
Result<TransportPluginConfig> transportPluginSessionConfig(const Context& ctx, TransportPluginConfig cfg) {
  const std::string node = TransportPluginNode(ctx);
  if (!cfg.Relays.empty()) {
    auto it = std::find_if(cfg.Relays.begin(), cfg.Relays.end(),
                           [&](const TransportPluginRelayConfig& r) { return !node.empty() && r.NodeID == node; });
    if (it == cfg.Relays.end()) return Fail(ErrPrivateRelayNotCandidate);
    // The entry is copied out before clear() ends the life of the element that it points to.
    cfg.Relay = *it;
    cfg.Relays.clear();
    return cfg;
  }
  if (!node.empty() && (!cfg.Relay || cfg.Relay->NodeID != node)) return Fail(ErrPrivateRelayNodeMismatch);
  return cfg;
}

Result<std::string> newPrivateRelayDirectory() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Error(ec.message()));
  auto random = RandomBytes(16);
  if (!random) return Fail(random.error());
  const std::string dir = (tmp / ("pelorvane-relay-" + HexEncode(*random))).string();
  // mkdir fails if the name exists, so a directory that was already there is not taken over.
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(Error(std::strerror(errno)));
  // The umask may have taken bits; the mode is exactly owner-only.
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error err(std::strerror(errno));
    ::rmdir(dir.c_str());
    return Fail(std::move(err));
  }
  return dir;
}

// ---- the session ----

PrivateRelaySession::PrivateRelaySession(Options& o)
    : request_(std::move(o.request)),
      authorize_(std::move(o.authorize)),
      config_(std::move(o.config)),
      pluginID_(std::move(o.pluginID)),
      certificate_(std::move(o.certificate)),
      clock_(o.clock ? std::move(o.clock) : Clock::Real()) {
  // The session gets its own cancellable child of the caller's context: cancel_ ends this
  // session's work and leaves the caller's context running.
  auto [ctx, cancel] = WithCancel(o.ctx);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Builds the identity, the session and its HTTP client but contacts nobody; admission waits for
// admit. o.certificate is used as it was passed in, so it has to be checked beforehand, for
// example by checkedPrivateRelayCertificate.
Result<std::shared_ptr<PrivateRelaySession>> PrivateRelaySession::Open(Options o) {
  auto gateway = parsePrivateRelayGateway(o.config.GatewayURL);
  if (!gateway) return Fail(ErrPrivateRelayUntrusted);
  auto id = makeIdentity();
  if (!id) return Fail(ErrPrivateRelayIdentity);
  // These fields must be set before the constructor runs, because it moves the request out of o.
  // The device key ties the admission request to the client certificate that was just made.
  o.request.node_id = o.config.NodeID;
  o.request.plugin_id = o.pluginID;
  o.request.device_key = id->deviceKey;
  std::shared_ptr<PrivateRelaySession> s(new PrivateRelaySession(o));
  s->gateway_ = std::move(*gateway);
  s->certPEM_ = std::move(id->certPEM);
  s->keyPEM_ = std::move(id->keyPEM);
  SecureWipe(id->keyPEM);
  http::ClientOptions ho;
  ho.timeout = kPrivateRelayRequestTimeout;
  ho.maxBodyBytes = 4096;
  // The relay's own certificate is handed over as the root for TLS, and the ephemeral certificate
  // and key identify this side to the gateway.
  ho.rootPEM = s->certificate_.pem;
  ho.clientCertPEM = s->certPEM_;
  ho.clientKeyPEM = s->keyPEM_;
  ho.minTLS13 = true;
  ho.noProxy = true;
  s->httpClient_ = std::make_unique<http::Client>(std::move(ho));
  return s;
}

// Close joins the renewal thread and stops the forwarder first; the key is wiped once that is
// done.
PrivateRelaySession::~PrivateRelaySession() {
  Close();
  SecureWipe(keyPEM_);
}

// Has to come before tailcatArgs and etcatArgs, since writeFile refuses to work without a
// directory. From then on the session removes the directory when it closes.
void PrivateRelaySession::setDirectory(std::string dir) { directory_ = std::move(dir); }

void PrivateRelaySession::setNodePublic(std::string nodePublic) {
  std::lock_guard lk(mu_);
  request_.node_public = std::move(nodePublic);
}

common::RelayAdmissionRequest PrivateRelaySession::request() {
  std::lock_guard lk(mu_);
  return request_;
}

common::RelayAdmissionResponse PrivateRelaySession::grant() {
  std::lock_guard lk(mu_);
  return grant_;
}

std::vector<std::string> PrivateRelaySession::files() {
  std::lock_guard lk(mu_);
  return files_;
}

size_t PrivateRelaySession::forwardedConnections() { return forwarder_ ? forwarder_->Connections() : 0; }

// Returns a copy made under the lock, so a renewal that replaces grant_ meanwhile cannot change
// the string in the caller's hands.
std::string PrivateRelaySession::presentTicket() {
  std::lock_guard lk(mu_);
  return grant_.ticket;
}

Result<std::string> PrivateRelaySession::writeFile(std::string_view name, std::string_view data) {
  // The name must be a single path component, which keeps the file directly inside directory_,
  // where closeOnce can remove it.
  if (directory_.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return Fail("private relay file has no place");
  const std::string path = (std::filesystem::path(directory_) / std::string(name)).string();
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(fd.error());
  {
    std::lock_guard lk(mu_);
    // Listed as soon as it exists and before anything is written, so a file left half full by a
    // failed write is still deleted on close.
    files_.push_back(path);
  }
  Error writeErr;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd->get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = Error(std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed even after a failed write, and both errors are reported together.
  Error closeErr;
  if (Status st = fd->Close(); !st) closeErr = st.error();
  std::vector<Error> errs{writeErr, closeErr};
  if (Error joined = errors::Join(errs)) return Fail(std::move(joined));
  return path;
}

// Makes a new X25519 key pair and preshared key for each call and writes them to a file, so that
// the command line carries just the path. Call it before admit: the public key goes into the
// request that admit copies and sends.
Result<std::vector<std::string>> PrivateRelaySession::tailcatArgs(const PrivateRelayCertificate& trust) {
  auto key = X25519Generate();
  if (!key) return Fail(key.error());
  auto psk = RandomSecret(32);
  if (!psk) return Fail(psk.error());
  auto derp = parsePrivateRelayDERP(config_.DERPAddress);
  if (!derp) return Fail(ErrPrivateRelayDERPInvalid);
  const std::string pub = HexEncode(key->public_key);
  std::string priv = HexEncode(key->private_key.view());
  std::string pskHex = HexEncode(psk->view());
  setNodePublic("nodekey:" + pub);
  std::string text = tailcatKeyFile(priv, pub, pskHex, config_.NodeID, *derp, trust.SHA256Hex());
  // The hex copies and later the file text are wiped once used, and text is wiped before the
  // result of the write is tested, so that a failed write does not skip it.
  SecureWipe(priv);
  SecureWipe(pskHex);
  auto path = writeFile("tailcat.private.json", text);
  SecureWipe(text);
  if (!path) return Fail(path.error());
  return std::vector<std::string>{"--key=" + *path};
}

Result<std::vector<std::string>> PrivateRelaySession::etcatArgs() {
  if (forwarder_) return Fail("private relay forwarder already running");
  EtcatForwarder::Options fo;
  fo.tls = {certificate_.pem, certPEM_, keyPEM_, gateway_.host};
  fo.dialHost = gateway_.host;
  fo.dialPort = gateway_.port;
  // The ticket is looked up on each call, so the forwarder picks up a renewed one without a
  // restart. Both callbacks hold a bare this, which is why the forwarder must be closed before the
  // session goes away.
  fo.ticket = [this] { return presentTicket(); };
  fo.active = [this] { return !ctx_.Done(); };
  fo.maxConnections = kMaxPrivateRelayForwards;
  auto fwd = EtcatForwarder::Listen(std::move(fo));
  if (!fwd) return Fail(fwd.error());
  forwarder_ = std::move(*fwd);
  // The port is known only after Listen has succeeded, so the file has to be written after it.
  const std::string local = "127.0.0.1:" + std::to_string(forwarder_->Port());
  // Adds quotes but escapes nothing. The values used here are fixed text, the local address and
  // the node ID, which validPrivateRelayNodeID limits to harmless characters.
  auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
  std::string text;
  text += "version = 1\n";
  text += "\n";
  text += "[[relay]]\n";
  text += "id = " + quoted("pelorvane-private") + "\n";
  text += "region = " + quoted(config_.NodeID) + "\n";
  text += "probe = " + quoted(local) + "\n";
  text += "priority = 1\n";
  text += "endpoints = [" + quoted("tcp://" + local) + "]\n";
  auto path = writeFile("etcat-relays.toml", text);
  if (!path) return Fail(path.error());
  return std::vector<std::string>{"--relay-file=" + *path};
}

// Takes the ticket as an argument because renew has to present a new ticket before it is stored in
// grant_. Any answer other than 204 counts as a rejection, a redirect included, since redirects
// are not followed.
Status PrivateRelaySession::updateTicket(std::string_view path, std::string_view ticket) {
  http::Request req;
  req.method = "POST";
  req.url = gateway_.base + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(ticket));
  req.noProxy = true;
  req.followRedirects = false;
  req.timeout = kPrivateRelayRequestTimeout;
  req.onHeaders = [](const http::Response&) { return false; };  // the body is not read
  auto resp = httpClient_->Do(ctx_, req);
  // Wiped before the result is looked at, so it happens on failure too. The Authorization header
  // must stay the first one for this to hit the right string.
  SecureWipe(req.headers.front().second);
  if (!resp) return Fail(ErrPrivateRelayLeaseUnavailable);
  if (resp->status != 204) return Fail(ErrPrivateRelayLeaseRejected);
  return Ok();
}

// Unlike updateTicket, this returns the response with its body and leaves it to the caller to
// judge the status.
Result<http::Response> PrivateRelaySession::postWithTicket(std::string_view path, size_t maxBodyBytes) {
  http::Request req;
  req.method = "POST";
  req.url = gateway_.base + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + presentTicket());
  req.noProxy = true;
  req.followRedirects = false;
  req.timeout = kPrivateRelayRequestTimeout;
  req.maxBodyBytes = maxBodyBytes;
  auto resp = httpClient_->Do(ctx_, req);
  SecureWipe(req.headers.front().second);
  return resp;
}

Status PrivateRelaySession::updateLease(std::string_view path) { return updateTicket(path, presentTicket()); }

Status PrivateRelaySession::admit() {
  if (!authorize_) return Fail(ErrPrivateRelayAdmission);
  const common::RelayAdmissionRequest req = request();
  auto resp = authorize_(ctx_, req);
  bool ok = resp.has_value();
  {
    std::lock_guard lk(mu_);
    // Stored before the checks because updateLease reads the ticket from grant_. A refused
    // authorization replaces an earlier grant with an empty one.
    grant_ = resp ? *resp : common::RelayAdmissionResponse{};
  }
  ok = ok && !resp->ticket.empty() && resp->expires_at > clock_->UnixSeconds();
  // Only tailcat registers with the gateway here; for other plugins an unexpired ticket is enough.
  if (ok && pluginID_ == common::kPluginTailcat) ok = static_cast<bool>(updateLease("/v1/derp/register"));
  if (!ok) return Fail(ErrPrivateRelayAdmission);
  std::lock_guard lk(threadsMu_);
  // A repeated admit refreshes the grant but does not start a second thread. After Close has set
  // joined_ no thread is started at all, as nobody would join it.
  if (joined_ || renewal_.joinable()) return Ok();
  renewal_ = std::thread([this] { renew(); });
  return Ok();
}

// Runs on its own thread until Sleep returns false or the grant is about to run out. A failed
// renewal is not fatal by itself: the old grant stays in use and the next interval tries again.
void PrivateRelaySession::renew() {
  const bool probe = request().probe;
  while (ctx_.Sleep(kPrivateRelayRenewInterval)) {
    // A probe session does not renew; its thread merely waits for the end of the session.
    if (probe) continue;
    const common::RelayAdmissionRequest req = request();
    auto resp = authorize_(ctx_, req);
    bool ok = resp.has_value() && !resp->ticket.empty();
    // The gateway must accept the new ticket before it replaces the old one. If it refuses,
    // presentTicket goes on returning the ticket from the last grant that worked.
    if (ok) ok = static_cast<bool>(updateTicket("/v1/lease", resp->ticket));
    if (ok) {
      std::lock_guard lk(mu_);
      grant_ = std::move(*resp);
      continue;
    }
    int64_t expiry = 0;
    {
      std::lock_guard lk(mu_);
      expiry = grant_.expires_at;
    }
    // Ends the session 20 s before the grant expires: with an expiry of 1000, a failed renewal at
    // 979 waits for another try and one at 980 closes. closeOnce is used because it leaves the
    // thread itself alone, and the join is left to Close.
    if (clock_->UnixSeconds() + 20 >= expiry) {
      closeOnce();
      return;
    }
  }
}

// Runs once, whether the renewal thread or Close gets here first; call_once makes the other wait
// until the cleanup is complete. The forwarder stops before the files are deleted, and rmdir comes
// last because it removes only an empty directory.
void PrivateRelaySession::closeOnce() {
  std::call_once(once_, [this] {
    cancel_();
    if (forwarder_) forwarder_->Close();
    std::vector<std::string> files;
    {
      std::lock_guard lk(mu_);
      // The list is taken out under the lock and the files are deleted outside it, so mu_ is not
      // held during file operations.
      files.swap(files_);
    }
    for (const auto& f : files) ::unlink(f.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
  });
}

// May be called more than once: later calls find no thread to join, and closeOnce does nothing
// again. Cancelling comes first, so that work waiting on ctx_ can end before the join.
void PrivateRelaySession::Close() {
  cancel_();
  // The forwarder's connections end before the files go.
  std::thread renewal;
  {
    std::lock_guard lk(threadsMu_);
    // Set under the same lock that admit takes before it starts the thread. Either admit comes
    // first and its thread is swapped out here, or it sees joined_ and starts none.
    joined_ = true;
    renewal.swap(renewal_);
  }
  closeOnce();
  if (renewal.joinable()) {
    // A thread cannot join itself, so a Close that comes from within the renewal thread, for
    // example through the authorize_ callback, detaches it instead.
    if (renewal.get_id() == std::this_thread::get_id())
      renewal.detach();
    else
      renewal.join();
  }
}

}  // namespace pelorvane::core
