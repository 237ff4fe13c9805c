// pelorvane-devserver: the product server double (HTTP and HTTPS) and the
// signalling hub (ws and wss on "/ws") on one loopback port, for running the
// client in env "dev". The test CA is written to --ca-file (default
// ./build/devserver-ca.pem) for the client to trust through
// PELORVANE_SIGNALING_CA_FILE. A --dsn is handed to the clients as it
// stands; the client uses TLS with a verified server unless the string says
// otherwise, so a local database's string names its TLS mode and root
// certificate ("sslmode=verify-full sslrootcert=<its CA>"), as the test
// database's strings do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "devserver_folder.h"
#include "support/account_api.h"
#include "support/product_server.h"
#include "support/signal_hub.h"
#include "devserver_offline.h"

namespace {

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int usage() {
  std::fprintf(stderr,
               "usage: pelorvane-devserver [--listen host:port (port 0: a free one)] [--ca-file path] [--dsn text] "
               "[--run-dir path] [--offline-uploads (the object store on 127.0.0.1:443)]\n");
  return 2;
}

}  // namespace

// Known to the account double only; a key of the client's accepted form.
constexpr const char* kDevAccountKey = "pv-devserver-key-0001";

int main(int argc, char** argv) {
  // SIGINT and SIGTERM stay blocked in every thread the servers start; the
  // main thread takes them with sigwait once it serves.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string listen = "127.0.0.1:50010";
  std::string caOut = "build/devserver-ca.pem";
  std::string dsn;
  std::string runDir = "build/run";  // the databases and the offline service's files are kept here
  bool uploads = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--offline-uploads") {
      uploads = true;
    } else if ((a == "--listen" || a == "--ca-file" || a == "--dsn" || a == "--run-dir") && i + 1 < argc) {
      (a == "--listen" ? listen : a == "--ca-file" ? caOut : a == "--dsn" ? dsn : runDir) = argv[++i];
    } else {
      return usage();
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.substr(colon + 1).c_str());
  if (port < 0 || port > 65535) return usage();  // 0: a free port
  // The doubles serve this machine only: their test CA and accounts are no
  // service for a network.
  if (!isLoopback(host)) {
    std::fprintf(stderr,
                 "pelorvane-devserver: --listen %s: the development server listens on a loopback address only "
                 "(127.0.0.1 or ::1)\n",
                 listen.c_str());
    return 2;
  }

  std::string why;
  auto server = pelorvane::testing::ProductServer::StartOn(host, static_cast<uint16_t>(port),
                                                           pelorvane::testing::ListenMode::Both, &why);
  if (!server) {
    std::fprintf(stderr, "pelorvane-devserver: %s\n", why.c_str());
    return 1;
  }
  // The string holds a password: it is never printed.
  if (!dsn.empty() && dsn.find("sslmode") == std::string::npos) {
    std::fprintf(stderr,
                 "pelorvane-devserver: the --dsn names no sslmode: clients will require verify-full against the "
                 "system trust store (name sslmode and sslrootcert for a local database)\n");
  }
  // It runs for as long as a developer works: nothing it serves or forwards
  // is kept, and a socket that falls far behind is closed.
  server->SetRecordRequests(false);
  pelorvane::testing::HubOptions opts;
  opts.dsn = dsn;
  opts.keepFrames = false;
  opts.maxQueuedBytes = std::max<size_t>(size_t{64} << 20, 4 * opts.maxMessageBytes);
  auto hub = pelorvane::testing::SignalHub::Attach(*server, opts);
  // The account console's double: a development key signs in.
  pelorvane::testing::AccountAPI account(*server);
  account.AddKey(kDevAccountKey, "dev-user", "Developer");
  account.ServeLoginPage(std::string("Development console. Sign in to the client with the API key ") + kDevAccountKey);
  auto folder = pelorvane::devserver::ServeFolder(*server, *hub, runDir);

  std::error_code ec;
  std::filesystem::path ca(caOut);
  if (ca.has_parent_path()) std::filesystem::create_directories(ca.parent_path(), ec);
  std::filesystem::copy_file(server->caFile(), ca, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) std::fprintf(stderr, "pelorvane-devserver: cannot write %s: %s\n", caOut.c_str(), ec.message().c_str());
  auto offline = pelorvane::devserver::ServeOffline(*server, *hub, opts, caOut, runDir, uploads);

  std::printf("pelorvane-devserver listening on %s (http, https, ws and wss on /ws); test CA: %s; "
              "development API key: %s\n",
              server->hostPort().c_str(), caOut.c_str(), kDevAccountKey);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  offline.reset();
  folder.reset();
  hub.reset();
  server.reset();
  return 0;
}
