// Error values: a message with an optional wrapped cause, printed as
// "message: cause". Fixed errors are declared once and compared by identity
// through the cause chain with errors::Is.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorvane {

class Error {
 public:
  // An empty Error is "no error"; Result<T> never holds one.
  Error() = default;
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // Fresh error with its own identity.
  static Error New(std::string message) { return Error(std::move(message)); }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // Adds context in front of a cause: "context: cause".
  static Error Wrap(Error cause, std::string context) { return Error(std::move(context), std::move(cause)); }
  // Adds a detail after a fixed error: "kind: detail", still recognised as
  // kind by errors::Is (kind's own cause, if any, stays its cause).
  static Error Detailed(const Error& kind, std::string_view detail);

  explicit operator bool() const { return node_ != nullptr; }
  // Full text: "message: cause: ...".
  std::string Message() const;
  // This level's own message only.
  const std::string& Own() const;
  // The wrapped cause (empty when none).
  Error Cause() const;
  // True when both refer to the same error value (identity, not text).
  bool Same(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Node> kind;  // the fixed error this one details
    std::vector<std::shared_ptr<const Node>> joined;  // the members of a joined error
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool IsError(const Error&, const Error&);
  friend Error JoinErrors(std::span<const Error>);
};

namespace errors {
// Walks err's chain and reports whether target appears in it (by identity).
bool Is(const Error& err, const Error& target);
// The non-empty errors as one, their full texts one per line; no error when
// none is set, and the error itself (identity kept) when only one is.
// errors::Is matches the joined error against each of its members.
Error Join(std::span<const Error> errs);
Error Join(const Error& a, const Error& b);
}  // namespace errors

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

}  // namespace pelorvane

template <>
struct fmt::formatter<pelorvane::Error> : fmt::formatter<std::string> {
  auto format(const pelorvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Message() : std::string("<nil>"), ctx);
  }
};
