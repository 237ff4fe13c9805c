/*
 * Talks to the relay service over its local socket and translates between JSON replies and
 * records. A status request runs through the overloads of readHeadlessRuntimeStatus down to a
 * command function, which by default dials the socket, checks who serves it, writes one line and
 * reads until the stream ends. The reply text then goes through parseObject and a Reader that
 * copies keys into a record. Decoding does no I/O, so it also works on text from another command
 * function.
 */
#include "core/relayservice/pipe_client.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/known_folders.h"
#include "platform/local_socket.h"

namespace pelorvane::core::relayservice {

const Error ErrHeadlessUnhealthy = Error::New("headless service returned an unhealthy status");
const Error ErrHeadlessForeignServer = Error::New("headless service socket is not served by the service user");

namespace {

using nlohmann::json;

// Reads each present key into its field; a wrong type stops with an error.
struct Reader {
  const json& obj;
  // Holds the first failure. Once it is set the remaining reads do nothing, so a caller can list
  // its keys in a row and test err once at the end.
  Error err;
  void text(std::string_view key, std::string& into) {
    if (err) return;
    auto v = GetOptionalString(obj, key);
    // Two levels are told apart here: a failed result is an error, while an empty optional leaves
    // the field at the value it already had.
    if (!v) err = v.error();
    else if (*v) into = **v;
  }
  void boolean(std::string_view key, bool& into) {
    if (err) return;
    auto v = GetOptionalBool(obj, key);
    if (!v) err = v.error();
    else if (*v) into = **v;
  }
  void integer(std::string_view key, int64_t& into) {
    if (err) return;
    auto v = GetOptionalInt64(obj, key);
    if (!v) err = v.error();
    else if (*v) into = **v;
  }
};

Result<json> parseObject(std::string_view text) {
  JsonParseOptions opts;
  // This bound is fixed at 1 << 20 = 1048576 bytes, so raising maxReplyBytes in the options lets a
  // longer reply be read but not decoded.
  opts.maxBytes = kMaxHeadlessReplyBytes;
  auto doc = ParseJson(text, opts);
  if (!doc) return Fail(doc.error());
  // A valid array or number is turned away here, so the Reader can take for granted that it looks
  // up keys in an object.
  if (!doc->is_object()) return Fail(Error::Detailed(ErrJsonType, "headless reply: expected an object"));
  return std::move(*doc);
}

// Fills r in place, so fields read before a wrong type are already changed when it fails; the
// decoders drop the whole record in that case.
Status readRelay(const json& obj, HeadlessRelayLiveStatus& r) {
  Reader rd{obj, {}};
  rd.boolean("enabled", r.enabled);
  rd.boolean("delegatedToService", r.delegatedToService);
  rd.boolean("listening", r.listening);
  rd.integer("active", r.active);
  rd.integer("maxSlots", r.maxSlots);
  rd.integer("effectiveBandwidthMbps", r.effectiveBandwidthMbps);
  rd.boolean("encrypted", r.encrypted);
  rd.text("listenAddr", r.listenAddr);
  rd.boolean("paused", r.paused);
  rd.integer("pausedUntilUnix", r.pausedUntilUnix);
  if (rd.err) return Fail(rd.err);
  return Ok();
}

// Same contract as readRelay. The pause end has the same key in both objects but is stored
// separately, and nothing here compares the two.
Status readStats(const json& obj, HeadlessRelayStats& s) {
  Reader rd{obj, {}};
  rd.integer("forwardedBytesSession", s.forwardedBytesSession);
  rd.integer("forwardedSessionsSession", s.forwardedSessionsSession);
  rd.boolean("isPaused", s.isPaused);
  rd.integer("pausedUntilUnix", s.pausedUntilUnix);
  if (rd.err) return Fail(rd.err);
  return Ok();
}

// The member key of obj as an object (none when absent or null).
Result<const json*> member(const json& obj, std::string_view key) { return GetOptionalObject(obj, key); }

}  // namespace

Result<std::string> callHeadlessIPCCommand(std::string_view command, Duration timeout) {
  return callHeadlessIPCCommand(HeadlessPipeOptions{}, command, timeout);
}

Result<std::string> callHeadlessIPCCommand(const HeadlessPipeOptions& options, std::string_view command,
                                           Duration timeout) {
  if (timeout <= Duration::zero()) timeout = kHeadlessDefaultTimeout;
  const std::filesystem::path path =
      options.socketPath.empty() ? platform::CurrentSystemRoots().headlessSocket : options.socketPath;
  auto conn = platform::DialLocalSocket(path, timeout);
  if (!conn) return Fail(conn.error());
  // Whoever serves the path first would get the commands (and a room key):
  // only the service's user is talked to.
  auto peer = platform::LocalSocketPeer(conn->get());
  if (!peer) return Fail(peer.error());
  // The check must stay ahead of the write, since a configure command sent to the wrong peer could
  // not be taken back.
  if (peer->uid != options.serverUid) {
    return Fail(Error::Detailed(ErrHeadlessForeignServer, fmt::format("uid {}", peer->uid)));
  }
  std::string line(utf8::TrimSpace(command));
  // The line end is added after trimming, so a command that already ends in a newline is not sent
  // with two.
  line.push_back('\n');
  // A failed write shows in the read that follows.
  (void)platform::WriteAllUntil(conn->get(), line, std::chrono::steady_clock::now() + timeout);
  // The deadline is computed afresh, as for the write above. Connect, write and read each get the
  // full time-out, so a 1.2 s limit can add up to about 3.6 s.
  auto reply = platform::ReadToEndUntil(conn->get(), options.maxReplyBytes, std::chrono::steady_clock::now() + timeout);
  if (!reply) return Fail(reply.error());
  return std::string(utf8::TrimSpace(*reply));
}

// The options are moved into the closure, so the returned function does not depend on the caller's
// object; each call opens its own connection.
HeadlessCommandFunc HeadlessPipeCommand(HeadlessPipeOptions options) {
  return [options = std::move(options)](std::string_view command, Duration timeout) {
    return callHeadlessIPCCommand(options, command, timeout);
  };
}

Result<headlessRuntimeIPCStatus> DecodeHeadlessRuntimeStatus(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return Fail(doc.error());
  headlessRuntimeIPCStatus s;
  Reader rd{*doc, {}};
  rd.boolean("ok", s.OK);
  rd.boolean("ready", s.Ready);
  rd.boolean("connected", s.Connected);
  rd.text("version", s.Version);
  rd.text("group_key", s.GroupKey);
  rd.text("server_host", s.ServerHost);
  rd.text("client_id", s.ClientID);
  if (rd.err) return Fail(rd.err);
  // The inner pointer refers into doc, which must therefore outlive the reads. An absent object is
  // no error here and leaves the nested record at its defaults.
  auto relay = member(*doc, "relay");
  if (!relay) return Fail(relay.error());
  if (*relay) {
    if (auto st = readRelay(**relay, s.Relay); !st) return Fail(st.error());
  }
  auto stats = member(*doc, "stats");
  if (!stats) return Fail(stats.error());
  if (*stats) {
    if (auto st = readStats(**stats, s.Stats); !st) return Fail(st.error());
  }
  return s;
}

Result<HeadlessRelayLiveStatus> DecodeHeadlessRelayLiveStatus(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return Fail(doc.error());
  HeadlessRelayLiveStatus r;
  auto relay = member(*doc, "relay");
  if (!relay) return Fail(relay.error());
  // Unlike the full status, an absent object fails here; otherwise the caller would get an
  // all-default record that looks like a relay that is switched off.
  if (!*relay) return Fail(Error::Detailed(ErrJsonMissing, "relay"));
  if (auto st = readRelay(**relay, r); !st) return Fail(st.error());
  return r;
}

Result<HeadlessRelayStats> DecodeHeadlessRelayStats(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return Fail(doc.error());
  HeadlessRelayStats s;
  auto stats = member(*doc, "stats");
  if (!stats) return Fail(stats.error());
  // Fails for the same reason as in the relay decoder: zero counters should mean that the service
  // reported zero.
  if (!*stats) return Fail(Error::Detailed(ErrJsonMissing, "stats"));
  if (auto st = readStats(**stats, s); !st) return Fail(st.error());
  return s;
}

// The key names must stay in step with readRelay, readStats and DecodeHeadlessRuntimeStatus. The
// decoder ignores a key it does not know, so a misspelt one would show up only as a default value.
std::string EncodeHeadlessRuntimeStatus(const headlessRuntimeIPCStatus& s) {
  JsonWriter w;
  w.BeginObject()
      .Field("ok", s.OK)
      .Field("ready", s.Ready)
      .Field("connected", s.Connected)
      .Field("version", s.Version)
      .Field("group_key", s.GroupKey)
      .Field("server_host", s.ServerHost)
      .Field("client_id", s.ClientID);
  w.Key("relay").BeginObject()
      .Field("enabled", s.Relay.enabled)
      .Field("delegatedToService", s.Relay.delegatedToService)
      .Field("listening", s.Relay.listening)
      .Key("active").Int(s.Relay.active)
      .Key("maxSlots").Int(s.Relay.maxSlots)
      .Key("effectiveBandwidthMbps").Int(s.Relay.effectiveBandwidthMbps)
      .Field("encrypted", s.Relay.encrypted)
      .Field("listenAddr", s.Relay.listenAddr)
      .Field("paused", s.Relay.paused)
      .Key("pausedUntilUnix").Int(s.Relay.pausedUntilUnix)
      .EndObject();
  w.Key("stats").BeginObject()
      .Key("forwardedBytesSession").Int(s.Stats.forwardedBytesSession)
      .Key("forwardedSessionsSession").Int(s.Stats.forwardedSessionsSession)
      .Field("isPaused", s.Stats.isPaused)
      .Key("pausedUntilUnix").Int(s.Stats.pausedUntilUnix)
      .EndObject();
  w.EndObject();
  return w.str();
}

Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(Duration timeout) {
  return readHeadlessRuntimeStatus(HeadlessPipeOptions{}, timeout);
}

Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(const HeadlessPipeOptions& options, Duration timeout) {
  return readHeadlessRuntimeStatus(HeadlessPipeCommand(options), timeout);
}

// The other overloads end here, so the rule about "ok" is kept in one place whatever carries the
// command.
Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(const HeadlessCommandFunc& command, Duration timeout) {
  auto reply = command("status", timeout);
  if (!reply) return Fail(reply.error());
  auto status = DecodeHeadlessRuntimeStatus(*reply);
  if (!status) return Fail(status.error());
  // Tested after decoding, so malformed text reports its own error. The field starts as false, so
  // a reply of "{}" also counts as unhealthy.
  if (!status->OK) return Fail(ErrHeadlessUnhealthy);
  return status;
}

// A refusal by the service is still a successful decode: the caller has to look at ok, and error
// then carries the service's text if it sent one.
Result<HeadlessCommandReply> DecodeHeadlessCommandReply(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return Fail(doc.error());
  HeadlessCommandReply r;
  Reader rd{*doc, {}};
  rd.boolean("ok", r.ok);
  rd.text("error", r.error);
  rd.text("content", r.content);
  if (rd.err) return Fail(rd.err);
  return r;
}

std::string HeadlessConfigureCommand(const config::HeadlessRelayConfig& relay) {
  const std::string json = config::EncodeHeadlessRelayConfigJSON(relay);
  // Base64 keeps the argument free of spaces and line ends, which matters because a newline ends
  // the command. JSON text of "{}" would be sent as "configure e30=".
  return "configure " + Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// The number goes out as given, without a range check: 600 gives "pause 600", and zero or a
// negative value is passed on too.
std::string HeadlessPauseCommand(int64_t seconds) { return fmt::format("pause {}", seconds); }
std::string HeadlessLogsCommand(int64_t lines) { return fmt::format("logs {}", lines); }

}  // namespace pelorvane::core::relayservice
