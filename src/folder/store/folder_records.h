// The records of the folder REST API, with their JSON codecs. Keys are the
// wire's; times are RFC 3339 text; room settings are raw JSON owned by the
// server and passed through unchanged (compact form, key order kept).
//
// Decoders read like the server's encoder expects: unknown keys are skipped,
// a null or missing key leaves the field empty, a wrong type fails the
// whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::folder {

struct HandshakeRequest {
  std::string machine_id;
  std::string hostname;
  std::string platform;
  std::string os_version;  // left out when empty
};

struct HandshakeRoomConfig {
  std::string room_id;
  std::string display_name;
  std::string local_path;  // data only: checked by whoever opens it
  std::string settings;    // raw JSON; empty when absent (written as null)
};

struct HandshakeRoomAvailable {
  std::string room_id;
  std::string display_name;
};

struct HandshakeResponse {
  std::string device_id;
  std::string display_name;  // left out when empty
  std::vector<HandshakeRoomConfig> joined_rooms;
  std::vector<HandshakeRoomAvailable> available_rooms;
};

// Times: nullopt is the zero time ("0001-01-01T00:00:00Z" where the key is
// always written, left out where it is optional).
struct Room {
  std::string room_id;
  int64_t user_uid = 0;
  std::string display_name;
  std::optional<WallTime> created_at;
  std::string created_by_device_id;
  std::optional<WallTime> archived_at;  // present for an archived room
};

struct RoomListItem {
  Room room;
  int64_t device_count = 0;
};

struct Device {
  std::string device_id;
  int64_t user_uid = 0;
  std::string machine_id;
  std::string hostname;
  std::string platform;
  std::string display_name;  // the three strings: left out when empty
  std::string ip;
  std::string os_version;
  std::optional<WallTime> registered_at;
  std::optional<WallTime> last_seen;
  std::optional<WallTime> removed_at;  // left out when unset
};

struct DevicesResponse {
  std::vector<Device> items;
};

// The content of "folder-cache.json".
struct LocalCache {
  std::string device_id;
  std::string display_name;  // left out when empty
  std::string machine_id;
  std::string hostname;
  std::string platform;
  std::optional<WallTime> last_handshake_at;
  std::vector<HandshakeRoomConfig> joined_rooms;
  std::vector<HandshakeRoomAvailable> available_rooms;
};

// Decoders of JSON text (at most 1 MiB; "null" gives an empty record).
Result<HandshakeResponse> DecodeHandshakeResponse(std::string_view json);
Result<std::vector<RoomListItem>> DecodeRoomList(std::string_view json);  // {"items":[...]}
Result<Room> DecodeRoom(std::string_view json);
Result<DevicesResponse> DecodeDevicesResponse(std::string_view json);
// At most 2 MiB; only an object is a record.
Result<LocalCache> DecodeLocalCache(std::string_view json);

// Compact encoders, for the server and the pages.
Result<std::string> EncodeHandshakeRequest(const HandshakeRequest& r);
Result<std::string> EncodeHandshakeResponse(const HandshakeResponse& r);
Result<std::string> EncodeRoom(const Room& r);
Result<std::string> EncodeRoomList(const std::vector<RoomListItem>& items);  // a JSON list
Result<std::string> EncodeDevice(const Device& d);
Result<std::string> EncodeDevicesResponse(const DevicesResponse& r);
Result<std::string> EncodeLocalCache(const LocalCache& c);  // compact; the file indents it

// The bandwidth_kbps of a room's settings in bytes per second (times 125,
// capped at the largest signed 64-bit value); 0 when the text is empty, is
// not an object of that shape, or the value is not a positive integer.
int64_t ParseDeviceBandwidthBps(std::string_view settings);

}  // namespace pelorvane::folder
