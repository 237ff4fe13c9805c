// File offers: own offers added from the dialog or a drop, hashed on a small
// pool of background tasks and announced to the room; remote offers kept from
// their owners' messages. Offers in the list are never changed in place: a
// change puts a new record in the list, so copies handed out stay as they were.
//
// A re-announcement of the own offers ends with the list of their ids (a
// "file_revoke" with an empty "id" and "offerIds"): a member's offers that
// its own list does not name are gone, such as one that another socket
// announced under its id while it was away. Members that know no such list
// find an empty id and change nothing.
#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_members.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log_text.h"
#include "common/peer_frames.h"

namespace pelorvane::app {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kDefaultOfferHashWorkers = 4;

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
  return offers_.Copy();
}

void App::offersChanged() { offersEvents_.Notify(); }

void App::emitOffersUpdated() {
  std::vector<FileOffer> list = offerListCopy();
  emitEventValues(events::kOffersUpdated, nlohmann::ordered_json::array({FileOfferListJson(list)}));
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
    if (!offers_.Add(offer)) return Fail("暂时无法添加文件，请重试");
    list = offers_.Copy();
  }
  // An offer that no one will hash would stay "preparing" for good.
  if (!startOfferHash(offer->ID, path)) {
    std::unique_lock lk(mu_);
    offers_.Remove(offer->ID);
    return Fail("暂时无法添加文件，请重试");
  }
  return list;
}

bool App::startOfferHash(std::string offerID, fs::path path) {
  const size_t limit = opts_.offerHashWorkers ? opts_.offerHashWorkers : kDefaultOfferHashWorkers;
  const std::string id = offerID;
  {
    std::lock_guard lk(offerHashMu_);
    offerHashJobs_.emplace_back(std::move(offerID), std::move(path));
    if (offerHashRunning_ >= limit) return true;
    ++offerHashRunning_;
  }
  // A worker takes jobs until none is left, then ends.
  const bool started = spawnRoomTask("offer-md5", [this] {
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
  if (started) return true;
  std::lock_guard lk(offerHashMu_);
  --offerHashRunning_;
  // A worker still running takes the job (it looks at the queue before it ends).
  if (offerHashRunning_ > 0) return true;
  std::erase_if(offerHashJobs_, [&](const auto& job) { return job.first == id; });
  return false;
}

void App::computeAndBackfillOfferMD5(const std::string& offerID, const fs::path& path) {
  auto stillOffered = [&] {
    std::shared_lock lk(mu_);
    return offers_.Find(offerID) != nullptr;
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
  // Announced after, never inside, a re-announcement that did not list it.
  std::lock_guard announce(offerAnnounceMu_);
  FileOffer done;
  {
    std::unique_lock lk(mu_);
    auto cur = offers_.Find(offerID);
    if (!cur) return;
    auto next = std::make_shared<FileOffer>(*cur);
    next->FileMD5 = md5;
    next->Status = std::string(offer_status::kAvailable);
    offers_.Replace(next);
    done = *next;
  }
  offersChanged();
  (void)sendFileOffer(done);
}

Status App::sendFileOffer(const FileOffer& o) {
  json p = {{"id", o.ID},         {"fileName", o.FileName}, {"fileSize", o.FileSize},
            {"fileMD5", o.FileMD5}, {"status", o.Status},     {"transferPolicyVersion", 1}};
  return sendRoomMessage("file_offer", p);
}

void App::rebroadcastMyOffers() {
  std::lock_guard announce(offerAnnounceMu_);
  std::vector<FileOffer> mine;
  {
    std::shared_lock lk(mu_);
    if (currentGroup_.empty()) return;
    offers_.ForEach([&](const FileOffer& o) {
      if (o.OwnerID == clientID_) mine.push_back(o);
    });
  }
  json ids = json::array();
  for (const auto& o : mine) {
    if (o.Status == offer_status::kPreparing) continue;
    if (Status st = sendFileOffer(o); !st)
      stdErr(fmt::format("[Signaling] rebroadcast offer {} failed: {}", o.ID, st.error()));
    ids.push_back(o.ID);
  }
  // A list longer than a member keeps of another is not sent: nothing goes.
  if (ids.size() > kMaxRemoteOffersPerMember) return;
  if (Status st = sendRoomMessage("file_revoke", json{{"id", ""}, {"offerIds", std::move(ids)}}); !st)
    stdErr(fmt::format("[Signaling] rebroadcast offer list failed: {}", st.error()));
}

Result<std::vector<FileOffer>> App::RevokeFile(std::string_view offerID) {
  std::vector<FileOffer> list;
  bool removed = false;
  {
    std::unique_lock lk(mu_);
    if (activeTask_ && activeTask_->OfferID == offerID) return Fail("无法在传输中撤回文件");
    if (auto cur = offers_.Find(offerID)) {
      if (cur->OwnerID != clientID_) return Fail("无权撤回此文件");
      offers_.Remove(offerID);
      removed = true;
    }
    list = offers_.Copy();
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
  if (id.size() > kMaxOfferIDBytes || name.size() > kMaxOfferNameBytes || md5.size() > kMaxOfferMD5Bytes ||
      status.size() > kMaxOfferStatusBytes) {
    if (uint64_t n = ++droppedRemoteOffers_; n == 1 || n % 1000 == 0)
      stdErr(fmt::format("[Signaling] FileOffer exceeds the offer limits ({} dropped so far)", n));
    return;
  }
  if (!common::CheckPeerFileName(name)) {
    if (uint64_t n = ++droppedRemoteOffers_; n == 1 || n % 1000 == 0)
      stdErr(fmt::format("[Signaling] FileOffer name holds a control character ({} dropped so far)", n));
    return;
  }
  // A number out of the integer range reads as 0.
  const int64_t version = jsonWholeNumber(jsonMember(p, "transferPolicyVersion"));

  {
    std::unique_lock lk(mu_);
    auto cur = offers_.Find(id);
    if (cur) {
      // Only its owner changes an offer; in place, without an event. The
      // name and size stay as first announced: a download of this id is
      // saved under that name, whoever speaks for the owner's id later.
      if (cur->OwnerID != msg.sender_id) return;
      if (cur->FileName != name || cur->FileSize != *size) {
        lk.unlock();
        if (uint64_t n = ++droppedRemoteOffers_; n == 1 || n % 1000 == 0)
          stdErr(fmt::format("[Signaling] FileOffer {} renamed or resized under the same id: kept as first offered "
                             "({} dropped so far)",
                             LogText(id, 64), n));
        return;
      }
      auto o = std::make_shared<FileOffer>(*cur);
      if (!md5.empty()) o->FileMD5 = md5;
      o->Status = status;
      o->TransferPolicyVersion = version;
      offers_.Replace(std::move(o));
      return;
    }
    const size_t remote = offers_.Size() - offers_.CountOwnedBy(clientID_);
    if (offers_.CountOwnedBy(msg.sender_id) >= kMaxRemoteOffersPerMember || remote >= kMaxRemoteOffers) {
      lk.unlock();
      if (uint64_t n = ++droppedRemoteOffers_; n == 1 || n % 1000 == 0)
        stdErr(fmt::format("[Signaling] FileOffer dropped: offer limit reached ({} dropped so far)", n));
      return;
    }
    auto o = std::make_shared<FileOffer>();
    o->TransferPolicyVersion = version;
    o->ID = id;
    o->FileName = name;
    o->FileSize = *size;
    o->FileMD5 = md5;
    o->OwnerID = msg.sender_id;
    o->Status = status;
    // The owner offers the same file again (back in the room, or restarted):
    // the new offer replaces the old one, whose id it no longer serves.
    if (auto old = offers_.FindSameFile(*o, id)) offers_.Remove(old->ID);
    offers_.Add(std::move(o));
  }
  offersChanged();
}

void App::applyRemoteFileRevoke(const common::SignalMessage& msg) {
  const std::string id = jsonText(*msg.payload, "id");
  if (id.empty()) {
    if (const json* list = jsonMember(*msg.payload, "offerIds")) applyRemoteOfferList(msg.sender_id, *list);
    return;
  }
  {
    std::unique_lock lk(mu_);
    auto cur = offers_.Find(id);
    if (!cur || cur->OwnerID != msg.sender_id) return;
    offers_.Remove(id);
  }
  offersChanged();
}

void App::applyRemoteOfferList(const std::string& owner, const json& list) {
  // Never the own offers, whoever claims to be this client.
  if (owner.empty() || owner == GetClientID()) return;
  // A list of texts, no longer than the offers kept of one member.
  bool valid = list.is_array() && list.size() <= kMaxRemoteOffersPerMember;
  std::set<std::string, std::less<>> keep;
  for (size_t i = 0; valid && i < list.size(); ++i) {
    valid = list[i].is_string() && list[i].get_ref<const std::string&>().size() <= kMaxOfferIDBytes;
    if (valid) keep.insert(list[i].get<std::string>());
  }
  if (!valid) {
    if (uint64_t n = ++droppedRemoteOffers_; n == 1 || n % 1000 == 0)
      stdErr(fmt::format("[Signaling] FileOffer list malformed ({} dropped so far)", n));
    return;
  }
  size_t removed = 0;
  {
    std::unique_lock lk(mu_);
    for (const auto& id : offers_.IDsOwnedBy(owner)) {
      if (!keep.contains(id) && offers_.Remove(id)) ++removed;
    }
  }
  if (removed == 0) return;
  writeLogf("[offers] {} offer(s) of {} not in its own list removed", removed, owner);
  offersChanged();
}

}  // namespace pelorvane::app
