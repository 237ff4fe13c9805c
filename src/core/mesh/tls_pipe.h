// TLS 1.3 over memory: ciphertext goes in with Feed and comes out with
// TakeOutput, so one engine serves the relay connection (over a socket) and
// each stream (over relayed packets). Not thread-safe: its owner locks.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "core/mesh/node_key.h"
#include "core/mesh/relay_map.h"

namespace pelorvane::core::mesh {

struct TlsOptions {
  bool server = false;
  // Client of a relay: the relay node's "sha256-raw:" name, the one
  // certificate accepted (no CA, no host name); insecure accepts any.
  std::optional<std::string> relayCertName;
  bool insecure = false;
  // Server with a certificate (the relay side), as PEM.
  std::string certPem, keyPem;
  // Stream: the external pre-shared key, the only authentication.
  std::optional<KeyBytes> psk;
};

class TlsPipe {
 public:
  static Result<std::unique_ptr<TlsPipe>> New(const TlsOptions& options);
  ~TlsPipe();

  struct ReadResult {
    size_t n = 0;      // plaintext bytes read
    bool eof = false;  // the peer sent close_notify
  };

  // Ciphertext from the peer.
  void Feed(ByteView data);
  // Ciphertext fed and not yet consumed.
  size_t Buffered() const;
  // Moves the handshake on; true once it is complete.
  Result<bool> Handshake();
  // n == 0 and !eof: more ciphertext is needed.
  Result<ReadResult> Read(std::span<uint8_t> out);
  // Encrypts all of data (only after the handshake).
  Status Write(ByteView data);
  // Sends close_notify: no more writes, reads go on.
  Status ShutdownWrite();
  // Ciphertext waiting to be sent.
  size_t Pending() const;
  // Moves up to out.size() bytes of it into out.
  size_t TakeOutput(std::span<uint8_t> out);

 private:
  struct Impl;
  explicit TlsPipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::mesh
