/*
 * Compresses a buffer into one gzip member and unpacks a gzip stream under an output limit, using
 * zlib's streaming calls. Both directions loop, because zlib counts its buffers in uInt while the
 * callers' sizes are size_t: each turn hands over at most kMaxChunk bytes, then moves a position
 * on by what zlib consumed. The zlib state sits in small guards whose destructors free it on early
 * returns.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace pelorvane {

const Error ErrGzipTooLarge = Error::New("gzip: decompressed data exceeds the limit");
const Error ErrGzipCorrupt = Error::New("gzip: invalid or truncated data");

namespace {
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits for the gzip wrapper
constexpr size_t kStep = 64 * 1024;
constexpr uInt kMaxChunk = UINT_MAX / 2;

// zlib's state points back at z, so the struct must not be copied or moved once initialised.
// deflateEnd runs only when the init call worked.
struct Deflater {
  z_stream z{};
  bool ok = false;
  explicit Deflater(int level) { ok = deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

struct Inflater {
  z_stream z{};
  bool ok = false;
  Inflater() { ok = inflateInit2(&z, kGzipWindow) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

Error corrupt(const char* detail) { return Error::Wrap(ErrGzipCorrupt, detail); }
}  // namespace

Result<Bytes> GzipCompress(ByteView data, int level) {
  if (level < -1 || level > 9) return Failf("gzip: invalid compression level {}", level);
  Deflater d(level);
  if (!d.ok) return Fail("gzip: cannot initialise the compressor");
  Bytes out(deflateBound(&d.z, static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX))) + 32);
  size_t in_done = 0;
  for (;;) {
    size_t in_left = data.size() - in_done;
    d.z.next_in = const_cast<Bytef*>(data.data() + in_done);
    d.z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, kMaxChunk));
    // At least kStep bytes are free before each call, so a Z_BUF_ERROR below is no reason to stop.
    if (out.size() - d.z.total_out < kStep) out.resize(out.size() + kStep);
    d.z.next_out = out.data() + d.z.total_out;
    d.z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - d.z.total_out, kMaxChunk));
    // Z_FINISH needs the rest of the input in this call. in_left only shrinks, so the flag then
    // stays set until Z_STREAM_END.
    const bool last = in_left <= kMaxChunk;
    uInt before = d.z.avail_in;
    int rc = deflate(&d.z, last ? Z_FINISH : Z_NO_FLUSH);
    in_done += before - d.z.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Failf("gzip: compression failed ({})", rc);
  }
  out.resize(d.z.total_out);
  return out;
}

Result<Bytes> Gunzip(ByteView data, size_t max_output) {
  if (data.empty()) return Fail(corrupt("empty input"));
  Bytes out;
  size_t pos = 0;
  while (pos < data.size()) {
    // Every member, including one after the first, starts with the magic bytes.
    if (data.size() - pos < 2 || data[pos] != 0x1f || data[pos + 1] != 0x8b) {
      return Fail(corrupt(pos == 0 ? "not gzip data" : "trailing data after the last member"));
    }
    Inflater inf;
    if (!inf.ok) return Fail("gzip: cannot initialise the decompressor");
    for (;;) {
      inf.z.next_in = const_cast<Bytef*>(data.data() + pos);
      inf.z.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - pos, kMaxChunk));
      // Room for one byte past the limit shows an overflow.
      size_t room = max_output - out.size();
      // out is within max_output here, so the subtraction cannot wrap. With a limit of 10 and 4
      // bytes out, room is 7: an 11th byte proves the overflow.
      if (room < SIZE_MAX) ++room;
      size_t grow = std::min({room, std::max(kStep, out.size()), size_t{kMaxChunk}});
      size_t base = out.size();
      out.resize(base + grow);
      inf.z.next_out = out.data() + base;
      inf.z.avail_out = static_cast<uInt>(grow);
      uInt in_before = inf.z.avail_in;
      int rc = inflate(&inf.z, Z_NO_FLUSH);
      pos += in_before - inf.z.avail_in;
      out.resize(base + (grow - inf.z.avail_out));
      if (out.size() > max_output) return Fail(ErrGzipTooLarge);
      if (rc == Z_STREAM_END) break;
      // inflate can return Z_OK on the last input bytes. The next turn has none left and gets
      // Z_BUF_ERROR, so the member's end is missing.
      if (rc == Z_BUF_ERROR && inf.z.avail_in == 0 && pos == data.size()) return Fail(corrupt("truncated input"));
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(corrupt(rc == Z_DATA_ERROR ? "corrupt data" : "decompression failed"));
      }
    }
  }
  return out;
}

}  // namespace pelorvane
