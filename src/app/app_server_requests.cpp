// The bound operations that ask the product server: version check, notices
// and feedback.
#include "app/app.h"

namespace pelorvane::app {

namespace {

// A null cfg gives the default host and an empty version. The stdErr argument is only a fallback:
// a sink already set in opts is kept.
ProductServerRequests serverRequests(const config::AppConfig* cfg, ProductServerOptions opts,
                                     std::function<void(std::string_view)> stdErr) {
  if (!opts.stdErr) opts.stdErr = std::move(stdErr);
  std::string host = cfg ? config::GetServerHost(cfg) : std::string(kDefaultServerHost);
  return ProductServerRequests(std::move(host), cfg ? cfg->Version : std::string(), std::move(opts));
}

}  // namespace

Result<VersionInfo> App::CheckVersion() {
  // The temporary shared_ptr from appConfig() lives until the end of this full expression, which
  // keeps the configuration alive while the raw pointer is in use. Without a shell context the
  // request runs under one built from clock_.
  return serverRequests(appConfig().get(), opts_.productServer, [this](std::string_view l) { stdErr(l); }).CheckVersion(shellContext().value_or(Context::WithClock(clock_)));
}

Result<std::vector<Notice>> App::GetNotices() {
  return serverRequests(appConfig().get(), opts_.productServer, [this](std::string_view l) { stdErr(l); }).GetNotices(shellContext().value_or(Context::WithClock(clock_)));
}

Result<bool> App::SubmitFeedback(std::string_view contact, std::string_view content) {
  // The checks come before anything else is read.
  if (Status st = ValidateFeedback(contact, content); !st) return Fail(st.error());
  std::string clientID, groupKey;
  {
    // Both values are copied under one lock, so they belong to the same moment, and mu_ is free
    // again before the server call begins.
    std::shared_lock lk(mu_);
    clientID = clientID_;
    groupKey = currentGroup_;
  }
  return serverRequests(appConfig().get(), opts_.productServer, [this](std::string_view l) { stdErr(l); })
      .SubmitFeedback(shellContext().value_or(Context::WithClock(clock_)), contact, content, clientID, groupKey);
}

}  // namespace pelorvane::app
