// DTLS 1.2 over any datagram transport (the ICE agent, a test pipe), on
// OpenSSL with in-memory BIOs. Each connection carries its own self-signed
// ECDSA P-256 certificate; the peer is accepted only when its certificate's
// digest equals the fingerprint it announced in its session description.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::core::webrtc {

// A callback slot that may be replaced or cleared at any time, also from
// inside a running call: a call works on a copy taken under the slot's lock
// and runs with no lock held.
template <typename... Args>
class CallbackSlot {
 public:
  using Fn = std::function<void(Args...)>;
  void Set(Fn fn) {
    auto p = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    std::lock_guard lk(mu_);
    fn_ = std::move(p);
  }
  bool Empty() const {
    std::lock_guard lk(mu_);
    return fn_ == nullptr;
  }
  // False when no callback was set.
  template <typename... A>
  bool operator()(A&&... args) const {
    std::shared_ptr<const Fn> f;
    {
      std::lock_guard lk(mu_);
      f = fn_;
    }
    if (!f) return false;
    (*f)(std::forward<A>(args)...);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// One datagram hop: each SendDatagram is one datagram to the far end; each
// datagram from the far end goes to the receiver, on the transport's thread.
class DatagramTransport {
 public:
  using Receiver = std::function<void(std::span<const uint8_t>)>;
  virtual ~DatagramTransport() = default;
  virtual Status SendDatagram(std::span<const uint8_t> datagram) = 0;
  // Several datagrams in a row, as one call (the first error is returned;
  // the others are still sent).
  virtual Status SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) {
    Status result = Ok();
    for (auto d : datagrams) {
      auto st = SendDatagram(d);
      if (!st && result) result = st;
    }
    return result;
  }
  // Replaces (or clears, with an empty function) the receiver.
  virtual void SetDatagramReceiver(Receiver receiver) = 0;
};

extern const Error ErrDtlsFingerprint;  // "dtls: remote certificate does not match the fingerprint"
extern const Error ErrDtlsNotConnected;  // "dtls: not connected"
extern const Error ErrDtlsHandshakeTimeout;  // "dtls: handshake timed out"

// A key pair with its self-signed certificate.
class DtlsCertificate {
 public:
  // A fresh ECDSA P-256 key and certificate valid for 30 days.
  static Result<std::shared_ptr<DtlsCertificate>> Generate();
  ~DtlsCertificate();
  // "sha-256".
  static constexpr std::string_view kFingerprintAlgorithm = "sha-256";
  // Upper-case hex bytes separated by colons, as written after "a=fingerprint:sha-256 ".
  const std::string& Fingerprint() const { return fingerprint_; }

  struct Keys;
  const Keys& keys() const { return *keys_; }

 private:
  DtlsCertificate() = default;
  std::unique_ptr<Keys> keys_;
  std::string fingerprint_;
};

// A certificate digest in its SDP form: algorithm "sha-256" (also "sha-1",
// "sha-384", "sha-512") and colon-separated hex, either case.
struct DtlsFingerprint {
  std::string algorithm;
  std::string value;
};
// Canonical form of a fingerprint value (upper case); fails on anything that
// is not colon-separated hex bytes of the algorithm's digest length.
Result<std::string> NormalizeFingerprint(const DtlsFingerprint& fp);

enum class DtlsRole { Client, Server };
enum class DtlsState { New, Connecting, Connected, Failed, Closed };
// "new", "connecting", "connected", "failed", "closed".
std::string_view DtlsStateName(DtlsState s);

struct DtlsConfig {
  DtlsRole role = DtlsRole::Client;
  std::shared_ptr<DtlsCertificate> certificate;
  DtlsFingerprint remoteFingerprint;
  std::shared_ptr<Clock> clock;  // absent: Clock::Real()
  // Largest datagram the handshake writes.
  size_t mtu = 1200;
  Duration handshakeTimeout = std::chrono::seconds(30);
  // SRTP protection profiles offered (client) or accepted (server) in the
  // use_srtp extension, colon-separated, most preferred first; empty: none.
  // Standard peers expect the extension on every session, data-only ones
  // too; no SRTP keys are derived from it.
  std::string srtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
};

// A DTLS endpoint on top of `lower`. It is itself a datagram transport for
// the layer above: SendDatagram writes one application record, the receiver
// gets each decrypted record. Datagrams that arrive before Start are held
// (a few) and replayed.
class DtlsTransport : public DatagramTransport {
 public:
  static Result<std::shared_ptr<DtlsTransport>> Create(std::shared_ptr<DatagramTransport> lower, DtlsConfig config);
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (the client sends its first flight).
  Status Start();
  // Sends close_notify once connected, detaches from the lower transport;
  // the state becomes closed. Idempotent.
  void Stop();

  DtlsState State() const;
  DtlsRole Role() const;
  // Why the transport failed (empty otherwise).
  Error LastError() const;
  // The SRTP protection profile the handshake settled on ("" without one).
  std::string SrtpProfile() const;

  // State changes and received records reach their handlers one at a time
  // and in the order they happened, on the thread that caused them (the
  // lower transport's, or the caller of Start/Stop; for a timer's, a short
  // task of its own, never the clock's thread) or on one still delivering
  // an earlier event; never under a lock of this transport. Records that
  // arrive while no receiver is set are held (a few) and replayed once one is.
  void OnStateChange(std::function<void(DtlsState)> handler);

  Status SendDatagram(std::span<const uint8_t> datagram) override;
  Status SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) override;
  void SetDatagramReceiver(Receiver receiver) override;

  struct Impl;

 private:
  explicit DtlsTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
