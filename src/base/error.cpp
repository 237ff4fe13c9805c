#include "base/error.h"

namespace pelorvane {

static const std::string kEmpty;

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)})) {}

Error Error::Detailed(const Error& kind, std::string_view detail) {
  if (!kind.node_) return Error(std::string(detail));
  std::string message = kind.node_->message;
  if (!detail.empty()) message += (message.empty() ? "" : ": ") + std::string(detail);
  return Error(std::make_shared<const Node>(Node{std::move(message), kind.node_->cause, kind.node_}));
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!out.empty() || n != node_.get()) {
      if (!out.empty() && !n->message.empty()) out += ": ";
    }
    out += n->message;
  }
  return out;
}

const std::string& Error::Own() const { return node_ ? node_->message : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool IsError(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get() || n->kind.get() == target.node_.get()) return true;
  }
  return false;
}

namespace errors {
bool Is(const Error& err, const Error& target) { return IsError(err, target); }

Error Join(std::span<const Error> errs) {
  const Error* only = nullptr;
  size_t count = 0;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    if (count++ > 0) text += '\n';
    text += e.Message();
    only = &e;
  }
  if (count == 0) return {};
  if (count == 1) return *only;
  return Error(std::move(text));
}
}  // namespace errors

}  // namespace pelorvane
