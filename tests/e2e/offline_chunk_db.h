// A real MariaDB over TLS holding one offline delivery's chunks, read only
// through a definer's procedure (pv_offline_read_chunk) that also counts the
// reads, by a user of its own; and the download grant that names it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "support/mariadb_server.h"

namespace pelorvane::e2e {

// The whole content of a file ("" when it cannot be read).
inline std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A launcher of client processes that see hosts as their /etc/hosts (a
// mount namespace of their own).
inline std::vector<std::string> withHostsFile(const std::filesystem::path& hosts) {
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind " + hosts.string() + " /etc/hosts && exec \"$0\""};
}

struct OfflineChunkDB {
  static constexpr int64_t kChunk = 256 << 10;
  // The database's test host name and the setting that lets the client use it.
  static constexpr const char* kHost = "db-1.mysql.offline.test";
  static constexpr const char* kHostSuffixSetting = "PELORVANE_OFFLINE_MYSQL_HOST_SUFFIX=.mysql.offline.test";

  std::unique_ptr<testing::MariaDbServer> server;
  std::string name, q, leaseID, user, password;

  // A server whose certificate holds host, with the tables, the procedure
  // and the user; "" or why not.
  std::string start(const std::string& host) {
    std::string why;
    server = testing::MariaDbServer::Start(&why, {host});
    if (!server) return why;
    name = "pv_offline_" + HexEncode(*RandomBytes(6));
    q = "`" + name + "`";
    auto u = UUID::NewV4();
    leaseID = u->String();
    user = "pvdl_" + HexEncode(ByteView(u->bytes().data(), u->bytes().size())).substr(0, 24);
    password = HexEncode(*RandomBytes(16));
    for (const std::string& sql : {
             "CREATE DATABASE " + q,
             "CREATE TABLE " + q + ".chunks (idx BIGINT PRIMARY KEY, data LONGBLOB NOT NULL, digest VARCHAR(64) NOT NULL)",
             "CREATE TABLE " + q + ".chunk_reads (n BIGINT AUTO_INCREMENT PRIMARY KEY, idx BIGINT NOT NULL)",
             "CREATE DEFINER = CURRENT_USER PROCEDURE " + q +
                 ".pv_offline_read_chunk(IN p_idx BIGINT) SQL SECURITY DEFINER BEGIN "
                 "INSERT INTO chunk_reads (idx) VALUES (p_idx); SELECT data, digest FROM chunks WHERE idx = p_idx; END",
             "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "' REQUIRE SSL",
             "GRANT EXECUTE ON PROCEDURE " + q + ".pv_offline_read_chunk TO '" + user + "'@'%'",
         }) {
      Status st = server->Exec(sql);
      if (!st) return sql + ": " + st.error().Message();
    }
    return {};
  }

  // Chunk reads so far (-1 when the count cannot be read).
  int64_t reads() const {
    auto n = server->Scalar("SELECT COUNT(*) FROM " + q + ".chunk_reads");
    return n ? std::stoll(*n) : -1;
  }

  // The grant of delivery id, living 240 s (a grant lives at most 300 s; the
  // client asks again before it ends).
  nlohmann::json grant(const std::string& id, const std::string& host, const std::string& fileName, int64_t size,
                       const std::string& sha) const {
    using namespace std::chrono_literals;
    const WallTime expires = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now() + 240s);
    return {{"deliveryId", id}, {"fileName", fileName}, {"sizeBytes", size},   {"sha256", sha},
            {"status", "downloading"}, {"leaseId", leaseID}, {"expiresAt", FormatRFC3339(expires)},
            {"endpoint", host}, {"port", server->port()}, {"database", name}, {"username", user},
            {"password", password}, {"chunkBytes", kChunk}};
  }
};

}  // namespace pelorvane::e2e
