// Watches a sync root for changes (one watch per directory) and turns them
// into relative-path events; asks for a full rescan when it cannot keep up.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/aggregator.h"

#include "platform/file_notify.h"

namespace pelorvane::folder {

class BasicFilesystem;
class Matcher;

class Watcher {
 public:
  Watcher(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<const Matcher> ignore, int bufSize,
          std::function<void(const std::string&)> onChange);
  ~Watcher();
  // The notifier Start opens (inotify unless set); set before Start.
  void SetNotifierFactory(platform::NotifierFactory f) { newNotifier_ = std::move(f); }
  // Events at paths for which skip returns true are dropped (the engine's
  // own writes); set before Start.
  void SetSkip(std::function<bool(const std::string&)> skip) { skip_ = std::move(skip); }
  Status Start(const Context& ctx);
  Status Stop();
  std::shared_ptr<Chan<FSEvent>> Events() const { return out_; }
  std::shared_ptr<Chan<Error>> Errors() const { return errs_; }

  // internal
  void registerTree(const std::string& rel);
  void handleRaw(const std::string& rel, FSOp bits);
  void drainAndEmitRescan();
  size_t watchCount();

 private:
  void loop();
  void handleRecord(const platform::NotifyRecord& r, std::map<uint32_t, std::string>& movedFrom);
  void addWatch(const std::string& rel, bool report);
  void dropTree(const std::string& rel);
  void renameTree(const std::string& from, const std::string& to);
  bool skipDir(const std::string& rel) const;

  std::shared_ptr<BasicFilesystem> fs_;
  std::shared_ptr<const Matcher> ignore_;
  int bufSize_;
  std::function<void(const std::string&)> onChange_;
  std::function<bool(const std::string&)> skip_;
  std::mutex mu_;
  platform::NotifierFactory newNotifier_;
  std::unique_ptr<platform::Notifier> w_;
  std::atomic<bool> started_{false};
  bool stopped_ = false;
  std::shared_ptr<Chan<FSEvent>> out_;
  std::shared_ptr<Chan<Error>> errs_;
  Context ctx_;
  std::function<void()> cancel_;
  int stopFd_ = -1;
  std::thread thread_;
  std::mutex watchMu_;
  std::map<int, std::string> wdRel_;
  std::map<std::string, int> relWd_;
  bool limitReported_ = false;
};

}  // namespace pelorvane::folder
