// A scriptable directory notifier: a test pushes records and decides which
// directory registrations fail; the watcher reads them through the same
// poll loop as the real one (an eventfd stands for the notifier's fd).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_notify.h"

namespace pelorvane::testing {

class FakeNotifier {
 public:
  struct State {
    std::mutex mu;
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::deque<platform::NotifyRecord> queued;
    std::map<std::string, int> watched;  // absolute path -> wd
    std::vector<std::string> refused;    // adds that failed, in order
    int nextWd = 1;
    int addsLeft = -1;  // adds that still succeed; -1: all
    Error addError;
    bool closed = false;
    ~State() { ::close(efd); }
  };

  FakeNotifier() : s_(std::make_shared<State>()) {}

  // For Watcher::SetNotifierFactory; every notifier it opens shares this state.
  platform::NotifierFactory Factory() const {
    auto s = s_;
    return [s]() -> Result<std::unique_ptr<platform::Notifier>> {
      return std::unique_ptr<platform::Notifier>(std::make_unique<Impl>(s));
    };
  }

  // After n more successful adds, each add fails with err.
  void FailAddsAfter(int n, Error err) {
    std::lock_guard lk(s_->mu);
    s_->addsLeft = n;
    s_->addError = std::move(err);
  }
  void Push(std::vector<platform::NotifyRecord> recs) {
    {
      std::lock_guard lk(s_->mu);
      for (auto& r : recs) s_->queued.push_back(std::move(r));
    }
    uint64_t one = 1;
    (void)!::write(s_->efd, &one, sizeof one);
  }
  // The wd of a watched directory, -1 when not watched.
  int Wd(const std::string& absPath) const {
    std::lock_guard lk(s_->mu);
    auto it = s_->watched.find(absPath);
    return it == s_->watched.end() ? -1 : it->second;
  }
  size_t Watched() const {
    std::lock_guard lk(s_->mu);
    return s_->watched.size();
  }
  std::vector<std::string> Refused() const {
    std::lock_guard lk(s_->mu);
    return s_->refused;
  }
  // True once every pushed record was read.
  bool Drained() const {
    std::lock_guard lk(s_->mu);
    return s_->queued.empty();
  }

 private:
  class Impl final : public platform::Notifier {
   public:
    explicit Impl(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Result<int> AddDirectory(const std::string& absPath) override {
      std::lock_guard lk(s_->mu);
      if (s_->addsLeft == 0) {
        s_->refused.push_back(absPath);
        return Fail(s_->addError);
      }
      if (s_->addsLeft > 0) s_->addsLeft--;
      auto [it, fresh] = s_->watched.emplace(absPath, s_->nextWd);
      if (fresh) s_->nextWd++;
      return it->second;
    }
    void Remove(int wd) override {
      std::lock_guard lk(s_->mu);
      std::erase_if(s_->watched, [wd](const auto& e) { return e.second == wd; });
    }
    int fd() const override { return s_->efd; }
    Result<std::vector<platform::NotifyRecord>> Read() override {
      uint64_t n = 0;
      (void)!::read(s_->efd, &n, sizeof n);
      std::lock_guard lk(s_->mu);
      std::vector<platform::NotifyRecord> out(s_->queued.begin(), s_->queued.end());
      s_->queued.clear();
      return out;
    }
    Status Close() override {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      return {};
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> s_;
};

}  // namespace pelorvane::testing
