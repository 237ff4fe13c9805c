// pelorvane-service: the background relay service. Modes:
//   -service-bootstrap-action install -service-bootstrap-payload <payload>
//   -service-bootstrap-action uninstall
//   -service-control-action start|stop|restart
//   -config <path> -service
#include <cstdio>
#include <string>
#include <vector>

#include "core/relayservice/service_control.h"
#include "service_parts.h"

namespace rs = pelorvane::core::relayservice;

namespace {

// Answers a command line that cannot be run. Exit code 2 keeps this apart from the 1 that the
// bootstrap and control runs return when their work fails.
int usage() {
  std::fprintf(stderr,
               "usage: pelorvane-service -config <path> -service\n"
               "       pelorvane-service -service-bootstrap-action install|uninstall [-service-bootstrap-payload <p>]\n"
               "           [-service-bootstrap-program <file>]\n"
               "       pelorvane-service -service-control-action start|stop|restart\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bootstrap, payload, control, config;
  bool service = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Takes the argument after the flag and moves i onto it, so the loop does not read the value
    // as a flag. With "-config a.yaml -service", i goes from 0 to 1 here and the loop continues at
    // 2. A flag that comes last has no value and gives false.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == rs::kBootstrapActionFlag) {
      if (!value(bootstrap)) return usage();
    } else if (a == rs::kBootstrapPayloadFlag) {
      if (!value(payload)) return usage();
    } else if (a == rs::kBootstrapProgramFlag) {
      // Only shown in the prompt of the run.
      std::string shown;
      if (!value(shown)) return usage();
    } else if (a == rs::kControlActionFlag) {
      if (!value(control)) return usage();
    } else if (a == rs::kConfigFlag) {
      if (!value(config)) return usage();
    } else if (a == rs::kServiceFlag) {
      service = true;
    } else {
      return usage();
    }
  }
  // Bootstrap wins over control, and control over the service. An empty value counts as a flag not
  // given, and the service needs both its flag and a config path.
  if (!bootstrap.empty()) return pelorvane::service::RunBootstrap(bootstrap, payload);
  if (!control.empty()) return pelorvane::service::RunControl(control);
  if (service && !config.empty()) return pelorvane::service::RunService(config);
  return usage();
}
