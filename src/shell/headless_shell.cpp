#include "shell/headless_shell.h"

#include <openssl/rand.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/browser_dialogs.h"
#include "shell/dialog_script.h"

namespace pelorvane::shell {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using internal::Reply;

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxConnections = 128;
constexpr size_t kMaxStreamBacklog = 8 << 20;
// A connection must send a whole request (header and body) within this time
// of connecting or of its last answer, so that no local process holds the
// connection slots without a token.
constexpr auto kRequestTimeout = 5s;

std::string randomToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of key in "a=1&b=2" (no percent decoding: tokens are hex).
std::string_view queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

class EventStream;
class Session;

}  // namespace

struct HeadlessShell::Impl : internal::RuntimeHost, std::enable_shared_from_this<HeadlessShell::Impl> {
  Impl(const ShellOptions& o, Bindings& b, Hooks h)
      : opts(o),
        hooks(std::move(h)),
        bridge(b, *this),
        pool(32, 256),
        token(randomToken()),
        browserDialogs([this](std::string_view ev, std::string data) {
                         broadcast("event: " + std::string(ev) + "\ndata: " + data + "\n\n");
                       },
                       [this] { return pages.load(); }) {
    dialogs = opts.dialogs ? opts.dialogs : std::make_shared<DialogScript>();
  }

  // RuntimeHost (called on the io thread).
  void PageReady() override {
    if (hooks.pageReady) hooks.pageReady();
  }
  Status ClipboardSetText(const std::string& text) override {
    std::lock_guard lk(mu);
    clipboard = text;
    return Ok();
  }
  Status OpenURL(const std::string& url) override {
    if (opts.openUrl) opts.openUrl(url);
    else std::fprintf(stderr, "open in a browser: %s\n", url.c_str());
    return Ok();
  }
  void Minimise() override {}
  void Unminimise() override {}
  void ShowWindow() override {}
  void QuitShell() override {
    if (hooks.quit) hooks.quit();
  }

  void broadcast(std::string frame);
  std::string cookieName() const { return "pv_token_" + std::to_string(port); }

  ShellOptions opts;
  Hooks hooks;
  internal::Bridge bridge;
  internal::CallPool pool;
  std::shared_ptr<DialogScript> dialogs;
  const std::string token;
  // Dialogs without a scripted answer, put to the user in the page.
  internal::BrowserDialogs browserDialogs;
  std::atomic<size_t> pages{0};
  uint16_t port = 0;

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread io;
  // io thread only:
  std::set<std::shared_ptr<EventStream>> streams;
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
  bool stopping = false;

  mutable std::mutex mu;
  std::string clipboard;
  std::shared_ptr<Window> window;
  std::atomic<bool> started{false};
};

namespace {

using Impl = HeadlessShell::Impl;

// A page's event stream: queued frames written in order; a page that stops
// reading is dropped once its backlog passes the limit.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(beast::tcp_stream s, Impl& impl) : stream_(std::move(s)), impl_(impl) {}

  void Start() {
    stream_.expires_never();
    push(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nevent: ready\ndata: {}\n\n"));
    // A page that connects while dialogs wait shows them.
    for (uint64_t id : impl_.browserDialogs.Open()) {
      push(std::make_shared<const std::string>("event: dialog\ndata: {\"id\":" + std::to_string(id) + "}\n\n"));
    }
    // Reading only notices the page going away.
    watch();
  }

  void push(std::shared_ptr<const std::string> frame) {
    if (closed_) return;
    backlog_ += frame->size();
    if (backlog_ > kMaxStreamBacklog) return Close();
    queue_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    impl_.streams.erase(shared_from_this());
    impl_.pages = impl_.streams.size();
  }

 private:
  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto frame = queue_.front();
    net::async_write(stream_, net::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->backlog_ -= frame->size();
      self->queue_.pop_front();
      self->writeNext();
    });
  }

  void watch() {
    stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->watch();
    });
  }

  beast::tcp_stream stream_;
  Impl& impl_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t backlog_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  char sink_[512];
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Impl& impl) : stream_(std::move(s)), impl_(impl) {}

  void Start() { read(); }

  void Close() {
    idleSince_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Waiting for a whole request (io thread): since when, else nullopt.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const { return idleSince_; }
  // A request of it carried the token.
  bool Proven() const { return proven_; }

 private:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  void read() {
    parser_.emplace();
    parser_->body_limit(internal::kMaxRequestBytes);
    parser_->header_limit(kMaxHeaderBytes);
    idleSince_ = std::chrono::steady_clock::now();
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->idleSince_.reset();
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return send(json(413, internal::ErrorReply(413, "request too large (limit 1048576 bytes)").body), false);
    }
    if (ec == http::error::header_limit) return send(json(431, R"({"error":"request headers too large"})"), false);
    if (ec) return Close();
    handle(parser_->release());
  }

  Response json(int status, std::string body) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = std::move(body);
    return res;
  }

  void send(Response res, bool keepAlive) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (res.find("X-Frame-Options") == res.end()) res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(keepAlive && !impl_.stopping);
    res.prepare_payload();
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      if (ec || !sp->keep_alive()) return self->Close();
      self->read();
    });
  }

  void sendReply(const Reply& r, bool keepAlive) { send(json(r.status, r.body), keepAlive); }

  // Host must name this server (no other site's name resolved to 127.0.0.1).
  bool hostAllowed(std::string_view host) const {
    const std::string p = std::to_string(impl_.port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  void handle(Request req) {
    const bool keep = req.keep_alive();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = target.find('?') == std::string_view::npos ? std::string_view{}
                                                                         : target.substr(target.find('?') + 1);
    if (!hostAllowed(req[http::field::host])) return sendReply(internal::ErrorReply(403, "unexpected Host"), false);

    std::string_view queryToken = queryValue(query, "token");
    std::string_view given = queryToken;
    if (given.empty()) given = req["X-Pelorvane-Token"];
    if (given.empty()) given = cookieValue(req[http::field::cookie], impl_.cookieName());
    if (given.empty()) return sendReply(internal::ErrorReply(401, "missing token"), false);
    if (!internal::ConstantTimeEquals(given, impl_.token)) {
      return sendReply(internal::ErrorReply(401, "wrong token"), false);
    }
    proven_ = true;

    // The shell's own files (the bridge module, the chooser) are assets; the rest of /__pv/ is the bridge.
    const bool bridgePath = path.starts_with("/__pv/") && !FindAsset(path);
    if (bridgePath && req.method() == http::verb::post) {
      // A page of another origin never gets here with the cookie (SameSite), and never with an Origin header.
      std::string_view origin = req[http::field::origin];
      if (!origin.empty() && !(origin.starts_with("http://") && hostAllowed(origin.substr(7)))) {
        return sendReply(internal::ErrorReply(403, "cross-origin request refused"), false);
      }
      if (path == "/__pv/call") return call(req.body(), keep);
      if (path == "/__pv/runtime") return sendReply(impl_.bridge.Runtime(req.body()), keep);
      if (path == "/__pv/dialog") return dialog(req.body(), keep);
      return sendReply(internal::ErrorReply(404, "unknown bridge path"), keep);
    }
    if (path == "/__pv/events" && req.method() == http::verb::get) return openEvents();
    if (bridgePath) return sendReply(internal::ErrorReply(405, "method not allowed"), keep);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return sendReply(internal::ErrorReply(405, "method not allowed"), keep);
    }
    const Asset* asset = FindAsset(path);
    if (!asset) return sendReply(internal::ErrorReply(404, "not found"), keep);
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->contentType);
    // The chooser shows inside the shell's own page.
    if (path == "/__pv/chooser.html") res.set("X-Frame-Options", "SAMEORIGIN");
    if (!queryToken.empty()) {
      res.set(http::field::set_cookie, impl_.cookieName() + "=" + impl_.token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (req.method() == http::verb::head) {
      res.content_length(asset->data.size());
      res.keep_alive(keep);
      auto sp = std::make_shared<Response>(std::move(res));
      http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
        if (ec || !sp->keep_alive()) return self->Close();
        self->read();
      });
      return;
    }
    res.body().assign(asset->data);
    send(std::move(res), keep);
  }

  void call(const std::string& body, bool keep) {
    auto parsed = impl_.bridge.ParseCall(body);
    if (auto* r = std::get_if<Reply>(&parsed)) return sendReply(*r, keep);
    auto req = std::get<internal::CallRequest>(std::move(parsed));
    auto self = shared_from_this();
    auto ex = stream_.get_executor();
    bool queued = impl_.pool.Submit([self, ex, req = std::move(req), keep] {
      Reply r = self->impl_.bridge.Invoke(req);
      net::post(ex, [self, r = std::move(r), keep] { self->sendReply(r, keep); });
    });
    if (!queued) sendReply(internal::ErrorReply(503, "too many calls in flight"), false);
  }

  // A dialog request may list a folder: it runs off the io thread.
  void dialog(const std::string& body, bool keep) {
    auto self = shared_from_this();
    auto ex = stream_.get_executor();
    bool queued = impl_.pool.Submit([self, ex, body, keep] {
      Reply r = self->impl_.browserDialogs.Handle(body);
      net::post(ex, [self, r = std::move(r), keep] { self->sendReply(r, keep); });
    });
    if (!queued) sendReply(internal::ErrorReply(503, "too many calls in flight"), false);
  }

  void openEvents() {
    auto es = std::make_shared<EventStream>(std::move(stream_), impl_);
    impl_.streams.insert(es);
    impl_.pages = impl_.streams.size();
    es->Start();
  }

  beast::tcp_stream stream_;
  Impl& impl_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::chrono::steady_clock::time_point> idleSince_;
  bool proven_ = false;
};

// With every slot taken, the connection that has waited longest without a
// whole request gives way, one that never showed the token first; none when
// every connection is busy with a request or is a page's event stream.
bool evictIdle(Impl& impl) {
  std::shared_ptr<Session> victim;
  auto rank = [](const Session& s) { return std::pair{s.Proven(), *s.IdleSince()}; };
  for (const auto& weak : impl.sessions) {
    auto s = weak.lock();
    if (!s || !s->IdleSince()) continue;
    if (!victim || rank(*s) < rank(*victim)) victim = s;
  }
  if (!victim) return false;
  impl.sessions.erase(victim);
  victim->Close();
  return true;
}

void accept(const std::shared_ptr<Impl>& impl) {
  impl->acceptor.async_accept([weak = std::weak_ptr<Impl>(impl)](beast::error_code ec, tcp::socket sock) {
    auto impl = weak.lock();
    if (!impl || ec || impl->stopping) return;
    // Drop finished sessions from the table.
    for (auto it = impl->sessions.begin(); it != impl->sessions.end();) {
      it = it->expired() ? impl->sessions.erase(it) : std::next(it);
    }
    if (impl->sessions.size() + impl->streams.size() >= kMaxConnections && !evictIdle(*impl)) {
      beast::error_code ignored;
      sock.close(ignored);
    } else {
      auto s = std::make_shared<Session>(std::move(sock), *impl);
      impl->sessions.insert(s);
      s->Start();
    }
    accept(impl);
  });
}

class HeadlessWindow : public Window, public EventSink {
 public:
  explicit HeadlessWindow(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void Close() { closed_ = true; }

  EventSink& Events() override { return *this; }
  void Emit(std::string_view name, std::string_view dataJson) override {
    if (closed_) return;
    auto frame = internal::EventFrame(name, dataJson);
    if (!frame) {
      std::fprintf(stderr, "[shell] event dropped: %s\n", frame.error().Message().c_str());
      return;
    }
    if (auto impl = impl_.lock()) impl->broadcast("data: " + *frame + "\n\n");
  }
  Result<std::string> OpenFileDialog(const Context& ctx, const OpenDialogOptions& opts) override {
    auto impl = impl_.lock();
    if (closed_ || !impl || ctx.Done()) return std::string();
    if (auto scripted = impl->dialogs->Next(DialogKind::OpenFile, opts.title)) return std::move(*scripted);
    return impl->browserDialogs.OpenFile(ctx, opts);
  }
  Result<std::string> OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& opts) override {
    auto impl = impl_.lock();
    if (closed_ || !impl || ctx.Done()) return std::string();
    if (auto scripted = impl->dialogs->Next(DialogKind::OpenDirectory, opts.title)) return std::move(*scripted);
    return impl->browserDialogs.OpenDirectory(ctx, opts);
  }
  Result<std::string> MessageDialog(const Context& ctx, const MessageDialogOptions& opts) override {
    auto impl = impl_.lock();
    if (closed_ || !impl || ctx.Done()) return opts.cancelButton;
    if (auto scripted = impl->dialogs->Next(DialogKind::Message, opts.title, opts.message)) return std::move(*scripted);
    return impl->browserDialogs.Message(ctx, opts);
  }
  void Quit() override {
    if (closed_) return;
    if (auto impl = impl_.lock()) impl->QuitShell();
  }
  void Show() override {}
  void Unminimise() override {}
  void Minimise() override {}
  void PrintLog(std::string_view line) override {
    if (!closed_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

 private:
  std::weak_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace

void HeadlessShell::Impl::broadcast(std::string frame) {
  auto f = std::make_shared<const std::string>(std::move(frame));
  net::post(ioc, [weak = weak_from_this(), f] {
    auto self = weak.lock();
    if (!self) return;
    auto streamsCopy = self->streams;
    for (auto& s : streamsCopy) s->push(f);
  });
}

HeadlessShell::HeadlessShell(const ShellOptions& opts, Bindings& bindings, Hooks hooks)
    : impl_(std::make_shared<Impl>(opts, bindings, std::move(hooks))) {
  impl_->window = std::make_shared<HeadlessWindow>(impl_);
}

HeadlessShell::~HeadlessShell() { Stop(); }

Status HeadlessShell::Start() {
  if (impl_->token.empty()) return Fail("headless shell: no random source for the token");
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), impl_->opts.port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("headless shell: listen on 127.0.0.1:{}: {}", impl_->opts.port, ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  accept(impl_);
  impl_->started = true;
  impl_->io = std::thread([impl = impl_] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[shell] headless server: %s\n", e.what());
      }
    }
  });
  if (!impl_->opts.urlFile.empty()) {
    int fd = ::open(impl_->opts.urlFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Failf("headless shell: write {}", impl_->opts.urlFile);
    std::string line = Url() + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) return Failf("headless shell: write {}", impl_->opts.urlFile);
  }
  return Ok();
}

void HeadlessShell::Stop() {
  if (!impl_->started.exchange(false)) return;
  static_cast<HeadlessWindow*>(impl_->window.get())->Close();
  // Dialogs waiting in the page are cancelled, so that the calls that asked
  // for them answer; then every connection closes.
  impl_->browserDialogs.Close();
  impl_->pool.Stop();
  net::post(impl_->ioc, [impl = impl_] {
    impl->stopping = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    auto streams = impl->streams;
    for (auto& s : streams) s->Close();
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) s->Close();
    }
    impl->sessions.clear();
  });
  if (impl_->io.joinable()) impl_->io.join();
}

uint16_t HeadlessShell::Port() const { return impl_->port; }
const std::string& HeadlessShell::Token() const { return impl_->token; }
std::string HeadlessShell::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}
std::shared_ptr<Window> HeadlessShell::GetWindow() const { return impl_->window; }
std::string HeadlessShell::Clipboard() const {
  std::lock_guard lk(impl_->mu);
  return impl_->clipboard;
}

}  // namespace pelorvane::shell
