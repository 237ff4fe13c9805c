/*
 * Builds a ZIP archive in memory, without ZIP64 records. Each entry's local header and body go to
 * one buffer and its central directory record to another, which is appended before the end record.
 * Entries may override the CRC and the declared size, so headers can contradict the data.
 */
#include "support/zip_writer.h"

#include <zlib.h>

namespace pelorvane::testing {

namespace {

// Low byte first, as ZIP requires: put32 of 0x04034b50 writes 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits give a bare deflate stream, without the zlib header and trailer that ZIP
  // entries don't carry.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so a single Z_FINISH call can complete.
  std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipTestEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string body = e.deflate ? rawDeflate(e.data) : e.data;
    const uint32_t crc =
        e.crc ? *e.crc : uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    const uint32_t size = e.declaredSize ? *e.declaredSize : uint32_t(e.data.size());
    const uint16_t method = e.deflate ? 8 : 0;
    // Taken before the header is appended, since the central record must point at the header's
    // first byte.
    const uint32_t offset = uint32_t(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Always the real body length, even when the uncompressed size is overridden.
    put32(out, uint32_t(body.size()));
    put32(out, size);
    put16(out, uint32_t(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, (uint32_t(e.creator) << 8) | 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, uint32_t(body.size()));
    put32(central, size);
    put16(central, uint32_t(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    const bool folder = !e.name.empty() && e.name.back() == '/';
    // Creator 3 means Unix, with the mode in the upper half: 0x81A4 becomes 0x81A40000. Otherwise
    // a trailing slash sets the DOS directory bit.
    put32(central, e.creator == 3 ? (e.mode << 16) : (folder ? 0x10 : 0));
    put32(central, offset);
    central += e.name;
  }
  // Must be read before central is appended, or it would point past the directory.
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, cdOffset);
  put16(out, 0);
  return out;
}

}  // namespace pelorvane::testing
