#include "shell/bridge_protocol.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pelorvane::shell::internal {
namespace {

using nlohmann::json;

std::string dumpSafe(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses a bounded body into an object; a reply when that fails.
std::variant<json, Reply> parseObject(std::string_view body) {
  if (body.size() > kMaxRequestBytes) {
    return ErrorReply(413, fmt::format("request too large (limit {} bytes)", kMaxRequestBytes));
  }
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return ErrorReply(400, "request is not valid JSON");
  if (!j.is_object()) return ErrorReply(400, "request must be a JSON object");
  return j;
}

// The "args" member: absent means none; otherwise it must be an array.
std::variant<json, Reply> argsOf(const json& j) {
  auto it = j.find("args");
  if (it == j.end() || it->is_null()) return json::array();
  if (!it->is_array()) return ErrorReply(400, "args must be a JSON array");
  return *it;
}

std::variant<std::string, Reply> nameOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return ErrorReply(400, fmt::format("{} must be a text", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty() || s.size() > kMaxNameBytes) return ErrorReply(400, fmt::format("{} has a bad length", key));
  return s;
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

Reply ErrorReply(int status, std::string_view message) {
  return Reply{status, dumpSafe(json{{"error", std::string(message)}})};
}

Reply ResultReply(std::string_view resultJson) {
  std::string body;
  body.reserve(resultJson.size() + 12);
  body.append("{\"result\":").append(resultJson).append("}");
  return Reply{200, std::move(body)};
}

Bridge::Bridge(Bindings& bindings, RuntimeHost& host) : bindings_(bindings), host_(host) {
  json names = json::array();
  for (auto& n : bindings_.OperationNames()) {
    if (names_.insert(n).second) names.push_back(n);
  }
  namesJson_ = dumpSafe(names);
}

std::variant<CallRequest, Reply> Bridge::ParseCall(std::string_view body) const {
  auto obj = parseObject(body);
  if (auto* r = std::get_if<Reply>(&obj)) return *r;
  const json& j = std::get<json>(obj);
  auto name = nameOf(j, "name");
  if (auto* r = std::get_if<Reply>(&name)) return *r;
  auto args = argsOf(j);
  if (auto* r = std::get_if<Reply>(&args)) return *r;
  auto& n = std::get<std::string>(name);
  if (!Known(n)) return ErrorReply(404, fmt::format("unknown operation: {}", n));
  return CallRequest{std::move(n), dumpSafe(std::get<json>(args))};
}

Reply Bridge::Invoke(const CallRequest& req) const {
  Result<std::string> r;
  try {
    r = bindings_.Call(req.name, req.argsJson);
  } catch (const std::exception& e) {
    return ErrorReply(200, fmt::format("{}: {}", req.name, e.what()));
  }
  if (!r) return ErrorReply(200, r.error().Message());
  if (r->empty()) return ResultReply("null");
  if (!json::accept(*r)) return ErrorReply(200, fmt::format("{}: the result is not valid JSON", req.name));
  return ResultReply(*r);
}

Reply Bridge::Runtime(std::string_view body) const {
  auto obj = parseObject(body);
  if (auto* r = std::get_if<Reply>(&obj)) return *r;
  const json& j = std::get<json>(obj);
  auto opv = nameOf(j, "op");
  if (auto* r = std::get_if<Reply>(&opv)) return *r;
  auto argv = argsOf(j);
  if (auto* r = std::get_if<Reply>(&argv)) return *r;
  const std::string& op = std::get<std::string>(opv);
  const json& args = std::get<json>(argv);

  auto textArg = [&](std::string& out) -> bool {
    if (args.size() != 1 || !args[0].is_string()) return false;
    out = args[0].get<std::string>();
    return true;
  };
  auto done = [](const Status& s) { return s ? ResultReply("true") : ErrorReply(200, s.error().Message()); };

  if (op == "ready") {
    host_.PageReady();
    return ResultReply("null");
  }
  if (op == "operations") return ResultReply(namesJson_);
  if (op == "environment") {
    return ResultReply(dumpSafe(json{{"platform", "linux"}, {"arch", archName()}, {"buildType", "production"}}));
  }
  if (op == "clipboardSetText") {
    std::string text;
    if (!textArg(text)) return ErrorReply(400, "clipboardSetText takes one text");
    return done(host_.ClipboardSetText(text));
  }
  if (op == "browserOpenURL") {
    std::string url;
    if (!textArg(url)) return ErrorReply(400, "browserOpenURL takes one text");
    if (auto s = CheckOpenableUrl(url); !s) return ErrorReply(400, s.error().Message());
    return done(host_.OpenURL(url));
  }
  if (op == "windowMinimise" || op == "windowUnminimise" || op == "windowShow" || op == "quit") {
    if (!args.empty()) return ErrorReply(400, fmt::format("{} takes no arguments", op));
    if (op == "windowMinimise") host_.Minimise();
    if (op == "windowUnminimise") host_.Unminimise();
    if (op == "windowShow") host_.ShowWindow();
    if (op == "quit") host_.QuitShell();
    return ResultReply("null");
  }
  if (op == "startDrag") {
    if (args.size() != 3 || !args[0].is_number() || !args[1].is_number() || !args[2].is_number_integer()) {
      return ErrorReply(400, "startDrag takes x, y and a button");
    }
    auto coord = [](const json& v) {
      double d = v.get<double>();
      return d < -1e6 ? -1000000 : d > 1e6 ? 1000000 : static_cast<int>(d);
    };
    host_.StartDrag(coord(args[0]), coord(args[1]), coord(args[2]));
    return ResultReply("null");
  }
  return ErrorReply(404, fmt::format("unknown runtime operation: {}", op));
}

std::variant<CallRequest, Reply> Bridge::Message(std::string_view body) const {
  if (body.size() > kMaxRequestBytes) {
    return ErrorReply(413, fmt::format("request too large (limit {} bytes)", kMaxRequestBytes));
  }
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ErrorReply(400, "request must be a JSON object");
  auto it = j.find("path");
  if (it == j.end() || !it->is_string()) return ErrorReply(400, "path must be a text");
  const auto path = it->get<std::string>();
  j.erase("path");
  if (path == "call") return ParseCall(dumpSafe(j));
  if (path == "runtime") return Runtime(dumpSafe(j));
  return ErrorReply(404, "unknown bridge path");
}

Result<std::string> EventFrame(std::string_view name, std::string_view dataJson) {
  if (name.empty() || name.size() > kMaxNameBytes) return Fail("event name has a bad length");
  if (dataJson.empty()) dataJson = "null";
  if (!json::accept(dataJson)) return Failf("event {}: data is not valid JSON", name);
  std::string out = "{\"name\":" + dumpSafe(json(std::string(name))) + ",\"data\":";
  out.append(dataJson).append("}");
  return out;
}

Result<std::string> EventScript(std::string_view name, std::string_view dataJson) {
  if (name.empty() || name.size() > kMaxNameBytes) return Fail("event name has a bad length");
  if (dataJson.empty()) dataJson = "null";
  if (!json::accept(dataJson)) return Failf("event {}: data is not valid JSON", name);
  // Both go in as string literals; the page parses the data itself.
  return fmt::format("globalThis.__pelorvaneDispatch&&globalThis.__pelorvaneDispatch({},{});",
                     dumpSafe(json(std::string(name))), dumpSafe(json(std::string(dataJson))));
}

Status CheckOpenableUrl(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlBytes) return Fail("refused URL: bad length");
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail("refused URL: control character");
  }
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:")) return Ok();
  return Fail("refused URL: only http, https and mailto addresses are opened");
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

CallPool::CallPool(size_t maxThreads, size_t maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}

CallPool::~CallPool() { Stop(); }

bool CallPool::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopped_ || jobs_.size() >= maxQueued_) return false;
  jobs_.push_back(std::move(job));
  // Idle workers already woken for earlier jobs count until they take one.
  if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void CallPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) return;  // stopped and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

void CallPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::vector<std::string> SplitPatterns(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t semi = s.find(';', start);
    std::string part = s.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (!part.empty()) out.push_back(part);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

}  // namespace pelorvane::shell::internal
