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

namespace {
// Joined errors nest only as deep as callers join them; each level is
// walked once.
bool chainHas(const void* target, const auto* n) {
  for (; n; n = n->cause.get()) {
    if (n == target || n->kind.get() == target) return true;
    for (const auto& member : n->joined)
      if (chainHas(target, member.get())) return true;
  }
  return false;
}
}  // namespace

bool IsError(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  return chainHas(target.node_.get(), err.node_.get());
}

Error JoinErrors(std::span<const Error> errs) {
  const Error* only = nullptr;
  Error::Node joined;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!joined.joined.empty()) joined.message += '\n';
    joined.message += e.Message();
    joined.joined.push_back(e.node_);
    only = &e;
  }
  if (joined.joined.empty()) return {};
  if (joined.joined.size() == 1) return *only;
  return Error(std::make_shared<const Error::Node>(std::move(joined)));
}

namespace errors {
bool Is(const Error& err, const Error& target) { return IsError(err, target); }

Error Join(std::span<const Error> errs) { return JoinErrors(errs); }

Error Join(const Error& a, const Error& b) {
  const Error both[] = {a, b};
  return JoinErrors(both);
}
}  // namespace errors

}  // namespace pelorvane
