/*
 * Turns the peer messages into compact JSON and reads them back under fixed bounds. Writing goes
 * straight through a JsonWriter; an index too large for one message is cut into several complete
 * texts that share the same head. Reading takes two paths: the index runs through an event-driven
 * reader that keeps a stack of open containers and one entry under construction, while the smaller
 * messages are parsed into a tree and picked apart field by field. Each reader fills a local
 * payload and moves it into the caller's object at the end, so a refused text leaves that object
 * unchanged. Malformed structure refuses the whole index, whereas an entry that only breaks a
 * storing rule is dropped and counted.
 */
#include "folder/sync/peer_payloads.h"

#include <bitset>
#include <nlohmann/json.hpp>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "folder/sync/sax_reader.h"
#include "base/utf8.h"

namespace pelorvane::folder {

// ---------------------------------------------------------------- writing

void appendFileInfoMembers(JsonWriter& w, const FileInfo& f) {
  w.Field("rel_path", f.RelPath).Field("rel_path_lower", f.RelPathLower).Key("type").Int(f.Type);
  if (!f.SHA256.empty()) w.Field("sha256", f.SHA256);
  w.Key("size").Int(f.Size).Key("mtime").Int(f.ModTime);
  // The vector renders its own JSON, which goes in as it is; writing it as a string field would
  // quote it.
  w.Key("version_vector").Raw(f.VersionVector.MarshalJSON());
  if (f.IsDeleted) w.Field("is_deleted", true);
  if (f.DeletedAt != 0) w.Key("deleted_at").Int(f.DeletedAt);
  if (f.BlockSize != 0) w.Key("block_size").Int(f.BlockSize);
  if (!f.BlocksHash.empty()) w.Field("blocks_hash", f.BlocksHash);
  w.Key("sequence").Int(f.Sequence);
}

namespace {

void writeFileInfo(JsonWriter& w, const FileInfo& f) {
  w.BeginObject();
  appendFileInfoMembers(w, f);
  w.EndObject();
}

}  // namespace

Result<std::string> MarshalPayload(const FileInfo& f) {
  JsonWriter w;
  writeFileInfo(w, f);
  return w.Finish();
}

Result<std::string> MarshalPayload(const IndexPayload& p) {
  JsonWriter w;
  w.BeginObject().Field("room_id", p.RoomID).Key("index_id").Uint(p.IndexID).Key("files");
  if (p.Files.empty()) {
    // MarshalIndexParts cuts this null off the end of the text, so "files" must stay the last key
    // and an empty list must stay null.
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : p.Files) writeFileInfo(w, f);
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

Status MarshalIndexParts(const IndexPayload& p, size_t maxEntries, size_t maxBytes,
                         const std::function<Status(std::string)>& part) {
  // The entry count is tested first, so an index with too many entries is not rendered whole only
  // to be thrown away. One that passes the count but is too long in bytes falls through to the
  // splitting below.
  if (p.Files.size() <= maxEntries) {
    auto whole = MarshalPayload(p);
    if (!whole) return Fail(whole.error());
    if (whole->size() <= maxBytes) return part(std::move(*whole));
  }
  // An empty index gets here only when its bare head exceeds maxBytes, and there is no entry to
  // split off. With maxEntries 0 no part could hold an entry.
  if (maxEntries == 0 || p.Files.empty()) return Fail("index parts: the index does not fit");
  // The head as MarshalPayload writes it, up to the files' value.
  IndexPayload empty{p.RoomID, p.IndexID, {}, 0};
  // Rendering an empty index gives, for example, {"room_id":"r","index_id":7,"files":null}.
  // Dropping the last five characters, null}, and adding [ leaves a head that each part can start
  // with.
  auto head = MarshalPayload(empty);
  if (!head) return Fail(head.error());
  constexpr std::string_view kNullTail = "null}";
  head->resize(head->size() - kNullTail.size());
  head->push_back('[');
  constexpr size_t kTail = 2;  // "]}"
  std::string text;
  size_t count = 0;
  // Closes the array and object, then hands the text over. The exchange leaves text empty for the
  // next part, and count 0 makes the loop start that part with the head again.
  auto flush = [&]() -> Status {
    text += "]}";
    count = 0;
    return part(std::exchange(text, std::string()));
  };
  for (const auto& f : p.Files) {
    auto one = MarshalPayload(f);
    if (!one) return Fail(one.error());
    // Tests the entry against a part of its own. Parts flushed for earlier entries have already
    // been handed over when this fails, so the caller may have sent a beginning of the index.
    if (head->size() + one->size() + kTail > maxBytes)
      return Fail(fmt::format("index parts: the entry of {} bytes does not fit in {}", one->size(), maxBytes));
    // The 1 is the comma before the entry. With maxBytes 100, a text of 90 and an entry of 8, the
    // sum is 90 + 1 + 8 + 2 = 101, so the part is flushed first. The count > 0 test avoids
    // flushing a part without entries; there the check above has already shown that the entry
    // fits.
    if (count > 0 && (count == maxEntries || text.size() + 1 + one->size() + kTail > maxBytes)) {
      if (auto st = flush(); !st) return st;
    }
    text += count == 0 ? *head : std::string_view(",");
    text += *one;
    count++;
  }
  // A flush inside the loop is followed by adding an entry, so the last part holds at least one.
  return flush();
}

Result<std::string> MarshalPayload(const ClusterConfigPayload& p) {
  JsonWriter w;
  w.BeginObject().Key("folders");
  if (p.Folders.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : p.Folders) {
      w.BeginObject().Field("room_id", f.RoomID).Key("devices");
      if (f.Devices.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& d : f.Devices) {
          w.BeginObject().Field("device_id", d.DeviceID).Key("index_id").Uint(d.IndexID);
          w.Key("max_sequence").Int(d.MaxSequence).EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Finish();
}

Result<std::string> MarshalPayload(const RequestPayload& p) {
  JsonWriter w;
  w.BeginObject().Field("request_id", p.RequestID);
  if (!p.TransferID.empty()) w.Field("transfer_id", p.TransferID);
  w.Field("room_id", p.RoomID).Field("rel_path", p.RelPath).Key("block_index").Int(p.BlockIndex);
  w.Key("block_offset").Int(p.BlockOffset).Key("block_size").Int(p.BlockSize).Field("hash", p.Hash);
  if (!p.FileSHA256.empty()) w.Field("file_sha256", p.FileSHA256);
  w.EndObject();
  return w.Finish();
}

Result<std::string> MarshalPayload(const ResponsePayload& p) {
  JsonWriter w;
  w.BeginObject().Field("request_id", p.RequestID).Field("file_sha256", p.FileSHA256).Field("room_id", p.RoomID);
  w.Field("rel_path", p.RelPath).Key("block_index").Int(p.BlockIndex).Field("chunks_group_key", p.ChunksGroupKey);
  if (!p.Error.empty()) w.Field("error", p.Error);
  w.EndObject();
  return w.Finish();
}

// ---------------------------------------------------------------- entry rules

bool validPeerRelPath(std::string_view rel) {
  // Validity is settled first because the C1 test below relies on well-formed UTF-8: a 0xC2 byte
  // is then followed by a byte of at least 0x80, and only the upper bound needs testing.
  if (rel.empty() || rel.size() > kMaxRelPathBytes || !utf8::Valid(rel)) return false;
  if (rel.front() == '/') return false;
  // Or-ing 0x20 folds ASCII capitals to lower case: 'C' is 0x43 and becomes 0x63, 'c'. This
  // refuses "C:/x" and "c:x" alike, and also a plain name such as "a:b", while "1:b" passes.
  if (rel.size() >= 2 && rel[1] == ':' && ((rel[0] | 0x20) >= 'a' && (rel[0] | 0x20) <= 'z')) return false;
  for (size_t i = 0; i < rel.size(); i++) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // refusing every non-ASCII name.
    const auto c = static_cast<unsigned char>(rel[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < rel.size() && static_cast<unsigned char>(rel[i + 1]) <= 0x9f) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A doubled or trailing slash shows up as an empty segment: "a/b/" gives "a", "b" and "", and
    // is refused. Only the exact names "." and ".." are barred, so "..." and ".git" pass.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Returns a short name for the first rule that fails, in the order tested. The texts are literals,
// so the view stays valid after f is gone.
std::string_view checkFileInfo(const FileInfo& f) {
  if (!validPeerRelPath(f.RelPath)) return "rel_path";
  if (!f.SHA256.empty() && !IsLowerHex(f.SHA256, 64)) return "sha256";
  // A live file is fetched by its digest; without one it never installs.
  if (f.Type == 0 && !f.IsDeleted && f.SHA256.empty()) return "sha256";
  if (f.Size < 0 || f.ModTime < 0 || f.DeletedAt < 0 || f.BlockSize < 0) return "negative size or time";
  // These limits are tested on the finished vector, whatever built it. The index reader also
  // applies the count and id size while reading, so that oversized input is not collected first.
  if (f.VersionVector.Counters.size() > kMaxVectorCounters) return "version_vector size";
  for (const auto& c : f.VersionVector.Counters) {
    if (c.ID.empty() || c.ID.size() > kMaxCounterIDBytes) return "version_vector id";
    if (c.Value > kMaxCounterValue) return "version_vector value";
  }
  return {};
}

// ---------------------------------------------------------------- the index, entry by entry

namespace {

using json = nlohmann::json;

// What an open container means to the reader: the root object, the "files" array, one entry, its
// "version_vector" array, one counter, or a value under an unknown key whose whole content is
// ignored.
enum class Kind : uint8_t { Top, Files, Entry, Vector, Counter, Skip };

// Known keys per object kind; their bit in Frame::seen.
int keyIndex(Kind k, std::string_view key) {
  // The position in these lists is the contract: open and scalar select fields by number, such as
  // 2 for "files" and 6 for "version_vector". Inserting a name in the middle shifts the numbers
  // after it, and more than 16 names would overrun Frame::seen.
  static constexpr std::string_view top[] = {"room_id", "index_id", "files"};
  static constexpr std::string_view entry[] = {"rel_path", "rel_path_lower", "type",       "sha256",
                                               "size",     "mtime",          "version_vector", "is_deleted",
                                               "deleted_at", "block_size",   "blocks_hash", "sequence"};
  static constexpr std::string_view counter[] = {"id", "v"};
  auto find = [&](const auto& list) {
    for (size_t i = 0; i < std::size(list); i++) {
      if (list[i] == key) return static_cast<int>(i);
    }
    return -1;
  };
  switch (k) {
    case Kind::Top: return find(top);
    case Kind::Entry: return find(entry);
    case Kind::Counter: return find(counter);
    // Files and Vector are arrays and have no keys of their own; Skip frames are turned away
    // before the lookup.
    default: return -1;
  }
}

// The state of one open container. Pushed by open and popped by close, so the top frame says where
// the next event belongs.
struct Frame {
  Kind kind;
  std::bitset<16> seen;
  int key = -1;                        // the known key whose value is due; -1 none, -2 unknown
  std::set<std::string, std::less<>> unknown;  // unknown keys seen, for duplicates
};

// Builds an IndexPayload from parser events. Scalars all arrive in scalar, containers in open and
// close, and key notes which field the next value fills. Only one entry and one counter are under
// construction at a time; close checks the entry and either appends it to the output or counts it
// as skipped. A callback that returns false stops the parse.
class IndexReader : public sync_internal::SaxReader {
 public:
  explicit IndexReader(IndexPayload& out) : out_(out) {}

  bool null() override { return scalar(json()); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Names inside an ignored value are not looked up, so a nested "rel_path" there cannot reach
    // the current entry.
    if (f.kind == Kind::Skip) return true;
    const int i = keyIndex(f.kind, k);
    if (i >= 0) {
      if (f.seen.test(i)) return fail(Error::Wrap(ErrJsonDuplicateKey, fmt::format("key \"{}\"", k)));
      f.seen.set(i);
      f.key = i;
      // Kept for error texts only; fields are selected by the number in the frame.
      key_ = k;
    } else {
      if (!f.unknown.insert(k).second) return fail(Error::Wrap(ErrJsonDuplicateKey, fmt::format("key \"{}\"", k)));
      // Makes open start a Skip frame for a container, and scalar drop a plain value.
      f.key = -2;
    }
    return true;
  }


 private:
  // Adds the position in "files" once an entry has begun. entries_ counts null entries too, so
  // with three begun the prefix is files[2], as numbered from zero.
  bool fail(Error e) {
    return SaxReader::fail(stack_.empty() || entries_ == 0 ? std::move(e)
                                                           : Error::Wrap(std::move(e), fmt::format("files[{}]", entries_ - 1)));
  }

  Error typeErr(const json& v, std::string_view want) {
    return Error::Wrap(Error::Wrap(ErrJsonType, fmt::format("expected {}, got {}", want, JsonTypeName(v))),
                       fmt::format("field \"{}\"", key_));
  }

  // Stores a converted value, or stops the parse with the field's name in the error and leaves the
  // target as it was.
  template <class T>
  bool take(Result<T> r, T& into) {
    if (!r) return fail(Error::Wrap(r.error(), fmt::format("field \"{}\"", key_)));
    into = *r;
    return true;
  }

  // The kind of a container that opens as the value of the current slot.
  bool open(bool object) {
    // Ignored containers are on the stack too, so an unknown key cannot hide deeper nesting. With
    // a limit of 16 the seventeenth open container is refused.
    if (stack_.size() >= static_cast<size_t>(kMaxPayloadDepth)) {
      return fail(Error::Wrap(ErrJsonTooDeep, fmt::format("json: more than {} nested levels", kMaxPayloadDepth)));
    }
    Kind next = Kind::Skip;
    if (stack_.empty()) {
      if (!object) return fail(Error::Wrap(ErrJsonType, "index: expected object, got array"));
      next = Kind::Top;
    } else {
      Frame& f = stack_.back();
      switch (f.kind) {
        case Kind::Skip: break;
        case Kind::Files:
          if (!object) return fail(typeErr(json::array(), "object"));
          // Finished entries are either kept or skipped, so the sum counts both. The test runs as
          // an entry opens, before it costs memory. The error is set directly because it concerns
          // the whole index and needs no files[n] prefix.
          if (out_.Files.size() + out_.Skipped >= kMaxIndexEntries) {
            err = Error::Wrap(ErrJsonRange, fmt::format("index: more than {} entries", kMaxIndexEntries));
            return false;
          }
          entries_++;
          // The previous entry was moved out or rejected halfway; a fresh one also gives absent
          // fields their zero values.
          entry_ = FileInfo{};
          counters_.clear();
          entryBad_ = false;
          next = Kind::Entry;
          break;
        case Kind::Vector:
          if (!object) return fail(typeErr(json::array(), "object"));
          counter_ = Counter{};
          counterBad_ = false;
          next = Kind::Counter;
          break;
        default: {
          if (f.key == -2) break;
          // The two slots that hold a list. Any other known field takes a scalar, so "size": {} is
          // a type error, and "files": {} fails because an object stands where an array is due.
          const bool listSlot = (f.kind == Kind::Top && f.key == 2) || (f.kind == Kind::Entry && f.key == 6);
          if (!listSlot || object) {
            return fail(typeErr(object ? json::object() : json::array(), listSlot ? "array" : "a scalar"));
          }
          next = f.kind == Kind::Top ? Kind::Files : Kind::Vector;
        }
      }
    }
    // The push may reallocate the stack, so references to the parent frame must not be used after
    // it.
    stack_.push_back(Frame{next, {}, -1, {}});
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Kind::Entry) {
      // The vector is built when the entry ends, since its fields may come in any order. An error
      // here refuses the whole payload, whereas a failed entry rule below costs just this entry.
      auto vec = Vector::FromCounters(std::move(counters_));
      counters_ = {};
      if (!vec) return fail(vec.error());
      entry_.VersionVector = std::move(*vec);
      if (entryBad_ || !checkFileInfo(entry_).empty()) {
        out_.Skipped++;
      } else {
        out_.Files.push_back(std::move(entry_));
      }
    } else if (f.kind == Kind::Counter && !counterBad_) {
      pushCounter();
    }
    // The closed container was the parent's value, so that slot is done; for plain values scalar
    // clears it itself.
    if (!stack_.empty()) stack_.back().key = -1;
    return true;
  }

  // Keeps at most kMaxVectorCounters counters. One more marks the entry as bad, so close skips it
  // even though the shortened list would pass the size rule.
  void pushCounter() {
    if (counters_.size() >= kMaxVectorCounters) {
      entryBad_ = true;  // counted, not kept
      return;
    }
    counters_.push_back(std::move(counter_));
  }

  bool scalar(json v) {
    if (stack_.empty()) {
      if (v.is_null()) return true;  // a null index is an empty one
      return fail(Error::Wrap(ErrJsonType, fmt::format("index: expected object, got {}", JsonTypeName(v))));
    }
    Frame& f = stack_.back();
    const int k = f.key;
    f.key = -1;
    switch (f.kind) {
      case Kind::Skip: return true;
      case Kind::Files:
        if (!v.is_null()) return fail(typeErr(v, "object"));
        // A null entry reads as an empty one, which the path rule leaves out.
        if (out_.Files.size() + out_.Skipped >= kMaxIndexEntries) {
          err = Error::Wrap(ErrJsonRange, fmt::format("index: more than {} entries", kMaxIndexEntries));
          return false;
        }
        entries_++;
        out_.Skipped++;
        return true;
      case Kind::Vector:
        if (!v.is_null()) return fail(typeErr(v, "object"));
        // A null counter is added as a zero one, just as an empty object would be.
        counter_ = Counter{};
        pushCounter();
        return true;
      default: break;
    }
    // Null leaves the zero value that the field already holds.
    if (k == -2 || v.is_null()) return true;
    if (f.kind == Kind::Top) {
      switch (k) {
        case 0: return take(AsString(v), out_.RoomID);
        case 1: return take(AsUint64(v), out_.IndexID);
        default: return fail(typeErr(v, "array"));
      }
    }
    if (f.kind == Kind::Counter) {
      if (k == 0) {
        auto s = AsString(v);
        if (!s) return take(s, counter_.ID);
        // An oversized id costs the entry, not the payload. counterBad_ keeps close from adding
        // this counter, and its remaining fields are still read and type-checked.
        if (s->size() > kMaxCounterIDBytes) {
          entryBad_ = counterBad_ = true;  // counted, not kept
          return true;
        }
        counter_.ID = std::move(*s);
        return true;
      }
      return take(AsUint64(v), counter_.Value);
    }
    // An entry's field.
    int64_t n = 0;
    switch (k) {
      case 0: return take(AsString(v), entry_.RelPath);
      case 1: return take(AsString(v), entry_.RelPathLower);
      case 2:
        // Read at full width and then narrowed after a range test: 2147483648 is refused instead
        // of turning into a negative type.
        if (!take(AsInt64(v), n)) return false;
        if (n < INT32_MIN || n > INT32_MAX) return fail(Error::Wrap(Error::Wrap(ErrJsonRange, "does not fit int"),
                                                                    fmt::format("field \"{}\"", key_)));
        entry_.Type = static_cast<int>(n);
        return true;
      case 3: return take(AsString(v), entry_.SHA256);
      case 4: return take(AsInt64(v), entry_.Size);
      case 5: return take(AsInt64(v), entry_.ModTime);
      case 6: return fail(typeErr(v, "array"));
      case 7: return take(AsBool(v), entry_.IsDeleted);
      case 8: return take(AsInt64(v), entry_.DeletedAt);
      case 9: return take(AsInt64(v), entry_.BlockSize);
      case 10: return take(AsString(v), entry_.BlocksHash);
      case 11: return take(AsInt64(v), entry_.Sequence);
      default: return true;
    }
  }

  // Filled while the text is still being parsed, so after a failure it holds the entries read up
  // to that point.
  IndexPayload& out_;
  std::vector<Frame> stack_;
  std::string key_;
  size_t entries_ = 0;
  FileInfo entry_;
  std::vector<Counter> counters_;
  Counter counter_;
  bool entryBad_ = false;
  bool counterBad_ = false;
};

constexpr size_t kMaxClusterConfigBytes = 256 * 1024;

// Limits for the payloads that are parsed into a tree. The index does not use them: its reader
// checks depth and duplicate keys itself.
JsonParseOptions boundedOptions(size_t maxBytes) {
  JsonParseOptions o;
  o.maxBytes = maxBytes;
  o.maxDepth = kMaxPayloadDepth;
  o.strictDuplicates = true;
  return o;
}

// A field read into a record member; null and a missing key keep the zero value.
template <class T, class Get>
Status field(const json& obj, std::string_view key, T& into, Get get) {
  // The outer result carries a type or range error, the inner optional says whether there was a
  // value at all.
  auto r = get(obj, key);
  if (!r) return Fail(r.error());
  if (*r) into = std::move(**r);
  return Ok();
}

Status str(const json& o, std::string_view k, std::string& into) {
  return field(o, k, into, [](const json& j, std::string_view key) { return GetOptionalString(j, key); });
}
Status i64(const json& o, std::string_view k, int64_t& into) {
  return field(o, k, into, [](const json& j, std::string_view key) { return GetOptionalInt64(j, key); });
}
Status u64(const json& o, std::string_view k, uint64_t& into) {
  return field(o, k, into, [](const json& j, std::string_view key) { return GetOptionalUint64(j, key); });
}

// A top-level object, or nullptr for null.
Result<const json*> topObject(const Result<json>& j) {
  // The result is a bare pointer, so callers keep the parsed value in a local for as long as they
  // use it.
  if (!j) return Fail(j.error());
  if (j->is_null()) return static_cast<const json*>(nullptr);
  return AsObject(*j);
}

}  // namespace

Status UnmarshalPayload(std::string_view text, IndexPayload& out) {
  if (text.size() > kMaxIndexPayloadBytes) {
    return Fail(Error::Wrap(ErrJsonTooLarge, fmt::format("index: {} bytes over the limit of {}", text.size(),
                                                         kMaxIndexPayloadBytes)));
  }
  IndexPayload got;
  // The reader writes into got as it goes; a parse that stops halfway leaves a partial list there,
  // which is dropped on return.
  IndexReader reader(got);
  if (auto st = sync_internal::runSax(text, reader); !st) return st;
  out = std::move(got);
  return Ok();
}

Status UnmarshalPayload(std::string_view text, ClusterConfigPayload& out) {
  auto parsed = ParseJson(text, boundedOptions(kMaxClusterConfigBytes));
  auto top = topObject(parsed);
  if (!top) return Fail(top.error());
  ClusterConfigPayload got;
  if (*top) {
    auto folders = GetOptionalArray(**top, "folders");
    if (!folders) return Fail(folders.error());
    // Summed over all folders: 600 devices in one and 500 in the next make 1100, above 1024, and
    // the second list is refused before it is copied.
    size_t devices = 0;
    if (*folders) {
      if ((*folders)->size() > kMaxClusterFolders) {
        return Fail(Error::Wrap(ErrJsonRange, fmt::format("cluster config: more than {} folders", kMaxClusterFolders)));
      }
      for (const auto& fj : **folders) {
        FolderState fs;
        // A null folder or device still takes its place in the list, with zero values.
        if (!fj.is_null()) {
          if (!fj.is_object()) return Fail(Error::Wrap(ErrJsonType, "folders: expected object"));
          if (auto st = str(fj, "room_id", fs.RoomID); !st) return st;
          auto devs = GetOptionalArray(fj, "devices");
          if (!devs) return Fail(devs.error());
          if (*devs) {
            devices += (*devs)->size();
            if (devices > kMaxClusterDevices) {
              return Fail(Error::Wrap(ErrJsonRange,
                                      fmt::format("cluster config: more than {} devices", kMaxClusterDevices)));
            }
            for (const auto& dj : **devs) {
              DeviceState d;
              if (!dj.is_null()) {
                if (!dj.is_object()) return Fail(Error::Wrap(ErrJsonType, "devices: expected object"));
                if (auto st = str(dj, "device_id", d.DeviceID); !st) return st;
                if (auto st = u64(dj, "index_id", d.IndexID); !st) return st;
                if (auto st = i64(dj, "max_sequence", d.MaxSequence); !st) return st;
              }
              fs.Devices.push_back(std::move(d));
            }
          }
        }
        got.Folders.push_back(std::move(fs));
      }
    }
  }
  out = std::move(got);
  return Ok();
}

Status UnmarshalPayload(std::string_view text, RequestPayload& out) {
  auto parsed = ParseJson(text, boundedOptions(kMaxBlockMessageBytes));
  auto top = topObject(parsed);
  if (!top) return Fail(top.error());
  RequestPayload got;
  if (*top) {
    const json& o = **top;
    // The first failure sticks: later reads are skipped and that status is returned.
    Status st = str(o, "request_id", got.RequestID);
    if (st) st = str(o, "transfer_id", got.TransferID);
    if (st) st = str(o, "room_id", got.RoomID);
    if (st) st = str(o, "rel_path", got.RelPath);
    if (st) st = i64(o, "block_index", got.BlockIndex);
    if (st) st = i64(o, "block_offset", got.BlockOffset);
    if (st) st = i64(o, "block_size", got.BlockSize);
    if (st) st = str(o, "hash", got.Hash);
    if (st) st = str(o, "file_sha256", got.FileSHA256);
    if (!st) return st;
  }
  out = std::move(got);
  return Ok();
}

Status UnmarshalPayload(std::string_view text, ResponsePayload& out) {
  auto parsed = ParseJson(text, boundedOptions(kMaxBlockMessageBytes));
  auto top = topObject(parsed);
  if (!top) return Fail(top.error());
  ResponsePayload got;
  if (*top) {
    const json& o = **top;
    Status st = str(o, "request_id", got.RequestID);
    if (st) st = str(o, "file_sha256", got.FileSHA256);
    if (st) st = str(o, "room_id", got.RoomID);
    if (st) st = str(o, "rel_path", got.RelPath);
    if (st) st = i64(o, "block_index", got.BlockIndex);
    if (st) st = str(o, "chunks_group_key", got.ChunksGroupKey);
    if (st) st = str(o, "error", got.Error);
    if (!st) return st;
  }
  out = std::move(got);
  return Ok();
}

}  // namespace pelorvane::folder
