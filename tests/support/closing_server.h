// A listener on 127.0.0.1 that takes each connection (completing a TLS
// handshake first when asked), reads the first bytes the client sends, then
// closes it: the client's next writes meet a closed peer (EPIPE, ECONNRESET),
// which is where a write without MSG_NOSIGNAL raises SIGPIPE.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pelorvane::testing {

class ClosingServer {
 public:
  // nullptr (reason in *why) when it cannot listen.
  static std::unique_ptr<ClosingServer> Start(bool tls, std::string* why = nullptr);
  ~ClosingServer();
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  uint16_t port() const;
  // PEM file of the CA that issued the TLS certificate (for 127.0.0.1).
  const std::string& caFile() const;
  // Connections taken and closed so far.
  int Closed() const;

  struct Impl;

 private:
  ClosingServer() = default;
  std::unique_ptr<Impl> impl_;
};

// SIGPIPE at its default action (ending the process) while in scope, so that
// a test fails loudly if any write raises it.
class ScopedDefaultSigpipe {
 public:
  ScopedDefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, &old_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_);
  }
  ~ScopedDefaultSigpipe() {
    ::sigaction(SIGPIPE, &old_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  ScopedDefaultSigpipe(const ScopedDefaultSigpipe&) = delete;
  ScopedDefaultSigpipe& operator=(const ScopedDefaultSigpipe&) = delete;

 private:
  struct sigaction old_ {};
  sigset_t oldMask_{};
};

}  // namespace pelorvane::testing
