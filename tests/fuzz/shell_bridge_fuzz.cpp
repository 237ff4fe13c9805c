// What reaches the shell from the page (bound calls, runtime operations,
// window messages) and from a second instance (its hand-over arguments): no
// input crashes, every reply is JSON, and only known operations are called.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "shell/bridge_protocol.h"
#include "shell/single_instance.h"

using namespace pelorvane;
using namespace pelorvane::shell;

namespace {

class EchoBindings : public Bindings {
 public:
  std::vector<std::string> OperationNames() const override { return {"JoinGroup", "GetClientID", "Echo"}; }
  Result<std::string> Call(std::string_view name, std::string_view argsJson) override {
    FUZZ_CHECK(name == "JoinGroup" || name == "GetClientID" || name == "Echo");
    FUZZ_CHECK(nlohmann::json::accept(argsJson));
    if (name == "JoinGroup") return Fail("not joined");
    return std::string(argsJson);
  }
};

// Records nothing and opens nothing: the fuzzer must not start programs.
class QuietHost : public internal::RuntimeHost {
 public:
  void PageReady() override {}
  Status ClipboardSetText(const std::string&) override { return Ok(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  void Minimise() override {}
  void Unminimise() override {}
  void ShowWindow() override {}
  void QuitShell() override {}
};

void checkReply(const internal::Reply& r) {
  FUZZ_CHECK(r.status >= 200 && r.status < 600);
  FUZZ_CHECK(nlohmann::json::accept(r.body));
}

void handle(const internal::Bridge& bridge, const std::variant<internal::CallRequest, internal::Reply>& v) {
  if (const auto* r = std::get_if<internal::Reply>(&v)) {
    checkReply(*r);
    return;
  }
  const auto& call = std::get<internal::CallRequest>(v);
  FUZZ_CHECK(bridge.Known(call.name));
  checkReply(bridge.Invoke(call));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static EchoBindings bindings;
  static QuietHost host;
  static internal::Bridge bridge(bindings, host);

  handle(bridge, bridge.ParseCall(in));
  handle(bridge, bridge.Message(in));
  checkReply(bridge.Runtime(in));

  if (auto args = internal::DecodeArgs(in)) {
    auto back = internal::DecodeArgs(internal::EncodeArgs(*args));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *args);
  }
  return 0;
}
