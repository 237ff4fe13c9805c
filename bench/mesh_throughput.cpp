// Mesh stream throughput: one stream from a Client node to a Server node
// through the mesh relay double on loopback (TLS to the relay on both
// sides, TLS 1.3 end to end), beside one plain loopback TLS 1.3 connection
// in the same run. Prints MB/s and the ratio (goal: at least 0.5). One run,
// not Google Benchmark.
//
//   pv_mesh_bench [MiB]    (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "bench_measure.h"
#include "core/mesh/mesh.h"
#include "support/mesh_relay.h"
#include "support/test_certs.h"

using namespace pelorvane;
using namespace pelorvane::core::mesh;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kWrite = 256 * 1024;

using bench::since;

// Seconds for total bytes over one loopback TLS 1.3 connection; < 0 on failure.
double plainTls(uint64_t total) {
  auto certs = testing::MakeTestCertificates();
  if (!certs) return -1;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  BIO* cb = BIO_new_mem_buf(certs->serverCert.data(), int(certs->serverCert.size()));
  BIO* kb = BIO_new_mem_buf(certs->serverKey.data(), int(certs->serverKey.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);

  auto sender = std::async(std::launch::async, [&] {
    int fd = ::accept(ls, nullptr, nullptr);
    SSL* s = SSL_new(sctx);
    SSL_set_fd(s, fd);
    bool ok = SSL_accept(s) == 1;
    std::vector<uint8_t> buf(kWrite, 0x33);
    for (uint64_t off = 0; ok && off < total; off += kWrite) ok = SSL_write(s, buf.data(), int(kWrite)) == int(kWrite);
    SSL_shutdown(s);
    SSL_free(s);
    ::close(fd);
    return ok;
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  SSL* c = SSL_new(cctx);
  SSL_set_fd(c, fd);
  if (SSL_connect(c) != 1) return -1;
  auto t0 = Steady::now();
  std::vector<uint8_t> buf(kWrite);
  uint64_t got = 0;
  for (;;) {
    int n = SSL_read(c, buf.data(), int(buf.size()));
    if (n <= 0) break;
    got += uint64_t(n);
  }
  double secs = since(t0);
  SSL_free(c);
  ::close(fd);
  ::close(ls);
  bool ok = sender.get();
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return ok && got == total ? secs : -1;
}

// Seconds for total bytes through two mesh nodes and the relay double.
double meshStream(uint64_t total) {
  auto relay = testing::MeshRelay::Start();
  if (!relay) return -1;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto server = Server::New({*NodePrivate::Generate(), *PreSharedKey::Generate(), relay->Region(), DiscardLog()});
  if (!server) return -1;
  auto listener = (*server)->Listen(ctx, ":0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return -1;
  }
  auto client = Client::New({*ParseNodeAddress((*server)->Address()), *NodePrivate::Generate(), DiscardLog()});
  if (!client) return -1;
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  auto out = (*client)->Dial(ctx, (*listener)->Port());
  auto in = accepted.get();
  cancel();
  if (!out || !in) {
    std::fprintf(stderr, "dial: %s\n", out ? in.error().Message().c_str() : out.error().Message().c_str());
    return -1;
  }
  auto sender = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(kWrite, 0x33);
    for (uint64_t off = 0; off < total; off += kWrite)
      if (!(*out)->Write(buf)) return false;
    return bool((*out)->CloseWrite());
  });
  auto t0 = Steady::now();
  std::vector<uint8_t> buf(kWrite);
  uint64_t got = 0;
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  double secs = since(t0);
  bool ok = sender.get();
  return ok && got == total ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (mib <= 0) mib = 1024;
  uint64_t total = uint64_t(mib) << 20;
  double mb = double(total) / 1e6;
  std::printf("%lld MiB\n", mib);
  double tls = plainTls(total);
  if (tls < 0) {
    std::fprintf(stderr, "plain TLS run failed\n");
    return 1;
  }
  std::printf("one loopback TLS 1.3 connection : %8.1f MB/s (%.2f s)\n", mb / tls, tls);
  double mesh = meshStream(total);
  if (mesh < 0) {
    std::fprintf(stderr, "mesh run failed\n");
    return 1;
  }
  double ratio = tls / mesh;
  std::printf("mesh stream through the relay   : %8.1f MB/s (%.2f s), ratio %.3f (goal >= 0.5)\n", mb / mesh, mesh,
              ratio);
  return ratio >= 0.5 ? 0 : 2;
}
