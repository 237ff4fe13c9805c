// The download source of the service payload: one GET whose body is read by
// the cache pipeline as a stream. The request runs on a thread of the stream
// that hands each received piece over and waits until it was taken; closing
// the stream ends the request and joins the thread.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http_client.h"
#include "core/relayservice/service_payload.h"

namespace pelorvane::core::relayservice {

namespace {

// A missing or malformed length counts as a mismatch, so a response that doesn't announce its size
// is refused.
bool declaredLength(const http::Response& r, int64_t want) {
  auto v = r.HeaderValue("Content-Length");
  if (!v) return false;
  auto n = parseServicePayloadContentLength(*v);
  return n && *n == want;
}

// A Content-Encoding header is refused whatever its value, because the length of an encoded body
// says nothing about the size of the payload itself.
bool acceptable(const http::Response& r, int64_t bytes) {
  return r.status == 200 && declaredLength(r, bytes) && !r.HeaderValue("Content-Encoding").has_value();
}

// Passes the body from the worker thread to the reader through a single slot, pending_, guarded
// with the flags by mu_; one condition variable wakes both sides. The request's callbacks capture
// this, so the worker must be joined before the object goes, which the destructor does through
// Close().
class httpPayloadStream final : public servicePayloadStream {
 public:
  httpPayloadStream(const Context& parent, http::ClientOptions opts, http::Request req, int64_t bytes)
      : client_(std::move(opts)), req_(std::move(req)), bytes_(bytes) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~httpPayloadStream() override { Close(); }

  // Starts the request and waits for its headers (or its end).
  Status Open() {
    req_.onHeaders = [this](const http::Response& r) {
      std::lock_guard lk(mu_);
      headers_ = true;
      accepted_ = acceptable(r, bytes_);
      cv_.notify_all();
      return accepted_;
    };
    req_.bodySink = [this](std::string_view piece) -> Status {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !pending_ || closed_; });
      if (closed_) return Fail("download stream closed");
      // pending_ is a view of the client's bytes, not a copy. The wait below keeps this callback
      // from returning, and so the bytes in place, until Read() has emptied the slot.
      pending_ = piece;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !pending_ || closed_; });
      if (closed_) return Fail("download stream closed");
      return Ok();
    };
    worker_ = std::thread([this] {
      auto res = client_.Do(ctx_, req_);
      std::lock_guard lk(mu_);
      if (!res) result_ = res.error();
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    // A request that fails before its headers arrive sets done_ alone, so waiting for headers_
    // only would hang.
    cv_.wait(lk, [&] { return headers_ || done_; });
    if (!headers_) {
      // The cause is copied and the lock dropped first: Close() takes mu_ itself and joins a
      // worker that also needs mu_ to finish.
      Error cause = result_;
      lk.unlock();
      Close();
      return Fail(Error("service download unavailable", cause));
    }
    if (!accepted_) {
      lk.unlock();
      Close();
      return Fail("service download response invalid");
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> out) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_.has_value() || done_ || closed_; });
    if (pending_) {
      // A piece may outlast one call: 10 bytes read into a 4-byte buffer come out as 4, 4 and 2,
      // and the third call frees the slot and wakes the worker.
      const size_t n = std::min(out.size(), pending_->size());
      std::copy_n(pending_->data(), n, out.data());
      pending_->remove_prefix(n);
      if (pending_->empty()) {
        pending_.reset();
        cv_.notify_all();
      }
      return n;
    }
    if (closed_) return Fail("download stream closed");
    // A request error is reported only once the slot is empty. With no error, the zero below marks
    // the end of the body.
    if (result_) return Fail(result_);
    return size_t(0);
  }

  void Close() override {
    {
      // The flag wakes a worker waiting on the slot, and the cancel ends one waiting on the
      // network. The lock must be released before the join. A second call finds nothing left to
      // join.
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

 private:
  http::Client client_;
  http::Request req_;
  int64_t bytes_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool headers_ = false, accepted_ = false, done_ = false, closed_ = false;
  std::optional<std::string_view> pending_;
  Error result_;
};

}  // namespace

std::optional<int64_t> parseServicePayloadContentLength(std::string_view text) {
  // At most 18 digits: far above any payload, and no overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "120" builds up as 1, 12, 120. Signs, spaces and lists such as "5, 5" have already failed
    // the digit test.
    n = n * 10 + (c - '0');
  }
  return n;
}

Result<std::string> prepareDownloadedServicePayload(const Context& ctx, const std::string& root,
                                                    const servicePayloadHTTPClient* given,
                                                    const std::vector<servicePayloadProgress>& progress,
                                                    const servicePayloadMetadata& meta) {
  servicePayloadHTTPClient own;
  const servicePayloadHTTPClient& c = given ? *given : own;
  // The lambda captures c, own and meta by reference, so it must not be kept beyond this call.
  servicePayloadFetch fetch = [&](const Context& fctx) -> Result<std::unique_ptr<servicePayloadStream>> {
    if (!meta.URL.starts_with("https://") || meta.URL.find_first_of(" \t\r\n") != std::string::npos) {
      return Fail("service download request unavailable");
    }
    http::ClientOptions opts;
    opts.timeout = c.timeout;
    opts.extraCAFile = c.extraCAFile;
    // One above the declared size, 1001 for a payload of 1000 bytes, so that a body of the right
    // length stays below the limit.
    opts.maxBodyBytes = size_t(meta.Bytes) + 1;
    http::Request req;
    req.url = meta.URL;
    req.headers = {{"Accept-Encoding", "identity"}};
    // A redirect is therefore seen as its own 3xx status, which acceptable() refuses.
    req.followRedirects = false;
    req.noProxy = true;
    req.maxBodyBytes = size_t(meta.Bytes) + 1;
    req.connectTo = c.connectTo;
    auto stream = std::make_unique<httpPayloadStream>(fctx, std::move(opts), std::move(req), meta.Bytes);
    if (auto ok = stream->Open(); !ok) return Fail(ok.error());
    return std::unique_ptr<servicePayloadStream>(std::move(stream));
  };
  return prepareServicePayloadFile(ctx, root, fetch, progress, meta);
}

}  // namespace pelorvane::core::relayservice
