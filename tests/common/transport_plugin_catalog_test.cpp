/*
 * Tests the catalog of transport plugins from JSON text to verified signatures. The builders
 * release, signedRelay and baseCatalog make valid JSON; a table case edits a fresh copy and
 * compares the error message, with an empty string for success. The signature tests sign the
 * output of SigningBytes with a fixed Ed25519 key and pass Verify a chosen time. Relay records
 * refer to a certificate generated on first use, so its digest is computed and not written down.
 * The remaining tests cover the schema 1 view and the parsing of publisher keys.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "common/record_json.h"
#include "common/transport_plugin_catalog.h"
#include "support/test_certs.h"

namespace pelorvane::common {
namespace {

using nlohmann::json;

// One digest is in lower case and the other in upper case, so the valid records exercise both
// forms of hex.
const std::string kA(64, 'a');
const std::string kB(64, 'B');
// The first test key of RFC 8032 section 7.1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kSeedHex. The literal signatures further down depend on this pair, so neither
// value can change alone.
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// An empty string stands for success, which lets one comparison check both the outcome and the
// message.
std::string errorOf(const Status& st) { return st ? "" : st.error().Message(); }

TransportPluginTrustKeys testKeys() {
  auto pub = HexDecode(kPublicHex);
  return {{"test-key", std::vector<uint8_t>(pub->begin(), pub->end())}};
}

// Ed25519 signatures are deterministic: the same seed and bytes give the same text, which can
// therefore be compared with a literal.
std::string sign(std::string_view bytes) {
  auto seed = HexDecode(kSeedHex);
  auto sig = Ed25519Sign(ByteView(*seed), ByteView(bytes));
  return Base64Encode(ByteView(sig->data(), sig->size()));
}

// A self-signed node certificate for relay.example.test and 10.1.2.3.
constexpr int64_t kNotBefore = 1800000000;
constexpr int64_t kNotAfter = 1900000000;
struct NodeCert {
  std::string pem, sha256;
};
// The certificate is made once and kept in a static, so the PEM text and the digest in different
// records belong together.
const NodeCert& nodeCert() {
  static const NodeCert c = [] {
    NodeCert n;
    n.pem = *pelorvane::testing::MakeSelfSignedCertificate({"relay.example.test"}, {"10.1.2.3"}, kNotBefore, kNotAfter);
    // The memory BIO reads n.pem in place without copying it, so n.pem has to stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(n.pem.data(), static_cast<int>(n.pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which the caller must release with
    // OPENSSL_free. The digest is taken over these DER bytes and not over the PEM text.
    int len = i2d_X509(x, &der);
    n.sha256 = Sha256Hex(ByteView(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    X509_free(x);
    BIO_free(bio);
    return n;
  }();
  return c;
}

// Passes Validate although it has no signature. The runtime follows the id: etcat gives
// etcat-cli-v1, while mesh gives pelorvane-stream-v1. The braces around the one download host make
// a list of one element.
json release(std::string id = "etcat", std::string os = "linux") {
  return {{"schema_version", 1},
          {"id", id},
          {"version", "v1.2.3"},
          {"runtime", id == "etcat" || id == "tailcat" ? id + "-cli-v1" : "pelorvane-stream-v1"},
          {"os", os},
          {"arch", "amd64"},
          {"control_api", 1},
          {"wire_protocol", 1},
          {"url", "https://dl.example.test/pkg.tar.gz"},
          {"download_hosts", {"dl.example.test"}},
          {"archive_sha256", kA},
          {"program_sha256", kB},
          {"program", "bin/plugin"},
          {"archive_bytes", 1000},
          {"unpacked_bytes", 2000},
          {"expires_at", 2000000000},
          {"key_id", "test-key"}};
}

// The signature is 64 bytes of value 7: well formed, which is enough for decoding and Validate,
// but not made from the record. The test of Verify replaces it. The gateway host and the DERP
// address are both named in the node certificate.
json signedRelay(std::string node = "node-1") {
  return {{"node_id", node},
          {"gateway_url", "https://relay.example.test:8443"},
          {"certificate_sha256", nodeCert().sha256},
          {"derp_address", "10.1.2.3:3478"},
          {"certificate_pem", nodeCert().pem},
          {"expires_at", kNotBefore + 3600},
          {"key_id", "test-key"},
          {"signature", Base64Encode(Bytes(64, 7))}};
}

// Plugin 0 uses the list forms, relays and releases; plugin 1 has a single release and no relay.
// The edits address them by these positions. In nlohmann::json, braces around one object make a
// one-element list here.
json baseCatalog() {
  return {{"schema_version", 2},
          {"revision", 10},
          {"plugins",
           {{{"id", "etcat"}, {"enabled", true}, {"relays", {signedRelay()}}, {"releases", {release()}}},
            {{"id", "mesh"}, {"enabled", true}, {"release", release("mesh")}}}}};
}

// One edit of a JSON record and the error it should give ("" for none).
struct Case {
  const char* name;
  std::function<void(json&)> edit;
  std::string want;
};

// There are two ways to fail: the text does not decode at all, or it decodes and the policy error
// comes along with the catalog in d->error.
std::string decodeError(const std::string& text) {
  auto d = DecodeTransportPluginCatalog(text);
  if (!d) return d.error().Message();
  return d->error ? d->error.Message() : "";
}

TEST(TransportPluginCatalog, DecodeAndValidateCases) {
  // The return type must be a reference; with plain deduction the lambda would return a copy and
  // the edits would be lost.
  auto etcat = [](json& c) -> json& { return c["plugins"][0]; };
  // The base revision is 10, so stop_revision 10 is allowed and 11 is not. Reserved ids are
  // matched as whole words: p2p, pg and direct are refused, p2 is accepted. Several refusals
  // inside a release or relay share one general message here; the tests that validate those
  // records directly see the specific ones.
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"revision 2^53-1", [](json& c) { c["revision"] = 9007199254740991ULL; }, ""},
      {"revision 2^53", [](json& c) { c["revision"] = 9007199254740992ULL; }, "unsupported transport plugin catalog"},
      {"schema 3", [](json& c) { c["schema_version"] = 3; }, "unsupported transport plugin catalog"},
      {"16 plugins",
       [](json& c) {
         // Two plugins exist already, so i from 2 to 15 adds 14 and reaches 16; the next case adds
         // one more.
         for (int i = 2; i < 16; ++i) c["plugins"].push_back({{"id", "p" + std::to_string(i)}, {"enabled", false}});
       },
       ""},
      {"17 plugins",
       [](json& c) {
         for (int i = 2; i < 17; ++i) c["plugins"].push_back({{"id", "p" + std::to_string(i)}, {"enabled", false}});
       },
       "unsupported transport plugin catalog"},
      {"stop revision equal", [&](json& c) { etcat(c)["stop_revision"] = 10; }, ""},
      {"stop revision above", [&](json& c) { etcat(c)["stop_revision"] = 11; },
       "invalid or duplicate transport plugin policy"},
      {"duplicate id", [](json& c) { c["plugins"][1] = {{"id", "etcat"}, {"enabled", false}}; },
       "invalid or duplicate transport plugin policy"},
      {"id of 48", [](json& c) { c["plugins"][1] = {{"id", "m" + std::string(47, 'x')}, {"enabled", false}}; }, ""},
      {"id of 49", [](json& c) { c["plugins"][1] = {{"id", "m" + std::string(48, 'x')}, {"enabled", false}}; },
       "invalid or duplicate transport plugin policy"},
      {"id p2p", [](json& c) { c["plugins"][1] = {{"id", "p2p"}, {"enabled", false}}; },
       "invalid or duplicate transport plugin policy"},
      {"id pg", [](json& c) { c["plugins"][1] = {{"id", "pg"}, {"enabled", false}}; },
       "invalid or duplicate transport plugin policy"},
      {"id direct", [](json& c) { c["plugins"][1] = {{"id", "direct"}, {"enabled", false}}; },
       "invalid or duplicate transport plugin policy"},
      {"id p2", [](json& c) { c["plugins"][1] = {{"id", "p2"}, {"enabled", false}}; }, ""},
      {"enabled etcat with a single relay",
       [&](json& c) {
         // Taking the list away first leaves the single unsigned relay as the sole form. An
         // enabled etcat is refused with it, and the next case shows that a disabled one is
         // accepted.
         etcat(c).erase("relays");
         etcat(c)["relay"] = {{"node_id", "n"}, {"gateway_url", "https://localhost"}, {"certificate_sha256", kA}};
       },
       "enabled server relay requires a signed node pool"},
      {"disabled etcat with a single relay",
       [&](json& c) {
         etcat(c).erase("relays");
         etcat(c)["enabled"] = false;
         etcat(c)["relay"] = {{"node_id", "n"}, {"gateway_url", "https://localhost"}, {"certificate_sha256", kA}};
       },
       ""},
      {"schema 1 with lists", [](json& c) { c["schema_version"] = 1; },
       "ambiguous or excessive transport plugin policy"},
      {"release and releases", [&](json& c) { etcat(c)["release"] = release(); },
       "ambiguous or excessive transport plugin policy"},
      {"relay under another id", [](json& c) { c["plugins"][1]["relays"] = {signedRelay()}; },
       "invalid transport plugin relay policy"},
      {"tailcat without derp",
       [](json& c) {
         json r = signedRelay();
         r.erase("derp_address");
         c["plugins"][1] = {{"id", "tailcat"}, {"enabled", true}, {"relays", {r}}};
       },
       "invalid transport plugin relay policy"},
      {"listed relay unsigned",
       [&](json& c) {
         // An entry of the relays list needs signature metadata, even though the same three keys
         // pass as the single relay of a disabled plugin.
         etcat(c)["relays"] = {{{"node_id", "n"}, {"gateway_url", "https://localhost"}, {"certificate_sha256", kA}}};
       },
       "invalid transport plugin relay policy"},
      {"node twice", [&](json& c) { etcat(c)["relays"].push_back(signedRelay()); },
       "invalid transport plugin relay policy"},
      {"two windows/amd64 releases",
       [&](json& c) { etcat(c)["releases"] = {release("etcat", "windows"), release("etcat", "windows")}; },
       "invalid transport plugin release"},
      {"windows and linux releases",
       [&](json& c) { etcat(c)["releases"] = {release("etcat", "windows"), release("etcat", "linux")}; }, ""},
      {"release of another id", [&](json& c) { etcat(c)["releases"][0]["id"] = "tailcat"; },
       "invalid transport plugin release"},
      {"runtime mismatch", [&](json& c) { etcat(c)["releases"][0]["runtime"] = "pelorvane-stream-v1"; },
       "transport plugin relay runtime mismatch"},
      {"port on the url host",
       [](json& c) { c["plugins"][1]["release"]["url"] = "https://dl.example.test:8443/pkg.tar.gz"; }, ""},
      {"port on a download host",
       [](json& c) { c["plugins"][1]["release"]["download_hosts"] = {"dl.example.test:443"}; },
       "invalid transport plugin release"},
      {"url host not listed", [](json& c) { c["plugins"][1]["release"]["url"] = "https://other.test/p"; },
       "invalid transport plugin release"},
      {"host differs in case", [](json& c) { c["plugins"][1]["release"]["url"] = "https://DL.example.test/p"; },
       "invalid transport plugin release"},
      {"url with query", [](json& c) { c["plugins"][1]["release"]["url"] = "https://dl.example.test/p?x=1"; },
       "invalid transport plugin release"},
      {"upper-case digest", [](json& c) { c["plugins"][1]["release"]["archive_sha256"] = std::string(64, 'F'); }, ""},
      {"short digest", [](json& c) { c["plugins"][1]["release"]["archive_sha256"] = "abcd"; },
       "invalid transport plugin release"},
      {"bad version", [](json& c) { c["plugins"][1]["release"]["version"] = "1.2"; },
       "invalid transport plugin release"},
      {"key names fold case", [](json& c) { c["Revision"] = c["revision"]; c.erase("revision"); }, ""},
      {"unknown key deep inside", [&](json& c) { etcat(c)["releases"][0]["extra"] = 1; },
       "invalid transport plugin catalog"},
      {"fraction", [](json& c) { c["revision"] = 1.5; }, "invalid transport plugin catalog"},
      {"sign on unsigned", [](json& c) { c["revision"] = -1; }, "invalid transport plugin catalog"},
      {"wrong type", [&](json& c) { etcat(c)["enabled"] = "yes"; }, "invalid transport plugin catalog"},
      {"not an object", [](json& c) { c = json::array(); }, "invalid transport plugin catalog"},
  };
  for (const auto& tc : cases) {
    // A new catalog per case keeps the edits apart, and dump makes decoding from text part of the
    // case.
    json c = baseCatalog();
    tc.edit(c);
    EXPECT_EQ(decodeError(c.dump()), tc.want) << tc.name;
  }
}

TEST(TransportPluginCatalog, DecodeBounds) {
  std::string text = baseCatalog().dump();
  // A second object after the first is an error; trailing white space is not.
  EXPECT_EQ(decodeError(text + " " + text), "invalid transport plugin catalog");
  EXPECT_EQ(decodeError(text + " \n\t"), "");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit field can hold.
  EXPECT_EQ(decodeError("{\"revision\":18446744073709551616}"), "invalid transport plugin catalog");
  // Spaces bring the text to exactly the limit. The subtraction is unsigned, so the base catalog
  // has to stay shorter than the limit.
  std::string exact = text + std::string(kMaxTransportPluginCatalogBytes - text.size(), ' ');
  EXPECT_EQ(decodeError(exact), "");
  EXPECT_EQ(decodeError(exact + " "), "transport plugin catalog exceeds limits");
  auto d = DecodeTransportPluginCatalog(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->catalog.revision, 10u);
  ASSERT_EQ(d->catalog.plugins.size(), 2u);
  EXPECT_EQ(d->catalog.plugins[0].relays.at(0).certificate_pem, nodeCert().pem);
}

TEST(TransportPluginCatalog, RelayCertificateRules) {
  // The certificate must last at least until expires_at: equality with kNotAfter passes, one
  // second more does not. A DERP host name is refused although the certificate carries that very
  // name. The case with port 65536 uses localhost, which the certificate lacks, and still reports
  // the port, so the port is checked before the certificate is matched.
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"upper-case digest",
       [](json& r) {
         std::string s = r["certificate_sha256"];
         for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["certificate_sha256"] = s;
       },
       ""},
      {"other digest", [](json& r) { r["certificate_sha256"] = kA; }, "signed relay certificate does not match endpoint"},
      {"second PEM block", [](json& r) { r["certificate_pem"] = nodeCert().pem + nodeCert().pem; },
       "invalid signed relay certificate"},
      {"not a certificate", [](json& r) { r["certificate_pem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; },
       "invalid signed relay certificate"},
      {"not-after before expires_at", [](json& r) { r["expires_at"] = kNotAfter + 1; },
       "signed relay certificate does not match endpoint"},
      {"not-after equal to expires_at", [](json& r) { r["expires_at"] = kNotAfter; }, ""},
      {"gateway host not in certificate", [](json& r) { r["gateway_url"] = "https://other.example.test"; },
       "signed relay certificate does not match endpoint"},
      {"gateway IP in certificate", [](json& r) { r["gateway_url"] = "https://10.1.2.3/"; }, ""},
      {"DERP IP missing from certificate", [](json& r) { r["derp_address"] = "10.9.9.9:3478"; },
       "signed relay certificate does not match DERP endpoint"},
      {"DERP host a name", [](json& r) { r["derp_address"] = "relay.example.test:3478"; }, "invalid transport plugin DERP policy"},
      {"DERP port 0", [](json& r) { r["derp_address"] = "10.1.2.3:0"; }, "invalid transport plugin DERP policy"},
      {"gateway port 65536", [](json& r) { r["gateway_url"] = "https://localhost:65536"; },
       "invalid transport plugin relay port"},
      {"gateway with path", [](json& r) { r["gateway_url"] = "https://localhost/x"; },
       "invalid transport plugin relay policy"},
      {"gateway with user", [](json& r) { r["gateway_url"] = "https://u@localhost"; },
       "invalid transport plugin relay policy"},
      {"no key id", [](json& r) { r.erase("key_id"); }, "invalid signed relay identity"},
      {"PEM too long", [](json& r) { r["certificate_pem"] = std::string(16385, ' '); }, "invalid signed relay identity"},
  };
  for (const auto& tc : cases) {
    json r = signedRelay();
    tc.edit(r);
    TransportPluginRelayPolicy p;
    ASSERT_TRUE(DecodeJson(r, p, true)) << tc.name;
    EXPECT_EQ(errorOf(p.Validate()), tc.want) << tc.name;
  }
}

TEST(TransportPluginCatalog, ReleaseGoldenBytesAndVerify) {
  // The edits bring a version suffix, a port and characters that JSON output escapes into the
  // signed bytes.
  json j = release();
  j["version"] = "v1.2.3-rc.1";
  j["url"] = "https://dl.example.test:8443/etcat.tar.gz";
  j["program"] = "bin/a<b>&c";
  TransportPluginRelease r;
  ASSERT_TRUE(DecodeJson(j, r, true));
  const std::string want =
      R"({"schema_version":1,"id":"etcat","version":"v1.2.3-rc.1","runtime":"etcat-cli-v1","os":"linux","arch":"amd64",)"
      R"("control_api":1,"wire_protocol":1,"url":"https://dl.example.test:8443/etcat.tar.gz","download_hosts":["dl.example.test"],)"
      R"("archive_sha256":")" + kA + R"(","program_sha256":")" + kB + R"(","program":"bin/a\u003cb\u003e\u0026c","archive_bytes":1000,)"
      R"("unpacked_bytes":2000,"expires_at":2000000000,"key_id":"test-key"})";
  // Text in the signature field must leave the signing bytes unchanged, since the signature is
  // made before it can be filled in.
  r.signature = "ignored";
  EXPECT_EQ(*r.SigningBytes(), want);
  r.signature = "l/fndl5M4M5zliRBlVi8gWBho576kqrXdGizCTNe3ww77TqyBVhFgma0FQSdf24MlAV6Vm1y9UAr6vtxL+dnAw==";
  EXPECT_EQ(sign(want), r.signature);
  const auto keys = testKeys();
  // The expiry time itself is already too late; one second earlier passes.
  EXPECT_EQ(errorOf(r.Verify(keys, 2000000000 - 1)), "");
  EXPECT_EQ(errorOf(r.Verify(keys, 2000000000)), "transport plugin release is untrusted or expired");
  EXPECT_EQ(errorOf(r.Verify({}, 0)), "transport plugin release is untrusted or expired");
  // A 31-byte key gives the same message as a missing key or an expired release; an Ed25519 public
  // key has 32 bytes.
  EXPECT_EQ(errorOf(r.Verify({{"test-key", Bytes(31, 1)}}, 0)), "transport plugin release is untrusted or expired");

  // One changed byte in any signed field leaves the release untrusted.
  const std::vector<std::function<void(TransportPluginRelease&)>> edits = {
      [](auto& x) { x.version = "v1.2.4-rc.1"; },    [](auto& x) { x.os = "darwin"; },
      [](auto& x) { x.arch = "arm64"; },             [](auto& x) { x.url[8] = 'D'; },
      [](auto& x) { x.archive_sha256[0] = 'b'; },    [](auto& x) { x.program_sha256[0] = 'b'; },
      [](auto& x) { x.program = "bin/a<b>&d"; },     [](auto& x) { x.archive_bytes = 1001; },
      [](auto& x) { x.unpacked_bytes = 2001; },      [](auto& x) { x.expires_at = 2000000001; },
      [](auto& x) { x.download_hosts[0] = "dl.example.tesu"; x.url = "https://dl.example.tesu/e"; },
      [](auto& x) { x.signature[5] = 'A'; },
  };
  // The time 0 rules out expiry as the cause. Changing the first letter of program_sha256 from B
  // to b leaves the digest equal as hex but not the signed text. The edit of the download host
  // changes the URL with it, so that the host stays listed and the signature has to decide.
  for (size_t i = 0; i < edits.size(); ++i) {
    auto c = r;
    edits[i](c);
    EXPECT_FALSE(c.Verify(keys, 0)) << i;
  }
  auto bad = r;
  // The edit also breaks the signature, yet the message is the one of Validate, so the record's
  // rules are checked first.
  bad.schema_version = 2;
  EXPECT_EQ(errorOf(bad.Verify(keys, 0)), "invalid transport plugin release");
}

TEST(TransportPluginCatalog, RelayGoldenBytesAndVerify) {
  // With the optional fields unset, the signed JSON holds three keys. The text line in front of it
  // belongs to the signed bytes, which a release does not have.
  TransportPluginRelayPolicy plain;
  plain.node_id = "node-1";
  plain.gateway_url = "https://relay.example.test";
  plain.certificate_sha256 = kA;
  const std::string want = std::string("pelorvane-relay-policy-v1\n") +
                           R"({"node_id":"node-1","gateway_url":"https://relay.example.test","certificate_sha256":")" +
                           kA + R"("})";
  EXPECT_EQ(*plain.SigningBytes(), want);
  EXPECT_EQ(sign(want), "FUgYYp+Ho24uVBRdxPLznkgVDT4IHPq0Phcmwpk+tRT4X0LlWGe5qCHEPUxwYWymTG12Sjz7tWjPmYRuQzpzAQ==");
  // The signature fits the bytes, so a wrong signature is not what makes the next check fail.
  plain.signature = sign(want);
  // Without signed metadata a relay is never trusted.
  EXPECT_EQ(errorOf(plain.Verify(testKeys(), 0)), "relay identity is untrusted or expired");

  TransportPluginRelayPolicy r;
  ASSERT_TRUE(DecodeJson(signedRelay(), r, true));
  r.signature.clear();
  auto bytes = r.SigningBytes();
  ASSERT_TRUE(bytes);
  // The first line is 26 bytes long with its line feed; the rest is the JSON.
  json body = json::parse(bytes->substr(26));
  EXPECT_EQ(bytes->substr(0, 26), "pelorvane-relay-policy-v1\n");
  EXPECT_FALSE(body.contains("signature"));
  EXPECT_EQ(body["key_id"], "test-key");
  r.signature = sign(*bytes);
  const auto keys = testKeys();
  const int64_t now = kNotBefore + 60;
  EXPECT_EQ(errorOf(r.Verify(keys, now)), "");
  EXPECT_EQ(errorOf(r.Verify(keys, r.expires_at - 1)), "");
  EXPECT_EQ(errorOf(r.Verify(keys, r.expires_at)), "relay identity is untrusted or expired");
  // This time is well before expires_at but one second before the certificate becomes valid, so
  // Verify looks at the start of the certificate too.
  EXPECT_EQ(errorOf(r.Verify(keys, kNotBefore - 1)), "relay identity is untrusted or expired");
  auto c = r;
  // The host is still in the certificate; only the port differs from what was signed.
  c.derp_address = "10.1.2.3:3479";
  EXPECT_EQ(errorOf(c.Verify(keys, now)), "relay identity is untrusted or expired");
  c = r;
  c.derp_address = "localhost:1";  // its own error is not passed on
  EXPECT_EQ(errorOf(c.Verify(keys, now)), "relay identity is untrusted or expired");
}

TEST(TransportPluginCatalog, ForSchema) {
  auto d = DecodeTransportPluginCatalog(baseCatalog().dump());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->catalog.ForSchema(2), d->catalog);
  TransportPluginCatalog c = d->catalog;
  // Two more plugins with a single relay, which differ in their id and in whether the relay has a
  // key_id. That field alone makes ForSchema(1) treat the relay as signed.
  TransportPluginPolicy signedSingle;
  signedSingle.id = "tailcat";
  signedSingle.enabled = true;
  signedSingle.release.emplace();
  signedSingle.relay.emplace();
  signedSingle.relay->key_id = "test-key";
  c.plugins.push_back(signedSingle);
  TransportPluginPolicy unsignedSingle = signedSingle;
  unsignedSingle.id = "other";
  unsignedSingle.relay->key_id.clear();
  c.plugins.push_back(unsignedSingle);
  auto v = c.ForSchema(1);
  EXPECT_EQ(v.schema_version, 1);
  EXPECT_EQ(v.revision, c.revision);
  ASSERT_EQ(v.plugins.size(), 4u);
  // Plugin 0 uses the lists and plugin 2 a signed relay, which the schema 1 view does not carry.
  // Both keep their place in the catalog but are disabled and emptied, not removed.
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(v.plugins[i].enabled) << i;
    EXPECT_FALSE(v.plugins[i].release) << i;
    EXPECT_FALSE(v.plugins[i].relay) << i;
    EXPECT_TRUE(v.plugins[i].releases.empty() && v.plugins[i].relays.empty()) << i;
  }
  EXPECT_EQ(v.plugins[1], c.plugins[1]);  // a single release is kept
  EXPECT_EQ(v.plugins[3], unsignedSingle);
  // Schema 1 refuses the list forms, so the reduced catalog has to be free of them to pass
  // Validate.
  EXPECT_EQ(errorOf(d->catalog.ForSchema(1).Validate()), "");
}

TEST(TransportPluginCatalog, ReleaseRules) {
  // Validate is called on the release itself, so the specific messages for hosts, sources and
  // digests are visible. The URL may carry a port but a listed host may not, and the two are
  // compared with their case. 134217728 is 128 * 1024 * 1024. The word direct is reserved as a
  // plugin id, not as a key id.
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"port on the url host", [](json& r) { r["url"] = "https://dl.example.test:8443/p"; }, ""},
      {"port on a download host", [](json& r) { r["download_hosts"] = {"dl.example.test:443"}; },
       "invalid transport plugin download host"},
      {"download host with a path", [](json& r) { r["download_hosts"] = {"dl.example.test/x"}; },
       "invalid transport plugin download host"},
      {"download host in brackets", [](json& r) { r["download_hosts"] = {"[::1]"}; },
       "invalid transport plugin download host"},
      {"url host not listed", [](json& r) { r["url"] = "https://other.test/p"; },
       "transport plugin source is not allowed"},
      {"host differs in case", [](json& r) { r["url"] = "https://DL.example.test/p"; },
       "transport plugin source is not allowed"},
      {"short digest", [](json& r) { r["archive_sha256"] = "abcd"; }, "invalid transport plugin digest"},
      {"program digest not hex", [](json& r) { r["program_sha256"] = std::string(64, 'g'); },
       "invalid transport plugin digest"},
      {"url with query", [](json& r) { r["url"] = "https://dl.example.test/p?x=1"; }, "invalid transport plugin release"},
      {"url with user", [](json& r) { r["url"] = "https://u@dl.example.test/p"; }, "invalid transport plugin release"},
      {"http url", [](json& r) { r["url"] = "http://dl.example.test/p"; }, "invalid transport plugin release"},
      {"bad version", [](json& r) { r["version"] = "1.2"; }, "invalid transport plugin release"},
      {"version with suffix", [](json& r) { r["version"] = "2.0.1-beta.2"; }, ""},
      {"archive over 128 MiB", [](json& r) { r["archive_bytes"] = 134217729; }, "invalid transport plugin release"},
      {"archive of 128 MiB", [](json& r) { r["archive_bytes"] = 134217728; }, ""},
      {"nine download hosts", [](json& r) { r["download_hosts"] = std::vector<std::string>(9, "dl.example.test"); },
       "invalid transport plugin release"},
      {"reserved word as key id", [](json& r) { r["key_id"] = "direct"; }, ""},
      {"expires_at 0", [](json& r) { r["expires_at"] = 0; }, "invalid transport plugin release"},
  };
  for (const auto& tc : cases) {
    json r = release("mesh");
    tc.edit(r);
    TransportPluginRelease p;
    ASSERT_TRUE(DecodeJson(r, p, true)) << tc.name;
    EXPECT_EQ(errorOf(p.Validate()), tc.want) << tc.name;
  }
}

TEST(TransportPluginCatalog, DefaultTrustKeys) {
  // Only a build that names a publisher key trusts one (none by default).
  EXPECT_EQ(DefaultTransportPluginTrustKeys().empty(), TransportPluginPublisherKeySetting().empty());
  // The defaults must equal what the build setting parses to, whatever that setting holds.
  EXPECT_EQ(DefaultTransportPluginTrustKeys(), TransportPluginTrustKeysFromSetting(TransportPluginPublisherKeySetting()));
  std::string pub = Base64Encode(ByteView(*HexDecode(kPublicHex)));
  auto keys = DefaultTransportPluginTrustKeys("test-key", pub);
  EXPECT_EQ(keys, testKeys());
  keys["test-key"].clear();  // a new map per call
  EXPECT_EQ(DefaultTransportPluginTrustKeys("test-key", pub), testKeys());
  // A key id with a capital letter, a key of 31 bytes and broken base64 each give an empty map
  // instead of an error, and with an empty map Verify refuses every release.
  EXPECT_TRUE(DefaultTransportPluginTrustKeys("Test-key", pub).empty());
  EXPECT_TRUE(DefaultTransportPluginTrustKeys("test-key", Base64Encode(Bytes(31, 1))).empty());
  EXPECT_TRUE(DefaultTransportPluginTrustKeys("test-key", "not base64").empty());
  // The "<key id>:<base64 key>" form of the build setting.
  EXPECT_EQ(TransportPluginTrustKeysFromSetting("test-key:" + pub), testKeys());
  // A setting without the colon, without an id or without any text also ends in an empty map.
  EXPECT_TRUE(TransportPluginTrustKeysFromSetting("test-key").empty());
  EXPECT_TRUE(TransportPluginTrustKeysFromSetting(":" + pub).empty());
  EXPECT_TRUE(TransportPluginTrustKeysFromSetting("").empty());
}

}  // namespace
}  // namespace pelorvane::common
