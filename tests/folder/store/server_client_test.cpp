// The folder REST client against the folder API double: the envelope rules,
// the endpoints' requests, the reply bound and the record codecs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/http_client.h"
#include "base/http_client.h"
#include "base/time_format.h"
#include "folder/store/folder_records.h"
#include "folder/store/server_client.h"
#include "folder_api_fixture.h"

namespace pelorvane::folder::testing {
namespace {

using pelorvane::testing::FolderAPI;
using pelorvane::testing::kFolderHandshakePath;
using pelorvane::testing::ScriptedResponse;

// Drives the client over HTTP against a local server and checks it from both ends: a scripted
// reply must come back as the right value or error, and a call must reach the server as the right
// request. The fixture supplies the shared client, api, server and captured logs; replies go in
// through api and recorded requests come out of server, so a reply has to be in place before the
// call that is to receive it. The account scenario switches api to stateful rooms and reads the
// effect of earlier calls through later ones. The doer and record tests use no fixture and call
// the adapter and codecs directly.
class ServerClientTest : public FolderAPIFixture {};

// Drops the value and keeps the error, so that calls returning Result<T> and calls returning a
// plain Status fit the same std::function<Status()> in the request table.
template <class T>
Status status(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

TEST_F(ServerClientTest, EnvelopeRules) {
  // The rows fill these members by position, so their order matters. Trailing members that a row
  // leaves out keep their defaults: a success row stops after deviceID, and its status of 0 is not
  // looked at.
  struct Case {
    const char* rule;
    ScriptedResponse reply;
    bool ok;
    std::string deviceID;  // on success
    int status = 0;        // of the server error; 0: another error
    std::string code;
    std::string message;
    std::string text;      // part of the error text
  };
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // With HTTP 200, the code "ok", an empty code and an empty body all count as success, while
  // another code such as "quota" is a server error even at 200. Outside 200 a body that is no
  // envelope still gives a server error, its code built from the status: 502 with HTML becomes
  // "http_502". The same HTML at 200 is a decode error instead, so a proxy's page cannot pass for
  // an empty success.
  const Case cases[] = {
      {"200 ok with data decodes it", {.status = 200, .body = FolderAPI::Envelope("ok", "", R"({"device_id":"d1"})")},
       true, "d1"},
      {"200 with an empty code and null data is an empty success",
       {.status = 200, .body = R"({"code":"","data":null})"}, true, ""},
      {"200 with an empty body is an empty success", {.status = 200, .body = ""}, true, ""},
      {"200 with another code is a server error",
       {.status = 200, .body = FolderAPI::Envelope("quota", "too many", "")}, false, "", 200, "quota", "too many",
       "folder server error: http=200 code=quota msg=too many"},
      {"502 with HTML: http_502, no message", {.status = 502, .body = html, .contentType = "text/html"}, false, "",
       502, "http_502", "", "folder server error: http=502 code=http_502 msg="},
      {"409 keeps the envelope's code", {.status = 409, .body = FolderAPI::Envelope("name_taken", "taken", "")},
       false, "", 409, "name_taken", "taken"},
      {"200 with an HTML page is no success", {.status = 200, .body = html, .contentType = "text/html"}, false, "",
       0, "", "", "folder: decode envelope: "},
      {"200 with a code of the wrong type is no success", {.status = 200, .body = R"({"code":5})"}, false, "", 0,
       "", "", "folder: decode envelope: "},
      {"data that does not fit fails", {.status = 200, .body = R"({"code":"ok","data":{"device_id":7}})"}, false,
       "", 0, "", "", "folder: decode data: "},
      {"a cut body fails", {.status = 200, .body = FolderAPI::Envelope("ok", "", R"({"device_id":"d1"})"),
                            .bodyCut = 10}, false, "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Every row uses the same path, so the reply is set again before each call.
    api->Script(kFolderHandshakePath, c.reply);
    auto r = client->Handshake(Context::Background(), HandshakeRequest{.machine_id = "m"});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(r->device_id, c.deviceID);
      // A successful result holds no error, so the checks on r.error() below must not be reached.
      continue;
    }
    auto se = AsServerError(r.error());
    // Status 0 marks failures that are not the server's verdict: an undecodable envelope, data of
    // the wrong type or a cut body. Callers can tell them apart because neither AsServerError nor
    // errors::Is matches.
    if (c.status == 0) {
      EXPECT_FALSE(se);
      EXPECT_FALSE(errors::Is(r.error(), ErrServerError));
    } else {
      // A fatal assertion, because the next lines dereference se.
      ASSERT_TRUE(se) << r.error().Message();
      EXPECT_EQ(se->HTTPStatus, c.status);
      EXPECT_EQ(se->Code, c.code);
      EXPECT_EQ(se->Message, c.message);
    }
    // Only the start is compared, since the decoder's own detail follows the prefix. The cut body
    // leaves text empty: it must fail, but its wording is not pinned.
    if (!c.text.empty()) {
      EXPECT_TRUE(r.error().Message().starts_with(c.text)) << r.error().Message();
    }
  }
}

TEST_F(ServerClientTest, ReplyOverOneMiBFailsAndDecodesNothing) {
  // The padding alone is 1048576 characters, so the whole envelope is longer than the slice taken
  // from it below.
  const std::string body = FolderAPI::Envelope("ok", "", R"({"device_id":"d1","pad":")" +
                                                             std::string(1 << 20, 'x') + "\"}");
  // 1048577 bytes, one more than 1 MiB, is the smallest reply over the bound. The slice also cuts
  // the JSON short, so a client that decoded first would report a decode error; expecting
  // ErrResponseTooLarge shows that the size is checked before that.
  std::string exact = body.substr(0, (1 << 20) + 1);
  api->Script(kFolderHandshakePath, ScriptedResponse{.status = 200, .body = exact});
  auto r = client->Handshake(Context::Background(), HandshakeRequest{.machine_id = "m"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), http::ErrResponseTooLarge)) << r.error().Message();
}

TEST_F(ServerClientTest, SessionExpiredComesBackUnchanged) {
  api->Script("/api/pv/folder/devices", ScriptedResponse{.status = 401, .body = "{}"});
  auto r = client->ListDevices(Context::Background());
  ASSERT_FALSE(r);
  // Compared with Same where the other tests use errors::Is: the session error has to arrive as
  // itself, not wrapped in a folder error, and a 401 must not turn into a server error with code
  // "http_401".
  EXPECT_TRUE(r.error().Same(auth::ErrSessionExpired));
}

TEST_F(ServerClientTest, EndpointsSendTheirRequests) {
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string method, path, target, body;
  };
  const Case cases[] = {
      {"Handshake",
       [&] {
         return status(client->Handshake(ctx, {.machine_id = "m1", .hostname = "h", .platform = "windows"}));
       },
       "POST", "/api/pv/folder/device-handshake", "/api/pv/folder/device-handshake",
       R"({"machine_id":"m1","hostname":"h","platform":"windows"})"},
      {"ListRooms", [&] { return status(client->ListRooms(ctx, false)); }, "GET",
       "/api/pv/folder/rooms", "/api/pv/folder/rooms", ""},
      {"CreateRoom", [&] { return status(client->CreateRoom(ctx, "d 1&x", "照片")); }, "POST",
       "/api/pv/folder/rooms", "/api/pv/folder/rooms?device_id=d%201%26x", R"({"display_name":"照片"})"},
      {"PatchRoom", [&] { return client->PatchRoom(ctx, "r1", "a<b"); }, "PATCH", "/api/pv/folder/rooms",
       "/api/pv/folder/rooms", R"({"room_id":"r1","display_name":"a\u003cb"})"},
      {"ArchiveRoom", [&] { return client->ArchiveRoom(ctx, "r/1"); }, "DELETE", "/api/pv/folder/rooms",
       "/api/pv/folder/rooms?room_id=r%2F1", ""},
      {"UnarchiveRoom", [&] { return client->UnarchiveRoom(ctx, "r1"); }, "POST", "/api/pv/folder/rooms/unarchive",
       "/api/pv/folder/rooms/unarchive", R"({"room_id":"r1"})"},
      {"JoinRoom", [&] { return client->JoinRoom(ctx, "r1", "d1", "C:\\Sync", R"({ "bandwidth_kbps" : 800, "a":1.5 })"); },
       "POST", "/api/pv/folder/rooms/join", "/api/pv/folder/rooms/join",
       R"({"room_id":"r1","device_id":"d1","local_path":"C:\\Sync","settings":{"bandwidth_kbps":800,"a":1.5}})"},
      {"JoinRoom without settings", [&] { return client->JoinRoom(ctx, "r1", "d1", "/p", ""); }, "POST",
       "/api/pv/folder/rooms/join", "/api/pv/folder/rooms/join", R"({"room_id":"r1","device_id":"d1","local_path":"/p"})"},
      {"LeaveRoom", [&] { return client->LeaveRoom(ctx, "r1", "d1"); }, "POST", "/api/pv/folder/rooms/leave",
       "/api/pv/folder/rooms/leave", R"({"room_id":"r1","device_id":"d1"})"},
      {"ListDevices", [&] { return status(client->ListDevices(ctx)); }, "GET",
       "/api/pv/folder/devices", "/api/pv/folder/devices", ""},
      {"PatchDeviceDisplayName", [&] { return client->PatchDeviceDisplayName(ctx, "d1", "书房"); }, "PATCH",
       "/api/pv/folder/devices", "/api/pv/folder/devices", R"({"device_id":"d1","display_name":"书房"})"},
      {"RemoveDevice", [&] { return client->RemoveDevice(ctx, "d1"); }, "DELETE", "/api/pv/folder/devices",
       "/api/pv/folder/devices?device_id=d1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row recorded, so that the count of one below also proves that a
    // call sends no second request.
    server->ClearRequests();
    auto st = c.call();
    ASSERT_TRUE(st) << st.error().Message();
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Accept").value_or(""), "application/json");
    // Content-Type is sent only along with a body; for GET and DELETE the header must be absent or
    // empty.
    EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), c.body.empty() ? "" : "application/json");
  }
  // One log line per call, with the path and never the base URL.
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  // Depends on RemoveDevice being the last row of the table; a row added after it changes the
  // expected line.
  EXPECT_EQ(logs.back(), "[folder] DELETE /api/pv/folder/devices?device_id=d1 → 200 (26 bytes)");
  for (const auto& l : logs) EXPECT_EQ(l.find("127.0.0.1"), std::string::npos) << l;
}

TEST_F(ServerClientTest, JoinRoomRefusesSettingsThatAreNotJSON) {
  // The settings go into the body as JSON, so they have to parse before a request can be built.
  // The failure therefore comes from marshalling, and the server sees nothing.
  auto st = client->JoinRoom(Context::Background(), "r1", "d1", "/p", "{bad");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("folder: marshal request: ")) << st.error().Message();
  EXPECT_TRUE(server->Requests().empty());
}

TEST(FolderDoer, TheAccountClientIsADoer) {
  // What the application passes: the account client behind the one-method interface.
  std::shared_ptr<HTTPDoer> doer = MakeDoer(std::make_shared<auth::HTTPClient>(nullptr, "https://127.0.0.1:1", false));
  auto r = doer->Do(Context::Background(), http::Request{.url = "https://127.0.0.1:2/api/pv/folder/devices"});
  ASSERT_FALSE(r);
  // No server is started here. Getting the auth package's own error back through Do shows that the
  // adapter forwards to the account client and passes its error on.
  EXPECT_TRUE(errors::Is(r.error(), auth::ErrSecureConnection)) << r.error().Message();
}

TEST_F(ServerClientTest, CreateRoomWithoutDeviceSendsNothing) {
  // The device ID would go into the query, so an empty one is refused before anything is sent,
  // with a message naming the handshake that provides it.
  auto r = client->CreateRoom(Context::Background(), "", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "folder: CreateRoom needs deviceID (do handshake first)");
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ServerClientTest, ListRoomsArchivedAndEmpty) {
  // user_uid is 2^53 + 1, the first positive integer a double cannot hold: a trip through floating
  // point would give 9007199254740992. The fractional second in archived_at checks that the
  // timestamp keeps more than whole seconds.
  const std::string rooms = R"({"items":[{"room":{"room_id":"r1","user_uid":9007199254740993,"display_name":"相册",)"
                            R"("created_at":"2024-05-01T12:00:00Z","created_by_device_id":"d1",)"
                            R"("archived_at":"2024-06-01T00:00:00.5Z"},"device_count":2}]})";
  api->Queue("/api/pv/folder/rooms", ScriptedResponse{.status = 200, .body = FolderAPI::Envelope("ok", "", rooms)});
  auto r = client->ListRooms(Context::Background(), true);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(server->Requests().back().target, "/api/pv/folder/rooms?archived=true");
  const Room& room = (*r)[0].room;
  EXPECT_EQ(room.user_uid, 9007199254740993);
  EXPECT_EQ((*r)[0].device_count, 2);
  ASSERT_TRUE(room.archived_at);
  EXPECT_EQ(room.archived_at, ParseRFC3339("2024-06-01T00:00:00.5Z"));
  // The pages get the same keys back; user_uid stays exact.
  auto text = EncodeRoomList(*r);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j[0]["room"]["user_uid"].get<int64_t>(), 9007199254740993);
  // Compares the parsed instants, not the text, so the encoder is free to spell the fraction
  // differently.
  EXPECT_EQ(*ParseRFC3339(j[0]["room"]["archived_at"].get<std::string>()), *room.archived_at);

  // An account without rooms may be answered in any of these shapes; each must give an empty list
  // and not an error.
  for (const char* data : {"", "null", R"({"items":[]})", R"({"items":null})"}) {
    SCOPED_TRACE(data);
    api->Queue("/api/pv/folder/rooms", ScriptedResponse{.status = 200, .body = FolderAPI::Envelope("ok", "", data)});
    auto empty = client->ListRooms(Context::Background(), false);
    ASSERT_TRUE(empty) << empty.error().Message();
    EXPECT_TRUE(empty->empty());
  }
}

// The double's account mode, read through the real client: what one
// device creates and joins, the other device's handshake and lists see.
TEST_F(ServerClientTest, DoubleServesRoomsOfOneAccountToTwoDevices) {
  // Must come before the first handshake, since the device IDs and rooms used below come from this
  // mode.
  api->ServeRooms();
  const Context ctx = Context::Background();
  auto a = client->Handshake(ctx, HandshakeRequest{"machine-a", "host-a", "linux", ""});
  auto b = client->Handshake(ctx, HandshakeRequest{"machine-b", "host-b", "linux", ""});
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->device_id, b->device_id);
  auto room = client->CreateRoom(ctx, a->device_id, "Docs");
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ(room->created_by_device_id, a->device_id);
  ASSERT_TRUE(client->JoinRoom(ctx, room->room_id, a->device_id, "/data/a", R"({"paused":false})"));

  // Repeating the handshake with the same machine_id must return the same device_id, not register
  // a third device. The room is listed as available because only the other device has joined it.
  auto seenByB = client->Handshake(ctx, HandshakeRequest{"machine-b", "host-b", "linux", ""});
  ASSERT_TRUE(seenByB);
  EXPECT_EQ(seenByB->device_id, b->device_id);
  EXPECT_TRUE(seenByB->joined_rooms.empty());
  ASSERT_EQ(seenByB->available_rooms.size(), 1u);
  EXPECT_EQ(seenByB->available_rooms[0].room_id, room->room_id);
  ASSERT_TRUE(client->JoinRoom(ctx, room->room_id, b->device_id, "/data/b", ""));
  auto list = client->ListRooms(ctx, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].device_count, 2);
  // Creating the room and joining it are separate calls; the members appear in the order in which
  // they joined.
  EXPECT_EQ(api->Members(room->room_id), (std::vector<std::string>{a->device_id, b->device_id}));

  auto seenByA = client->Handshake(ctx, HandshakeRequest{"machine-a", "host-a", "linux", ""});
  ASSERT_TRUE(seenByA);
  ASSERT_EQ(seenByA->joined_rooms.size(), 1u);
  EXPECT_EQ(seenByA->joined_rooms[0].local_path, "/data/a");
  // Both sides are parsed first, so spacing and key order in the stored settings do not matter
  // here.
  EXPECT_EQ(nlohmann::json::parse(seenByA->joined_rooms[0].settings), nlohmann::json::parse(R"({"paused":false})"));
  EXPECT_TRUE(seenByA->available_rooms.empty());

  ASSERT_TRUE(client->PatchDeviceDisplayName(ctx, b->device_id, "书房"));
  auto devices = client->ListDevices(ctx);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->items.size(), 2u);
  // The new name must land on the patched device alone; the other one still has an empty name.
  for (const auto& d : devices->items)
    EXPECT_EQ(d.display_name, d.device_id == b->device_id ? "书房" : "") << d.device_id;
  EXPECT_EQ(client->Handshake(ctx, HandshakeRequest{"machine-b", "host-b", "linux", ""})->display_name, "书房");

  ASSERT_TRUE(client->LeaveRoom(ctx, room->room_id, a->device_id));
  // Leaving takes out only the named device; the room stays with its other member.
  EXPECT_EQ(api->Members(room->room_id), std::vector<std::string>{b->device_id});
  EXPECT_FALSE(client->JoinRoom(ctx, "no-such-room", a->device_id, "/data/a", ""));
}

TEST(FolderRecords, ParseDeviceBandwidthBps) {
  // Kilobits per second become bytes per second: 800 * 1000 / 8 = 100000. Zero, negative, missing
  // or non-integer values and text that is no JSON object all give 0, with no error reported;
  // 800.5 is not rounded and "800" is not converted. The largest int64 would overflow when
  // multiplied, so the result is held at INT64_MAX instead of wrapping.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"bandwidth_kbps":800})", 100000},
      {R"({"bandwidth_kbps":0})", 0},
      {R"({"bandwidth_kbps":-5})", 0},
      {"", 0},
      {"not json", 0},
      {"null", 0},
      {"[800]", 0},
      {R"({"bandwidth_kbps":"800"})", 0},
      {R"({"bandwidth_kbps":800.5})", 0},
      {R"({"other":1})", 0},
      {R"({"bandwidth_kbps":9223372036854775807})", INT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDeviceBandwidthBps(text), want) << text;
}

// Settings are kept as raw JSON text, so z stays ahead of a and an explicit null becomes the text
// "null". Encoding is not a plain echo: the unknown key extra is dropped, missing room strings
// come out as "", a null room list comes out as [], and the empty top-level display_name is left
// out.
TEST(FolderRecords, HandshakeReplyKeepsSettingsAndRefusesWrongTypes) {
  auto r = DecodeHandshakeResponse(
      R"({"device_id":"d1","joined_rooms":[{"room_id":"r1","local_path":"/x","settings":{"z":1,"a":[true,null]}},)"
      R"({"room_id":"r2","settings":null}],"available_rooms":null,"extra":{}})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->joined_rooms.size(), 2u);
  EXPECT_EQ(r->joined_rooms[0].settings, R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(r->joined_rooms[1].settings, "null");
  auto text = EncodeHandshakeResponse(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"device_id":"d1","joined_rooms":[{"room_id":"r1","display_name":"","local_path":"/x",)"
                   R"("settings":{"z":1,"a":[true,null]}},{"room_id":"r2","display_name":"","local_path":"",)"
                   R"("settings":null}],"available_rooms":[]})");
  // Wrong types are refused at each level: a field, a list, a list element and the top-level value
  // itself.
  for (const char* bad : {R"({"device_id":1})", R"({"joined_rooms":{}})", R"({"joined_rooms":[1]})",
                          R"([])", R"("x")"}) {
    EXPECT_FALSE(DecodeHandshakeResponse(bad)) << bad;
  }
  EXPECT_FALSE(DecodeRoom(R"({"created_at":"yesterday"})"));
  EXPECT_FALSE(DecodeRoom(R"({"user_uid":1.5})"));
  // This is the largest uint64, which does not fit the signed user_uid; it must be refused, not
  // wrapped to -1.
  EXPECT_FALSE(DecodeRoom(R"({"user_uid":18446744073709551615})"));
}

}  // namespace
}  // namespace pelorvane::folder::testing
