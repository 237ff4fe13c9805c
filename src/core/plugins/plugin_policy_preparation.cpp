/*
 * Resolves one catalog policy along two paths that share their helpers: prepareWithInstaller ends
 * with an installed package, prepareMetadata only copies the release's fields. Both pass the relay
 * policies through prepareRelay before the release is verified, so a bad relay stops the work
 * before any download. The server-relay rule looks at the resolved runtime and therefore comes
 * after the release is chosen. A release's descriptor is registered with the manager after its
 * verification and, on the full path, before Install. The object itself keeps only its options;
 * what the calls leave behind are certificate files and registered descriptors.
 */
#include "core/plugins/plugin_policy_preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

const Error ErrPrivateRelayPolicyUntrusted("private relay policy is untrusted or expired");
const Error ErrPrivateRelayCertificateStore("private relay certificate cannot be persisted");
const Error ErrPrivateRelayCertificateChanged("private relay cached certificate was changed");
const Error ErrExternalPluginsUnavailable("external transport components are unavailable on this platform");
const Error ErrPluginPlatformUnavailable("transport plugin package platform is unavailable");
const Error ErrServerRelayRequired("server-authenticated relay policy is required");
const Error ErrPluginPackageTrustUnavailable("transport plugin package trust is unavailable");
const Error ErrPluginMetadataUntrusted("transport plugin package metadata is untrusted");
const Error ErrPluginPackageNotConfigured("transport plugin package is not configured");

namespace {

namespace fs = std::filesystem;
using common::TransportPluginPolicy;
using common::TransportPluginRelayPolicy;
using common::TransportPluginRelease;

// Changes ASCII letters only, whatever the locale, so "AB3F" and "ab3f" give the same file name
// and compare as equal.
std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The relay policies of a policy in catalog order.
std::vector<const TransportPluginRelayPolicy*> relayPolicies(const TransportPluginPolicy& policy) {
  // The pointers lead into the policy, which must outlive the returned list.
  std::vector<const TransportPluginRelayPolicy*> out;
  // The single relay wins: when it is set, the relays list is not looked at.
  if (policy.relay) {
    out.push_back(&*policy.relay);
  } else {
    for (const auto& r : policy.relays) out.push_back(&r);
  }
  return out;
}

TransportPluginDescriptor descriptorOf(const TransportPluginRelease& r) {
  return TransportPluginDescriptor{r.id, r.runtime, r.control_api, r.wire_protocol};
}

// Writes the certificate text through a fresh temporary file moved to path;
// the temporary file never outlives the call. A file another preparation
// stored at path meanwhile is kept (the caller checks it) and not rewritten.
Status persistCertificate(const fs::path& folder, const fs::path& path, std::string_view pem) {
  // Eight random bytes make 16 hex digits, so preparations running at the same time write to
  // different temporary names.
  auto suffix = RandomBytes(8);
  if (!suffix) return Fail(ErrPrivateRelayCertificateStore);
  const fs::path temp = folder / (".relay-certificate-" + HexEncode(ByteView(*suffix)));
  // O_EXCL refuses a name that already exists, a link included, so the text can only go into a
  // file created here, readable by its owner alone.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(ErrPrivateRelayCertificateStore);
  // Runs on every return. After a successful move the name is already gone, which is why the
  // result is ignored.
  OnExit removeTemp{[&] { (void)RemoveFile(temp); }};
  std::string_view rest = pem;
  // One write may take only part of the text, so the rest is offered again. A result of zero
  // counts as a failure, since retrying it could loop forever.
  while (!rest.empty()) {
    ssize_t w = ::write(fd.get(), rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(ErrPrivateRelayCertificateStore);
    rest.remove_prefix(size_t(w));
  }
  // The data is forced to disk before the move, so the final name does not appear ahead of its
  // contents. Close is checked too because it can report a late write error.
  if (::fsync(fd.get()) != 0 || !fd.Close()) return Fail(ErrPrivateRelayCertificateStore);
  // A failed move still succeeds if anything, even a dangling link, is present at path.
  // prepareRelay then checks that path and its digest, so presence alone is not enough to be
  // accepted.
  if (!MoveNoReplace(temp, path)) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrPrivateRelayCertificateStore);
    return Ok();
  }
  (void)SyncDir(folder);
  // The folder's sync is best effort: if a crash loses the new name, the next preparation finds no
  // file and writes it again.
  return Ok();
}

}  // namespace

TransportPluginPolicyPreparation::TransportPluginPolicyPreparation(TransportPluginPreparationOptions options)
    : opts_(std::move(options)) {
  // Filled in once here, so prepareRelay can dereference it without a null check.
  if (!opts_.fileTrust) opts_.fileTrust = platform::DefaultFileTrust();
}

// A state path of /data/plugins/state.json gives /data/plugins/certificates.
fs::path TransportPluginPolicyPreparation::CertificateFolder() const {
  return cleanPluginPath(fs::path(opts_.statePath)).parent_path() / kRelayCertificateFolder;
}

// A match in releases comes first; otherwise the single release is returned without comparing its
// platform here. The pointer leads into the policy.
const TransportPluginRelease* TransportPluginPolicyPreparation::selectRelease(const TransportPluginPolicy& p) const {
  for (const auto& r : p.releases)
    if (r.os == opts_.os && r.arch == opts_.arch) return &r;
  return p.release ? &*p.release : nullptr;
}

// The pointer leads into opts_.base, which is not changed after construction, so it stays valid as
// long as this object.
const TransportPluginConfig* TransportPluginPolicyPreparation::baseConfig(std::string_view id) const {
  auto it = opts_.base.find(id);
  return it == opts_.base.end() ? nullptr : &it->second;
}

Status TransportPluginPolicyPreparation::checkServerRelay(const TransportPluginConfig& cfg, size_t relays) const {
  const std::string_view runtime = effectiveTransportPluginRuntime(cfg);
  // Only these two runtimes need a relay from the server; with zero relays the stream runtime
  // still passes.
  if (opts_.requireServerRelay && (runtime == kEtcatRuntime || runtime == kTailcatRuntime) && relays == 0)
    return Fail(ErrServerRelayRequired);
  return Ok();
}

Result<TransportPluginRelayConfig> TransportPluginPolicyPreparation::prepareRelay(
    const TransportPluginRelayPolicy& relay) const {
  // Without an installer there are neither keys nor a clock; the 0 is then never used, as the next
  // check fails first. The policy is verified before the disk is touched.
  const int64_t now = opts_.installer ? opts_.installer->NowUnix() : 0;
  if (!opts_.installer || !relay.Verify(opts_.installer->Keys(), now)) return Fail(ErrPrivateRelayPolicyUntrusted);
  platform::FileTrust& trust = *opts_.fileTrust;
  const fs::path folder = CertificateFolder();
  if (auto ok = ensurePluginDirectory(trust, folder); !ok) return Fail(ok.error());

  const fs::path file = folder / (lowerHex(relay.certificate_sha256) + ".pem");
  auto st = trust.LinkStatus(file);
  if (!st) return Fail(st.error());
  // An existing file is left as it is, so a changed one ends in an error below and is not quietly
  // replaced.
  if (!st->exists) {
    if (auto ok = persistCertificate(folder, file, relay.certificate_pem); !ok) return Fail(ok.error());
  }
  if (auto ok = validatePluginPath(trust, file); !ok) return Fail(ok.error());
  // The certificate is read from the stored file and not from the policy text, because the file is
  // what the session is given later. This covers fresh and cached files alike.
  auto cert = privateRelayCertificate(file.string(), now);
  if (!cert) return Fail(cert.error());
  if (cert->SHA256Hex() != lowerHex(relay.certificate_sha256)) return Fail(ErrPrivateRelayCertificateChanged);

  TransportPluginRelayConfig out;
  out.NodeID = relay.node_id;
  out.GatewayURL = relay.gateway_url;
  out.CertificateFile = file.string();
  out.DERPAddress = relay.derp_address;
  out.TrustExpiresAt = relay.expires_at;
  // Kept in the policy's own letter case, while the file name uses the lower-case form.
  out.CertificateSHA256 = relay.certificate_sha256;
  return out;
}

Result<TransportPluginConfig> TransportPluginPolicyPreparation::prepareWithInstaller(
    const Context& ctx, const TransportPluginInstaller* installer, const TransportPluginPolicy& policy) const {
  TransportPluginManager& manager = *opts_.manager;
  // The built-in needs no package, so the metadata path already gives its whole configuration.
  if (policy.id == common::kPluginTailcat && manager.UsesBuiltinTailcat()) {
    auto meta = prepareMetadata(ctx, policy);
    if (meta.error) return Fail(meta.error);
    return meta.config;
  }
  if (manager.UsesBuiltinOnly()) return Fail(ErrExternalPluginsUnavailable);

  const TransportPluginConfig* base = baseConfig(policy.id);
  const TransportPluginRelease* release = selectRelease(policy);
  // A release list without a match is an error even when a base configuration exists; the base
  // does not stand in for it.
  if (!policy.releases.empty() && !release) return Fail(ErrPluginPlatformUnavailable);

  std::vector<TransportPluginRelayConfig> relays;
  for (const auto* r : relayPolicies(policy)) {
    auto node = prepareRelay(*r);
    if (!node) return Fail(node.error());
    relays.push_back(std::move(*node));
  }

  TransportPluginConfig resolved;
  if (base) {
    resolved = *base;
  } else {
    resolved.ID = policy.id;
  }
  // The release decides the runtime that the relay rule sees: an etcat base with a stream release
  // is judged as stream.
  if (release) {
    resolved.Builtin = false;
    resolved.Runtime = release->runtime;
  }
  if (auto ok = checkServerRelay(resolved, relays.size()); !ok) return Fail(ok.error());

  if (release) {
    if (!installer) return Fail(ErrPluginPackageTrustUnavailable);
    // Verification comes first, so an unverified release neither registers a descriptor nor starts
    // a download.
    if (auto ok = installer->Verify(*release); !ok) return Fail(ok.error());
    if (auto ok = manager.RegisterDescriptor(descriptorOf(*release)); !ok) return Fail(ok.error());
    auto cfg = installer->Install(ctx, *release);
    if (!cfg) return Fail(cfg.error());
    cfg->Relays = std::move(relays);
    return cfg;
  }
  if (!base) return Fail(ErrPluginPackageNotConfigured);
  // The base may be disabled or name a relay of its own; both are overridden, so the nodes come
  // from the policy alone.
  TransportPluginConfig cfg = *base;
  cfg.Enabled = true;
  cfg.Relay.reset();
  cfg.Relays = std::move(relays);
  return cfg;
}

// Failures of the relay steps return an empty configuration, those of the release steps the partly
// filled one.
PreparedTransportPlugin TransportPluginPolicyPreparation::prepareMetadata(const Context& ctx,
                                                                        const TransportPluginPolicy& policy) const {
  TransportPluginManager& manager = *opts_.manager;
  const TransportPluginConfig* base = baseConfig(policy.id);
  TransportPluginConfig cfg = base ? *base : TransportPluginConfig{};
  cfg.ID = policy.id;
  cfg.Enabled = true;
  cfg.Relay.reset();
  cfg.Relays.clear();

  const TransportPluginRelease* release = selectRelease(policy);
  for (const auto* r : relayPolicies(policy)) {
    // The context is checked before each node, since every node may write and read a file.
    if (ctx.Done()) return {{}, ctx.Err()};
    auto node = prepareRelay(*r);
    if (!node) return {{}, node.error()};
    cfg.Relays.push_back(std::move(*node));
  }
  cfg.Executable.clear();
  cfg.Builtin = false;

  if (policy.id == common::kPluginTailcat && manager.UsesBuiltinTailcat()) {
    // The built-in needs at least one relay whatever requireServerRelay says.
    if (cfg.Relays.empty()) return {{}, ErrServerRelayRequired};
    cfg.Builtin = true;
    cfg.Runtime = std::string(kBuiltinTransportRuntime);
    cfg.Version = "0.7.0";
    cfg.SHA256.clear();
    cfg.TrustExpiresAt = 0;
    return {std::move(cfg), {}};
  }
  // Here the release is ignored: no verification, no descriptor, and digest and expiry are cleared
  // so that none of the base remain.
  if (manager.UsesBuiltinOnly()) {
    cfg.SHA256.clear();
    cfg.TrustExpiresAt = 0;
    return {std::move(cfg), {}};
  }
  if (!policy.releases.empty() && !release) return {std::move(cfg), ErrPluginPlatformUnavailable};
  if (release) {
    if (!opts_.installer || !opts_.installer->Verify(*release)) return {std::move(cfg), ErrPluginMetadataUntrusted};
    if (auto ok = manager.RegisterDescriptor(descriptorOf(*release)); !ok) return {std::move(cfg), ok.error()};
    cfg.Runtime = release->runtime;
    cfg.Version = release->version;
    cfg.SHA256 = release->program_sha256;
    cfg.TrustExpiresAt = release->expires_at;
  } else if (!base) {
    return {std::move(cfg), ErrPluginPackageNotConfigured};
  }
  // The runtime is final only now, taken from the release or else from the base.
  if (auto ok = checkServerRelay(cfg, cfg.Relays.size()); !ok) return {{}, ok.error()};
  return {std::move(cfg), {}};
}

}  // namespace pelorvane::core
