#include "support/gateway_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace pelorvane::testing {

namespace {

constexpr const char* kSSDPGroup = "239.255.255.250";

bool bindTo(int fd, const std::string& ip, uint16_t port) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Waits for fd or the wake pipe; true when fd is readable.
bool waitReadable(int fd, int wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(p, 2, -1) <= 0) return false;
  return !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

void put16(uint8_t* b, uint16_t v) {
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
void put32(uint8_t* b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b + 2, uint16_t(v));
}

std::string deviceType(const std::string& kind) {
  return kind == "IGD1" ? "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                        : "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
}
std::string serviceType(const std::string& kind, int version) {
  return (kind == "IGD2-PPP" ? "urn:schemas-upnp-org:service:WANPPPConnection:"
                             : "urn:schemas-upnp-org:service:WANIPConnection:") +
         std::to_string(version);
}

std::string fault(int code) {
  return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + std::to_string(code) +
         "</errorCode><errorDescription>Refused</errorDescription></UPnPError></detail></s:Fault></s:Body>"
         "</s:Envelope>";
}

}  // namespace

std::unique_ptr<GatewayFake> GatewayFake::Start(const GatewayFakeOptions& o, std::string* why) {
  std::unique_ptr<GatewayFake> g(new GatewayFake());
  g->o_ = o;
  auto fail = [&](const std::string& w) -> std::unique_ptr<GatewayFake> {
    if (why) *why = w + ": " + std::strerror(errno);
    return nullptr;
  };
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe");
  g->wakeR_ = pipeFds[0];
  g->wakeW_ = pipeFds[1];
  if (o.natpmp) {
    g->natpmpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g->natpmpFd_ < 0 || !bindTo(g->natpmpFd_, o.address, 5351)) return fail("nat-pmp socket");
  }
  if (!o.upnp.empty()) {
    g->ssdpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g->ssdpFd_ < 0 || !bindTo(g->ssdpFd_, "0.0.0.0", 1900)) return fail("ssdp socket");
    ip_mreq m{};
    ::inet_pton(AF_INET, kSSDPGroup, &m.imr_multiaddr);
    ::inet_pton(AF_INET, o.address.c_str(), &m.imr_interface);
    if (::setsockopt(g->ssdpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return fail("ssdp group");
    g->httpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->httpFd_ < 0 || !bindTo(g->httpFd_, o.address, 0) || ::listen(g->httpFd_, 8) != 0) return fail("http socket");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(g->httpFd_, reinterpret_cast<sockaddr*>(&a), &len);
    g->httpPort_ = ntohs(a.sin_port);
  }
  if (g->natpmpFd_ >= 0) g->threads_.emplace_back([p = g.get()] { p->serveNatPmp(); });
  if (g->ssdpFd_ >= 0) g->threads_.emplace_back([p = g.get()] { p->serveSSDP(); });
  if (g->httpFd_ >= 0) g->threads_.emplace_back([p = g.get()] { p->serveHTTP(); });
  return g;
}

GatewayFake::~GatewayFake() {
  stop_ = true;
  if (wakeW_ >= 0) (void)!::write(wakeW_, "x", 1);
  for (auto& t : threads_) t.join();
  for (int fd : {natpmpFd_, ssdpFd_, httpFd_, wakeR_, wakeW_})
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> GatewayFake::AddPortMappingBodies() const {
  std::lock_guard lk(mu_);
  return bodies_;
}

std::vector<std::string> GatewayFake::Actions() const {
  std::lock_guard lk(mu_);
  return actions_;
}

void GatewayFake::serveNatPmp() {
  while (!stop_ && waitReadable(natpmpFd_, wakeR_)) {
    uint8_t req[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(natpmpFd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 2 || req[0] != 0) continue;
    natpmpRequests_++;
    uint8_t resp[16] = {};
    size_t size = 0;
    if (req[1] == 0 && n >= 2) {  // public address
      resp[1] = 128;
      put32(resp + 4, uint32_t(::time(nullptr)));
      resp[8] = 198, resp[9] = 51, resp[10] = 100, resp[11] = 254;
      size = 12;
    } else if ((req[1] == 1 || req[1] == 2) && n >= 12) {
      const uint16_t internal = uint16_t(req[4] << 8 | req[5]);
      resp[1] = uint8_t(128 + req[1]);
      put32(resp + 4, uint32_t(::time(nullptr)));
      put16(resp + 8, internal);
      put16(resp + 10, uint16_t(internal + o_.natpmpPortOffset));
      put32(resp + 12, o_.natpmpLifetime);
      size = 16;
    } else {
      continue;
    }
    ::sendto(natpmpFd_, resp, size, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void GatewayFake::serveSSDP() {
  const std::string st = deviceType(o_.upnp);
  while (!stop_ && waitReadable(ssdpFd_, wakeR_)) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(ssdpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string req(buf, size_t(n));
    if (!req.starts_with("M-SEARCH") || req.find("ST: " + st + "\r\n") == std::string::npos) continue;
    std::string resp = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: uuid:fake::" + st +
                       "\r\nEXT:\r\nSERVER: fake UPnP/1.1\r\nLOCATION: " +
                       (o_.locationURL.empty()
                            ? "http://" + o_.address + ":" + std::to_string(httpPort_) + "/rootDesc.xml"
                            : o_.locationURL) +
                       "\r\n\r\n";
    ::sendto(ssdpFd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string GatewayFake::description() const {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
         deviceType(o_.upnp) +
         "</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<deviceList><device><serviceList><service><serviceType>" +
         serviceType(o_.upnp, o_.serviceVersion) +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1</serviceId><controlURL>/ctl/conn</controlURL>"
         "</service></serviceList></device></deviceList></device></deviceList></device></root>";
}

void GatewayFake::serveHTTP() {
  while (!stop_ && waitReadable(httpFd_, wakeR_)) {
    int c = ::accept4(httpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    size_t want = std::string::npos;
    while (req.size() < (64 << 10)) {
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
      size_t head = req.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (want == std::string::npos) {
        size_t cl = 0;
        for (const char* name : {"Content-Length:", "content-length:"})
          if (size_t at = req.find(name); at != std::string::npos && at < head)
            cl = size_t(std::atol(req.c_str() + at + std::strlen(name)));
        want = head + 4 + cl;
      }
      if (req.size() >= want) break;
    }
    std::string status = "200 OK", body;
    if (req.starts_with("GET /rootDesc.xml")) {
      body = description();
    } else if (req.starts_with("POST /ctl/conn")) {
      const size_t hash = req.find('#'), quote = hash == std::string::npos ? hash : req.find('"', hash);
      const std::string action = quote == std::string::npos ? "" : req.substr(hash + 1, quote - hash - 1);
      {
        std::lock_guard lk(mu_);
        actions_.push_back(action);
        if (action == "AddPortMapping") bodies_.push_back(req.substr(std::min(req.size(), req.find("\r\n\r\n") + 4)));
      }
      const std::string type = serviceType(o_.upnp, o_.serviceVersion);
      if (action == "AddPortMapping" && o_.upnpErrorCode) {
        status = "500 Internal Server Error";
        body = fault(o_.upnpErrorCode);
      } else if (action == "AddAnyPortMapping" && (o_.serviceVersion < 2 || !o_.reservedPort)) {
        status = "500 Internal Server Error";
        body = fault(401);
      } else if (action == "AddAnyPortMapping") {
        body = "<s:Envelope><s:Body><u:AddAnyPortMappingResponse xmlns:u=\"" + type + "\"><NewReservedPort>" +
               std::to_string(o_.reservedPort) + "</NewReservedPort></u:AddAnyPortMappingResponse></s:Body></s:Envelope>";
      } else {
        body = "<s:Envelope><s:Body><u:" + action + "Response xmlns:u=\"" + type + "\"/></s:Body></s:Envelope>";
      }
    } else {
      status = "404 Not Found";
    }
    std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace pelorvane::testing
