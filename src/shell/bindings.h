// The boundary between the desktop shell and the application: the bound
// operations the page may call, and the events the back end sends to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::shell {

// The application object as the shell sees it. Arguments arrive as the JSON
// text of an array (one element per parameter); the result is JSON text
// ("null" for operations without a result). An error rejects the page's call
// with the error's message.
class Bindings {
 public:
  virtual ~Bindings() = default;
  // Every operation name the page may call.
  virtual std::vector<std::string> OperationNames() const = 0;
  virtual Result<std::string> Call(std::string_view name, std::string_view argsJson) = 0;
};

// Where back-end events go: the shell forwards them to the page.
// data is JSON text; an event may carry several values (a JSON array).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, std::string_view dataJson) = 0;
};

}  // namespace pelorvane::shell
