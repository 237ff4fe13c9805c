// File offers: own offers added from the dialog or a drop, hashed on a small
// pool of background tasks and announced to the room; remote offers kept from
// their owners' messages. Offers in the list are never changed in place: a
// change puts a new record in the list, so copies handed out stay as they were.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_members.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace pelorvane::app {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDefaultOfferHashWorkers = 4;

std::vector<FileOffer> copyList(const std::vector<std::shared_ptr<FileOffer>>& offers) {
  std::vector<FileOffer> out;
  out.reserve(offers.size());
  for (const auto& o : offers)
    if (o) out.push_back(*o);
  return out;
}

// A path that may be offered: absolute, existing, a regular file (no link,
// folder or special file).
bool droppableFile(const std::string& p) {
  fs::path path(p);
  if (p.empty() || !path.is_absolute()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> RandomHexID(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail("transport session random generation failed");
  return HexEncode(*b);
}

nlohmann::ordered_json FileOfferJson(const FileOffer& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (o.TransferPolicyVersion != 0) j["transferPolicyVersion"] = o.TransferPolicyVersion;
  j["id"] = o.ID;
  j["fileName"] = o.FileName;
  j["fileSize"] = o.FileSize;
  if (!o.FileMD5.empty()) j["fileMD5"] = o.FileMD5;
  j["ownerId"] = o.OwnerID;
  j["status"] = o.Status;
  return j;
}

nlohmann::ordered_json FileOfferListJson(const std::vector<FileOffer>& offers) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& o : offers) a.push_back(FileOfferJson(o));
  return a;
}

std::vector<FileOffer> App::offerListCopy() const {
  std::shared_lock lk(mu_);
  return copyList(offers_);
}

Result<std::vector<FileOffer>> App::SelectFile() {
  const std::string group = getCurrentGroup();
  DialogOptions opts;
  opts.title = "Select File to Upload";
  auto path = openFileDialog(opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return offerListCopy();
  return addLocalOfferForGroup(*path, group);
}

Result<std::vector<FileOffer>> App::AddDroppedFiles(const std::vector<std::string>& paths) {
  const std::string group = getCurrentGroup();
  if (group.empty()) return Fail("请先加入房间再添加文件");
  for (const auto& p : paths)
    if (!droppableFile(p)) return Fail("请拖入有效文件，暂不支持文件夹");
  for (const auto& p : paths)
    if (!addLocalOfferForGroup(p, group)) return Fail("文件添加失败，请确认房间和文件状态后重试");
  return offerListCopy();
}

Result<std::vector<FileOffer>> App::addLocalOfferForGroup(const fs::path& path, std::string_view groupKey) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return Failf("stat {}: {}", path.string(), ec.message());
  if (!fs::is_regular_file(st)) return Failf("{} is not a regular file", path.string());
  const auto size = fs::file_size(path, ec);
  if (ec) return Failf("stat {}: {}", path.string(), ec.message());
  auto id = RandomHexID(16);
  if (!id) return Fail("暂时无法添加文件，请重试");

  auto offer = std::make_shared<FileOffer>();
  offer->TransferPolicyVersion = 1;
  offer->ID = "offer_" + *id;
  offer->FileName = path.filename().string();
  offer->FileSize = int64_t(size);
  offer->Status = std::string(offer_status::kPreparing);
  offer->Path = path.string();
  std::vector<FileOffer> list;
  {
    std::unique_lock lk(mu_);
    if (!groupKey.empty() && groupKey != currentGroup_) return Fail("房间已变更，请重新添加文件");
    offer->OwnerID = clientID_;
    offers_.push_back(offer);
    list = copyList(offers_);
  }
  startOfferHash(offer->ID, path);
  return list;
}

void App::startOfferHash(std::string offerID, fs::path path) {
  const size_t limit = opts_.offerHashWorkers ? opts_.offerHashWorkers : kDefaultOfferHashWorkers;
  {
    std::lock_guard lk(offerHashMu_);
    offerHashJobs_.emplace_back(std::move(offerID), std::move(path));
    if (offerHashRunning_ >= limit) return;
    ++offerHashRunning_;
  }
  // A worker takes jobs until none is left, then ends.
  spawnRoomTask("offer-md5", [this] {
    for (;;) {
      std::pair<std::string, fs::path> job;
      {
        std::lock_guard lk(offerHashMu_);
        if (offerHashJobs_.empty()) {
          --offerHashRunning_;
          return;
        }
        job = std::move(offerHashJobs_.front());
        offerHashJobs_.pop_front();
      }
      computeAndBackfillOfferMD5(job.first, job.second);
    }
  });
}

void App::computeAndBackfillOfferMD5(const std::string& offerID, const fs::path& path) {
  auto stillOffered = [&] {
    std::shared_lock lk(mu_);
    return std::any_of(offers_.begin(), offers_.end(), [&](const auto& o) { return o->ID == offerID; });
  };
  // A revoked offer, or an App that is ending, is not hashed at all.
  if (lifeCtx_.Done() || !stillOffered()) return;
  std::string md5;
  if (auto h = Md5File(path, lifeCtx_)) {
    md5 = std::move(*h);
  } else {
    if (lifeCtx_.Done()) return;
    writeLogf("offer {} md5 compute failed: {}", offerID, h.error());
  }
  FileOffer done;
  std::vector<FileOffer> list;
  {
    std::unique_lock lk(mu_);
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o->ID == offerID; });
    if (it == offers_.end()) return;
    auto next = std::make_shared<FileOffer>(**it);
    next->FileMD5 = md5;
    next->Status = std::string(offer_status::kAvailable);
    *it = next;
    done = *next;
    list = copyList(offers_);
  }
  emitEventValues(events::kOffersUpdated, nlohmann::ordered_json::array({FileOfferListJson(list)}));
  (void)sendFileOffer(done);
}

Status App::sendFileOffer(const FileOffer& o) {
  json p = {{"id", o.ID},         {"fileName", o.FileName}, {"fileSize", o.FileSize},
            {"fileMD5", o.FileMD5}, {"status", o.Status},     {"transferPolicyVersion", 1}};
  return sendRoomMessage("file_offer", p);
}

void App::rebroadcastMyOffers() {
  std::vector<FileOffer> mine;
  {
    std::shared_lock lk(mu_);
    if (currentGroup_.empty()) return;
    for (const auto& o : offers_)
      if (o->OwnerID == clientID_) mine.push_back(*o);
  }
  for (const auto& o : mine) {
    if (o.Status == offer_status::kPreparing) continue;
    if (Status st = sendFileOffer(o); !st)
      stdErr(fmt::format("[Signaling] rebroadcast offer {} failed: {}", o.ID, st.error()));
  }
}

Result<std::vector<FileOffer>> App::RevokeFile(std::string_view offerID) {
  std::vector<FileOffer> list;
  bool removed = false;
  {
    std::unique_lock lk(mu_);
    if (activeTask_ && activeTask_->OfferID == offerID) return Fail("无法在传输中撤回文件");
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o->ID == offerID; });
    if (it != offers_.end()) {
      if ((*it)->OwnerID != clientID_) return Fail("无权撤回此文件");
      offers_.erase(it);
      removed = true;
    }
    list = copyList(offers_);
  }
  if (removed) (void)sendRoomMessage("file_revoke", json{{"id", std::string(offerID)}});
  return list;
}

Result<std::vector<FileOffer>> App::RemoveFile(std::string_view) { return std::vector<FileOffer>{}; }

std::vector<FileOffer> App::ReorderFiles(const std::vector<std::string>&) { return {}; }

void App::applyRemoteFileOffer(const common::SignalMessage& msg) {
  const json& p = *msg.payload;
  if (!p.is_object()) {
    stdErr("[Signaling] Invalid FileOffer payload type");
    return;
  }
  const std::string id = jsonText(p, "id");
  const std::string name = jsonText(p, "fileName");
  // Whole 64-bit integers only: a fraction, an exponent, a value out of
  // range, a negative or a missing size drops the offer.
  auto size = GetInt64(p, "fileSize");
  if (!size || *size < 0) {
    stdErr("[Signaling] FileOffer has invalid original file size");
    return;
  }
  const std::string md5 = jsonText(p, "fileMD5");
  if (id.empty() || name.empty()) {
    stdErr("[Signaling] FileOffer missing required fields");
    return;
  }
  std::string status = jsonText(p, "status");
  if (status.empty()) status = std::string(offer_status::kAvailable);
  int64_t version = 0;
  if (const json* v = jsonMember(p, "transferPolicyVersion"); v && v->is_number()) {
    version = v->is_number_float() ? int64_t(v->get<double>()) : v->get<int64_t>();
  }

  std::vector<FileOffer> list;
  {
    std::unique_lock lk(mu_);
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o->ID == id; });
    if (it == offers_.end()) {
      auto o = std::make_shared<FileOffer>();
      o->TransferPolicyVersion = version;
      o->ID = id;
      o->FileName = name;
      o->FileSize = *size;
      o->FileMD5 = md5;
      o->OwnerID = msg.sender_id;
      o->Status = status;
      offers_.push_back(std::move(o));
      list = copyList(offers_);
    } else if ((*it)->OwnerID == msg.sender_id) {
      auto o = std::make_shared<FileOffer>(**it);
      if (!md5.empty()) o->FileMD5 = md5;
      o->Status = status;
      o->FileName = name;
      o->FileSize = *size;
      o->TransferPolicyVersion = version;
      *it = std::move(o);
      return;
    } else {
      return;
    }
  }
  emitEventValues(events::kOffersUpdated, nlohmann::ordered_json::array({FileOfferListJson(list)}));
}

void App::applyRemoteFileRevoke(const common::SignalMessage& msg) {
  const std::string id = jsonText(*msg.payload, "id");
  if (id.empty()) return;
  std::vector<FileOffer> list;
  {
    std::unique_lock lk(mu_);
    auto it = std::find_if(offers_.begin(), offers_.end(), [&](const auto& o) { return o->ID == id; });
    if (it == offers_.end() || (*it)->OwnerID != msg.sender_id) return;
    offers_.erase(it);
    list = copyList(offers_);
  }
  emitEventValues(events::kOffersUpdated, nlohmann::ordered_json::array({FileOfferListJson(list)}));
}

}  // namespace pelorvane::app
