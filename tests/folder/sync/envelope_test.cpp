// The peer envelope and its payloads: the JSON form peers exchange, the
// version check, the signalling kinds, and the bounds of a received index.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "folder/sync/envelope.h"

namespace pelorvane::folder {
namespace {

// Checks how envelopes and payloads are written as JSON, read back, and limited when they come
// from a peer. Reading takes two steps: ParseSignalFolderSyncText reads the envelope and keeps the
// payload as text, then DecodePayload checks the protocol version and fills a struct from that
// text. A received index entry is kept, skipped and counted, or so malformed that the whole index
// is refused. The helpers entry, jq and counters build the JSON for those cases, mostly with one
// member changed at a time.
TEST(EnvelopeTest, WrittenForm) {
  // The id has its top bit set, so it comes out as 9223372036854775809. A signed conversion would
  // print a negative number.
  IndexPayload idx{"room", 0x8000000000000001ull, {}, 0};
  auto env = NewEnvelope(kTypeIndex, "room", "devA", "", idx);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->ProtocolVer, 2);
  // The text is compared byte for byte, so member order counts. An empty addressee leaves out
  // to_device, and an empty file list is written as null.
  EXPECT_EQ(*MarshalEnvelope(*env),
            R"({"protocol_ver":2,"type":"index","room_id":"room","from_device":"devA",)"
            R"("payload":{"room_id":"room","index_id":9223372036854775809,"files":null}})");
  auto to = NewEnvelope(kTypeClusterConfig, "room", "devA", "devB",
                        ClusterConfigPayload{{FolderState{"room", {DeviceState{"devA", 7, 3}}}}});
  ASSERT_TRUE(to);
  EXPECT_EQ(*MarshalEnvelope(*to),
            R"({"protocol_ver":2,"type":"cluster_config","room_id":"room","from_device":"devA","to_device":"devB",)"
            R"("payload":{"folders":[{"room_id":"room","devices":[{"device_id":"devA","index_id":7,)"
            R"("max_sequence":3}]}]}})");
  // Room and sender are both required and share one error text, while an empty addressee is
  // allowed.
  EXPECT_EQ(NewEnvelope(kTypeIndex, "", "devA", "", idx).error().Message(), "NewEnvelope: empty roomID or fromDevice");
  EXPECT_EQ(NewEnvelope(kTypeIndex, "room", "", "", idx).error().Message(), "NewEnvelope: empty roomID or fromDevice");

  // With these fields unset, sha256, is_deleted, deleted_at, block_size and blocks_hash are left
  // out. Type 0 and the empty vector are still written, the vector as [] and not as null.
  FileInfo f;
  f.RelPath = "a/<&>.txt";
  f.RelPathLower = "a/<&>.txt";
  f.Size = 5;
  f.ModTime = 9;
  f.Sequence = 4;
  EXPECT_EQ(*MarshalPayload(f), R"({"rel_path":"a/\u003c\u0026\u003e.txt","rel_path_lower":"a/\u003c\u0026\u003e.txt",)"
                                R"("type":0,"size":5,"mtime":9,"version_vector":[],"sequence":4})");
  // Now the optional members are filled, and they must appear at their fixed places between the
  // others.
  f.SHA256 = std::string(64, 'a');
  f.IsDeleted = true;
  f.DeletedAt = 11;
  f.BlockSize = 131072;
  f.BlocksHash = "bh";
  f.VersionVector.Counters = {{"d", 2}};
  EXPECT_EQ(*MarshalPayload(f), R"({"rel_path":"a/\u003c\u0026\u003e.txt","rel_path_lower":"a/\u003c\u0026\u003e.txt",)"
                                R"("type":0,"sha256":")" + std::string(64, 'a') +
                                    R"(","size":5,"mtime":9,"version_vector":[{"id":"d","v":2}],"is_deleted":true,)"
                                    R"("deleted_at":11,"block_size":131072,"blocks_hash":"bh","sequence":4})");
  // Zero block numbers and an empty hash are written, while the empty second field and the empty
  // last one are left out.
  RequestPayload req{"r1", "", "room", "a", 0, 0, 0, "", ""};
  EXPECT_EQ(*MarshalPayload(req), R"({"request_id":"r1","room_id":"room","rel_path":"a","block_index":0,)"
                                  R"("block_offset":0,"block_size":0,"hash":""})");
  // Unlike in the request, an empty file_sha256 is written here.
  ResponsePayload resp{"r1", "", "room", "a", 2, "", ""};
  EXPECT_EQ(*MarshalPayload(resp), R"({"request_id":"r1","file_sha256":"","room_id":"room","rel_path":"a",)"
                                   R"("block_index":2,"chunks_group_key":""})");
}

// Maps envelope types to signalling kinds. The match is exact in case, so "Index" is unknown
// although "index" is not.
TEST(EnvelopeTest, SignalKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"index", "folder_sync_index"},
      {"index_update", "folder_sync_index_update"},
      {"request", "folder_sync_request"},
      {"response", "folder_sync_response"},
      {"cluster_config", "folder_sync_cluster_config"},
      {"Index", nullptr},
      {"a\"b", nullptr},
  };
  for (auto [type, kind] : cases) {
    auto got = envelopeTypeToSignal(type);
    if (kind) {
      EXPECT_EQ(*got, kind);
    } else {
      ASSERT_FALSE(got);
      // The error quotes the type as a JSON string, so a type that contains a quote mark appears
      // escaped in the message.
      std::string q;
      AppendJsonString(q, type);
      EXPECT_EQ(got.error().Message(), "envelopeTypeToSignal: unknown type " + q);
    }
  }
}

// Covers the envelope step alone. A different protocol version passes here, because DecodePayload
// is what refuses it.
TEST(EnvelopeTest, Parse) {
  struct Case {
    const char* name;
    std::string in;
    const char* err;  // nullptr: read
    std::string payload = "";
    std::string to = "";
  };
  // Twenty arrays inside one another, which is deeper than the parser accepts for a payload.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const Case cases[] = {
      {"no addressee", R"({"protocol_ver":2,"type":"index","room_id":"r","from_device":"a","payload":{"x":1}})",
       nullptr, R"({"x":1})"},
      {"addressee", R"({"protocol_ver":2,"type":"index","room_id":"r","from_device":"a","to_device":"b"})", nullptr,
       "null", "b"},
      {"payload kept as text", R"({"payload":{"b":[1.5e3,-2,"<x>",true,null],"a":{}} ,"protocol_ver":2})", nullptr,
       R"({"b":[1.5e3,-2,"\u003cx\u003e",true,null],"a":{}})"},
      {"scalar payload", R"({"payload":"text"})", nullptr, R"("text")"},
      {"unknown members skipped", R"({"extra":{"payload":[1]},"payload":[2]})", nullptr, "[2]"},
      {"other version", R"({"protocol_ver":3,"payload":{}})", nullptr, "{}"},
      {"null", "null", "ParseSignalFolderSync: nil payload"},
      {"array", "[]", "wrong JSON type"},
      {"repeated key", R"({"type":"index","type":"request"})", "duplicate key"},
      {"repeated payload", R"({"payload":1,"payload":2})", "duplicate key"},
      {"version type", R"({"protocol_ver":"2"})", "wrong JSON type"},
      {"version range", R"({"protocol_ver":65536})", "does not fit uint16"},
      {"version negative", R"({"protocol_ver":-1})", "number out of range"},
      {"room type", R"({"room_id":7})", "wrong JSON type"},
      {"deep payload", R"({"payload":)" + deep + "}", "nesting too deep"},
      {"cut", R"({"payload":{"a":)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ParseSignalFolderSyncText(c.in);
    if (c.err) {
      ASSERT_FALSE(env);
      // A part of the message is enough, so the table need not repeat the position or context
      // around it.
      EXPECT_NE(env.error().Message().find(c.err), std::string::npos) << env.error().Message();
      continue;
    }
    ASSERT_TRUE(env) << env.error().Message();
    // The payload is kept as compact text: spaces between tokens go, while member order and the
    // spelling of numbers such as 1.5e3 stay. A missing payload reads as null.
    EXPECT_EQ(env->Payload, c.payload);
    EXPECT_EQ(env->ToDevice, c.to);
  }
  // The generic form encodes the value first.
  auto generic = nlohmann::json::parse(R"({"protocol_ver":3,"type":"index","room_id":"r","payload":{"files":null}})");
  auto env = ParseSignalFolderSync(&generic);
  ASSERT_TRUE(env);
  IndexPayload idx;
  auto st = DecodePayload(&*env, &idx);
  ASSERT_FALSE(st);
  // The error can be matched by kind with errors::Is, and its text still names both versions.
  EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedProtocolVersion));
  EXPECT_EQ(st.error().Message(), "folder: unsupported protocol version: got=3 want=2");
  EXPECT_EQ(ParseSignalFolderSync(nullptr).error().Message(), "ParseSignalFolderSync: nil payload");
  EXPECT_EQ(DecodePayload(static_cast<const MessageEnvelope*>(nullptr), &idx).error().Message(),
            "DecodePayload: nil envelope");
  // The same envelope with the supported version now decodes, and "files":null gives an empty
  // list.
  env->ProtocolVer = 2;
  EXPECT_EQ(DecodePayload(&*env, static_cast<IndexPayload*>(nullptr)).error().Message(), "DecodePayload: nil target");
  ASSERT_TRUE(DecodePayload(&*env, &idx));
  EXPECT_TRUE(idx.Files.empty());
}

// Writes each payload kind and reads it back, with values at the edge of their types to show that
// nothing is rounded or lost.
TEST(EnvelopeTest, RoundTrips) {
  IndexPayload idx;
  idx.RoomID = "room";
  // The largest 64-bit value. It would change if the reader passed numbers through a double.
  idx.IndexID = ~0ull;
  FileInfo f;
  f.RelPath = "dir/a.txt";
  f.RelPathLower = "dir/a.txt";
  f.SHA256 = std::string(64, 'f');
  f.Size = 3;
  // A time of this size is far above 2^53, so it too survives only as an exact integer.
  f.ModTime = 1700000000000000000;
  f.VersionVector.Counters = {{"a", 1}, {"b", kMaxCounterValue}};
  f.Sequence = 12;
  idx.Files = {f};
  // The same struct is reused as a deleted file. It has no digest, which a reader accepts because
  // is_deleted is set.
  f.RelPath = f.RelPathLower = "gone";
  f.SHA256.clear();
  f.IsDeleted = true;
  f.DeletedAt = 5;
  idx.Files.push_back(f);
  auto env = NewEnvelope(kTypeIndexUpdate, "room", "a", "b", idx);
  auto text = MarshalEnvelope(*env);
  auto back = ParseSignalFolderSyncText(*text);
  ASSERT_TRUE(back) << back.error().Message();
  IndexPayload got;
  ASSERT_TRUE(DecodePayload(&*back, &got));
  EXPECT_EQ(got.RoomID, "room");
  EXPECT_EQ(got.IndexID, ~0ull);
  EXPECT_EQ(got.Files, idx.Files);
  EXPECT_EQ(got.Skipped, 0u);

  // The index id is unsigned and at its top, while max_sequence is signed, so -1 must come back as
  // -1.
  ClusterConfigPayload cc{{FolderState{"room", {DeviceState{"a", ~0ull, -1}}}}};
  auto ce = NewEnvelope(kTypeClusterConfig, "room", "a", "", cc);
  ClusterConfigPayload ccGot;
  auto ceBack = ParseSignalFolderSyncText(*MarshalEnvelope(*ce));
  ASSERT_TRUE(DecodePayload(&*ceBack, &ccGot));
  EXPECT_EQ(ccGot.Folders, cc.Folders);

  RequestPayload req{"0123", std::string(64, 'e'), "room", "a.txt", 3, 393216, 131072, "", std::string(64, 'd')};
  RequestPayload reqGot;
  auto reqBack = ParseSignalFolderSyncText(*MarshalEnvelope(*NewEnvelope(kTypeRequest, "room", "a", "b", req)));
  ASSERT_TRUE(DecodePayload(&*reqBack, &reqGot));
  EXPECT_EQ(reqGot, req);
  ResponsePayload resp{"0123", std::string(64, 'd'), "room", "a.txt", 3, "gk", "file_busy"};
  ResponsePayload respGot;
  // The response goes through the payload functions directly, without an envelope and so without a
  // version check.
  ASSERT_TRUE(UnmarshalPayload(*MarshalPayload(resp), respGot));
  EXPECT_EQ(respGot, resp);
}

// One index entry with some members replaced (raw JSON values).
std::string entry(const std::map<std::string, std::string>& over = {}) {
  const std::pair<const char*, std::string> base[] = {
      {"rel_path", R"("a.txt")"}, {"sha256", "\"" + std::string(64, 'c') + "\""}, {"size", "1"}, {"mtime", "2"},
      {"version_vector", R"([{"id":"d","v":1}])"}, {"sequence", "1"}};
  std::string out = "{";
  for (const auto& [k, v] : base) {
    auto it = over.find(k);
    const std::string& val = it != over.end() ? it->second : v;
    if (val.empty()) continue;
    // A size above 1 means that a member already follows the opening brace, so a comma is due even
    // when the first base member was dropped.
    out += (out.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + val;
  }
  for (const auto& [k, v] : over) {
    bool known = false;
    for (const auto& [bk, _] : base) known |= k == bk;
    // The comma comes first here without a check, so at least one base member must have been
    // written.
    if (!known) out += ",\"" + k + "\":" + v;
  }
  return out + "}";
}

// Quotes and escapes a string, so long or odd paths can be used as raw values in entry.
std::string jq(const std::string& s) {
  std::string q;
  AppendJsonString(q, s);
  return q;
}

// Makes n counters with distinct ids, since a repeated id would refuse the index instead of
// testing the bound. idBytes is the least width: three digits cover 000 to 999, and the id for
// 1000 takes four.
std::string counters(size_t n, size_t idBytes = 3) {
  std::string out = "[";
  for (size_t i = 0; i < n; i++) {
    std::string id = fmt::format("{:0{}}", i, idBytes);
    out += (i ? "," : "") + std::string(R"({"id":)") + jq(id) + R"(,"v":1})";
  }
  return out + "]";
}

// Sorts faulty entries by kind. A value of the right JSON type but outside the rules costs just
// its own entry. A wrong type, a number its integer type cannot hold, or a repeated key or counter
// id refuses the whole index.
TEST(EnvelopeTest, IndexBounds) {
  enum Want { Kept, Skipped, Refused };
  struct Case {
    const char* name;
    std::string entry;
    Want want;
  };
  // Exactly 4,096 bytes: 4,095 times p and one q. The next case adds one x and so crosses the
  // bound by a single byte.
  const std::string path4096 = std::string(4095, 'p') + "q";
  const Case cases[] = {
      {"plain", entry(), Kept},
      {"path of 4,096 bytes", entry({{"rel_path", jq(path4096)}}), Kept},
      {"path of 4,097 bytes", entry({{"rel_path", jq(path4096 + "x")}}), Skipped},
      {"empty path", entry({{"rel_path", R"("")"}}), Skipped},
      {"no path", entry({{"rel_path", ""}}), Skipped},
      {"absolute", entry({{"rel_path", R"("/etc/x")"}}), Skipped},
      {"drive", entry({{"rel_path", R"("C:/x")"}}), Skipped},
      {"empty segment", entry({{"rel_path", R"("a//b")"}}), Skipped},
      {"trailing slash", entry({{"rel_path", R"("a/")"}}), Skipped},
      {"dot", entry({{"rel_path", R"("./a")"}}), Skipped},
      {"dot dot", entry({{"rel_path", R"("a/../../b")"}}), Skipped},
      {"backslash", entry({{"rel_path", R"("a\\b")"}}), Skipped},
      {"control", entry({{"rel_path", R"("a\u0001b")"}}), Skipped},
      {"C1 control", entry({{"rel_path", R"("a\u0085b")"}}), Skipped},
      {"dots in a name", entry({{"rel_path", R"("a/..b/c.")"}}), Kept},
      {"digest", entry({{"sha256", jq(std::string(64, 'a'))}}), Kept},
      {"short digest", entry({{"sha256", jq(std::string(63, 'a'))}}), Skipped},
      {"upper-case digest", entry({{"sha256", jq(std::string(64, 'A'))}}), Skipped},
      {"empty digest", entry({{"sha256", R"("")"}}), Skipped},
      {"live file without digest", entry({{"sha256", ""}}), Skipped},
      {"deleted file without digest", entry({{"sha256", ""}, {"is_deleted", "true"}}), Kept},
      {"directory without digest", entry({{"sha256", ""}, {"type", "1"}}), Kept},
      {"counter at 2^53", entry({{"version_vector", R"([{"id":"a","v":9007199254740992}])"}}), Kept},
      {"counter above 2^53", entry({{"version_vector", R"([{"id":"a","v":9007199254740993}])"}}), Skipped},
      {"counter at 2^64-1", entry({{"version_vector", R"([{"id":"a","v":18446744073709551615}])"}}), Skipped},
      {"negative size", entry({{"size", "-1"}}), Skipped},
      {"negative mtime", entry({{"mtime", "-1"}}), Skipped},
      {"negative deleted_at", entry({{"deleted_at", "-1"}}), Skipped},
      {"1,024 counters", entry({{"version_vector", counters(1024)}}), Kept},
      {"1,025 counters", entry({{"version_vector", counters(1025)}}), Skipped},
      {"id of 256 bytes", entry({{"version_vector", counters(1, 256)}}), Kept},
      {"id of 257 bytes", entry({{"version_vector", counters(1, 257)}}), Skipped},
      {"empty id", entry({{"version_vector", R"([{"id":"","v":1}])"}}), Skipped},
      {"null vector", entry({{"version_vector", "null"}}), Kept},
      {"unknown member", entry({{"zz", R"({"a":[1,{"b":2}]})"}}), Kept},
      {"repeated id", entry({{"version_vector", R"([{"id":"a","v":1},{"id":"a","v":2}])"}}), Refused},
      {"size as text", entry({{"size", R"("1")"}}), Refused},
      {"size with fraction", entry({{"size", "1.0"}}), Refused},
      {"size beyond int64", entry({{"size", "9223372036854775808"}}), Refused},
      {"value beyond uint64", entry({{"version_vector", R"([{"id":"a","v":18446744073709551616}])"}}), Refused},
      {"negative value", entry({{"version_vector", R"([{"id":"a","v":-1}])"}}), Refused},
      {"repeated member", entry({{"zz", "1", }}) .replace(1, 0, R"("size":3,)"), Refused},
      {"vector as object", entry({{"version_vector", R"({"id":"a"})"}}), Refused},
      {"entry as array", "[]", Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good entry stands before the tested one, so a skipped entry can be seen to leave its
    // neighbour in place.
    const std::string text =
        R"({"room_id":"r","index_id":5,"files":[)" + entry({{"rel_path", R"("first")"}}) + "," + c.entry + "]}";
    IndexPayload got;
    // Marks the target, so that a write made before the refusal would show.
    got.RoomID = "before";
    auto st = UnmarshalPayload(text, got);
    if (c.want == Refused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(got.RoomID, "before");  // nothing of a refused index is kept
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Two files mean that the tested entry was kept. One file and a skip count of 1 mean that it
    // alone was dropped.
    EXPECT_EQ(got.Files.size(), c.want == Kept ? 2u : 1u);
    EXPECT_EQ(got.Skipped, c.want == Kept ? 0u : 1u);
  }

  // Top-level rules.
  const std::pair<const char*, bool> tops[] = {
      {"null", true},
      {R"({"files":null})", true},
      {R"({"index_id":18446744073709551615})", true},
      {R"({"index_id":-1})", false},
      {R"({"files":{}})", false},
      {R"({"files":[1]})", false},
      {R"({"room_id":"a","room_id":"b"})", false},
      {R"({"files":[],"files":[]})", false},
      {"[]", false},
      {R"({"files":[)", false},
  };
  // Checks the members around the list. A null index or null list is accepted, but a second
  // "files" is refused even when both lists are empty.
  for (auto [text, ok] : tops) {
    IndexPayload got;
    EXPECT_EQ(UnmarshalPayload(text, got).has_value(), ok) << text;
  }
}

// The bound applies to the entries sent, not to those kept: each null entry is skipped, yet it
// still counts.
TEST(EnvelopeTest, IndexEntryCount) {
  auto list = [](size_t n) {
    std::string s = R"({"files":[)";
    for (size_t i = 0; i < n; i++) s += i ? ",null" : "null";
    return s + "]}";
  };
  IndexPayload got;
  // Exactly at the bound the index is read. One entry more refuses all of it instead of cutting
  // the list short.
  ASSERT_TRUE(UnmarshalPayload(list(kMaxIndexEntries), got));
  EXPECT_EQ(got.Skipped, kMaxIndexEntries);
  IndexPayload over;
  auto st = UnmarshalPayload(list(kMaxIndexEntries + 1), over);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("more than 200000 entries"), std::string::npos) << st.error().Message();
}

// Splits one index into several payloads, each within an entry bound and a byte bound. Every part
// repeats the room and index id, so a receiver can read it by itself.
TEST(EnvelopeTest, IndexParts) {
  auto index = [](size_t n, size_t pathBytes) {
    IndexPayload p{"room", 9, {}, 0};
    for (size_t i = 0; i < n; i++) {
      FileInfo f;
      // The number is padded with zeros to a fixed width, so paths are distinct and entries have
      // nearly the same size.
      f.RelPath = f.RelPathLower = fmt::format("{:0{}}", i, pathBytes);
      f.SHA256 = std::string(64, 'a');
      f.VersionVector = Vector().SetExplicit("d", i + 1);
      f.Sequence = int64_t(i + 1);
      p.Files.push_back(std::move(f));
    }
    return p;
  };
  // The byte bounds below are built from this size plus one for the comma. For 60 + 4 *
  // (entryBytes + 1), the 60 covers the members around the list and leaves a little for longer
  // numbers. Four entries fit in a part, so ten split as 4, 4 and 2, which is three parts.
  const size_t entryBytes = MarshalPayload(index(1, 40).Files[0])->size();
  struct Case {
    const char* name;
    // The tighter bound decides. Thirty entries with at most 5 by count but 3 by bytes make ten
    // parts. An empty index still gives one part.
    size_t entries, maxEntries, maxBytes;
    size_t parts;  // 0: fails
  } cases[] = {
      {"within both bounds", 10, 10, 1 << 20, 1},
      {"empty", 0, 10, 1 << 20, 1},
      {"above the entry bound", 25, 10, 1 << 20, 3},
      {"above the byte bound", 10, 100, 60 + 4 * (entryBytes + 1), 3},
      {"above both", 30, 5, 60 + 3 * (entryBytes + 1), 10},
      {"an entry alone above the byte bound", 3, 10, entryBytes, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexPayload p = index(c.entries, 40);
    std::vector<std::string> parts;
    auto st = MarshalIndexParts(p, c.maxEntries, c.maxBytes, [&](std::string t) -> Status {
      parts.push_back(std::move(t));
      return Ok();
    });
    // A bound of exactly one entry leaves no place for the members around the list, so the call
    // fails instead of sending a part that is too large.
    if (c.parts == 0) {
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(parts.size(), c.parts);
    // One part is the whole payload as ever; parts read back to the index.
    if (c.parts == 1) {
      EXPECT_EQ(parts[0], *MarshalPayload(p));
    }
    std::vector<FileInfo> back;
    for (const auto& t : parts) {
      EXPECT_LE(t.size(), c.maxBytes);
      IndexPayload got;
      ASSERT_TRUE(UnmarshalPayload(t, got));
      EXPECT_EQ(got.RoomID, "room");
      EXPECT_EQ(got.IndexID, 9u);
      EXPECT_EQ(got.Skipped, 0u);
      EXPECT_LE(got.Files.size(), c.maxEntries);
      back.insert(back.end(), got.Files.begin(), got.Files.end());
    }
    // The parts joined in the order of delivery give the same list, so no entry is lost, doubled
    // or moved.
    EXPECT_EQ(back, p.Files);
  }
  // The first error of the receiver stops the parts.
  int calls = 0;
  // Thirty entries at five each would make six parts, but the first refusal must end the work
  // after one call.
  auto st = MarshalIndexParts(index(30, 4), 5, 1 << 20, [&](std::string) -> Status {
    calls++;
    return Fail("closed");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
}

// Limits a cluster config to 64 folders and 1,024 devices. Going over refuses the whole payload;
// nothing is skipped as in an index.
TEST(EnvelopeTest, ClusterConfigBounds) {
  auto folders = [](size_t nFolders, size_t nDevices) {
    std::string s = R"({"folders":[)";
    for (size_t i = 0; i < nFolders; i++) {
      s += i ? "," : "";
      s += R"({"room_id":"r","devices":[)";
      // The devices may share one id, because the bound counts list items and not distinct names.
      for (size_t d = 0; d < nDevices; d++) s += (d ? "," : "") + std::string(R"({"device_id":"x","index_id":1})");
      s += "]}";
    }
    return s + "]}";
  };
  // The device bound holds for the sum over folders: 2 times 513 is 1,026, which is refused
  // although each folder alone would pass.
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"64 folders", folders(64, 1), true},
      {"65 folders", folders(65, 1), false},
      {"1,024 devices", folders(1, 1024), true},
      {"1,025 devices", folders(1, 1025), false},
      {"over all folders", folders(2, 513), false},
      {"index id negative", R"({"folders":[{"devices":[{"index_id":-1}]}]})", false},
      {"index id top", R"({"folders":[{"devices":[{"index_id":18446744073709551615}]}]})", true},
      {"repeated key", R"({"folders":null,"folders":null})", false},
      {"null", "null", true},
  };
  for (const auto& [name, text, ok] : cases) {
    ClusterConfigPayload got;
    EXPECT_EQ(UnmarshalPayload(text, got).has_value(), ok) << name;
  }
}

// Calls the path rule directly, with bytes that are awkward to place inside the JSON cases above.
TEST(EnvelopeTest, PeerPathRule) {
  EXPECT_TRUE(validPeerRelPath("a/b c/d.txt"));
  // Two characters of three UTF-8 bytes each: names outside ASCII are accepted.
  EXPECT_TRUE(validPeerRelPath("\xe6\x96\x87\xe4\xbb\xb6"));
  // The byte 0xff cannot occur in valid UTF-8, so the path is refused for its encoding.
  EXPECT_FALSE(validPeerRelPath("a\xff"));
  // 0x7f is the DEL control character, which is refused although it lies above the usual control
  // range.
  EXPECT_FALSE(validPeerRelPath("a\x7f"));
  EXPECT_FALSE(validPeerRelPath(".."));
}

}  // namespace
}  // namespace pelorvane::folder
