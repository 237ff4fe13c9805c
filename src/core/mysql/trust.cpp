/*
 * Builds the CA file that a database connection is verified against. Make reads the system's roots
 * file first and, when further authorities are given, parses them strictly and writes roots plus
 * authorities to a file in a new temporary folder, which the destructor removes. The object must
 * therefore outlive every use of the path caFile() gives. ReadMySQLCAFile applies the same parser
 * to a file ahead of time and returns an error that names the path, where Make and the parser
 * return the bare ErrMySQLTrust.
 */
#include "core/mysql/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"

namespace pelorvane::core {

namespace fs = std::filesystem;

const Error ErrMySQLTrust = Error::New("database trust unavailable");

namespace {

std::unexpected<Error> unavailable() { return Fail(ErrMySQLTrust); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string pemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  std::string out;
  if (PEM_write_bio_X509(b, x) == 1) {
    char* p = nullptr;
    // The pointer refers to memory the BIO owns, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    if (n > 0) out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

Error trustError(const std::string& path, std::string_view what) {
  return Error::Detailed(ErrMySQLTrust, path + ": " + std::string(what));
}

// A regular file of at most limit bytes (a FIFO or device is refused before
// it is read).
Result<std::string> readBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the open descriptor, so the file tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(trustError(path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(trustError(path, "not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(trustError(path, std::strerror(e)));
    }
    // Checked before the append, so out never grows past limit: with a limit of 32768, a file of
    // exactly that size passes and one byte more fails.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Fail(trustError(path, "larger than " + std::to_string(limit) + " bytes"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::vector<std::string>> ParseMySQLCAs(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  if (text.size() > kMaxMySQLCAPEMChars) return unavailable();
  std::string_view rest = trimSpace(text);
  if (rest.empty()) return unavailable();
  std::vector<std::string> out;
  while (!rest.empty()) {
    // After each pass rest is either empty or starts at the next non-space character, so text
    // before, between or after the blocks fails here.
    if (!rest.starts_with(begin)) return unavailable();
    rest.remove_prefix(begin.size());
    if (rest.empty() || (rest.front() != '\n' && rest.front() != '\r')) return unavailable();
    size_t stop = rest.find(end);
    if (stop == std::string_view::npos) return unavailable();
    std::string_view body = rest.substr(0, stop);
    rest.remove_prefix(stop + end.size());
    // The end marker must be followed by white space or the end of the text; a begin marker joined
    // directly to it is refused.
    if (!rest.empty() && !isSpace(rest.front())) return unavailable();
    // Headers ("Name: value" lines) are refused; the rest is base64.
    if (body.find(':') != std::string_view::npos) return unavailable();
    std::string b64;
    for (char c : body)
      if (!isSpace(c)) b64.push_back(c);
    auto der = Base64Decode(b64);
    if (!der || der->empty()) return unavailable();
    const unsigned char* p = der->data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    // d2i_X509 moves p past the bytes it used, so a p short of the end means extra data after the
    // certificate.
    if (!cert || p != der->data() + der->size()) return unavailable();
    uint32_t flags = X509_get_extension_flags(cert.get());
    // The basic constraints extension must be present and say CA, and no extension may have failed
    // to parse.
    if ((flags & EXFLAG_INVALID) || !(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return unavailable();
    // Encoding the parsed certificate again gives uniform PEM that ends in a newline, so Make can
    // join the blocks without separators.
    std::string pem = pemOf(cert.get());
    if (pem.empty()) return unavailable();
    out.push_back(std::move(pem));
    rest = trimSpace(rest);
  }
  return out;
}

std::string SystemRootsFile() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

Result<std::string> ReadMySQLCAFile(const std::string& path) {
  auto text = readBounded(path, kMaxMySQLCAPEMChars);
  if (!text) return Fail(text.error());
  // The parse only validates here; the caller gets the file's text unchanged.
  if (!ParseMySQLCAs(*text)) return Fail(trustError(path, "not PEM CA certificates"));
  return text;
}

Result<std::unique_ptr<MySQLTrust>> MySQLTrust::Make(std::string_view caPEM) {
  std::unique_ptr<MySQLTrust> t(new MySQLTrust());
  const std::string roots = SystemRootsFile();
  // The roots may be up to 16 MiB and are only searched for a certificate marker, not parsed. This
  // runs even without further authorities, so an unreadable roots file fails here and not at
  // connection time.
  auto rootsText = readBounded(roots, 16 << 20);
  if (!rootsText || rootsText->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return unavailable();
  if (caPEM.empty()) {
    t->caFile_ = roots;
    return t;
  }
  auto cas = ParseMySQLCAs(caPEM);
  if (!cas) return unavailable();

  std::string dir = (fs::temp_directory_path() / "pv_mysqlca_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir holds the real folder name afterwards.
  if (!::mkdtemp(dir.data())) return unavailable();
  t->tempDir_ = dir;  // removed by the destructor from here on
  t->caFile_ = dir + "/ca.pem";
  int fd = ::open(t->caFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unavailable();
  std::string bundle = std::move(*rootsText);
  // Without this newline the first added begin marker could land on the same line as the roots'
  // last end marker.
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  for (const auto& pem : *cas) bundle += pem;
  size_t done = 0;
  // write may take only part of the data, so done tracks how far the bundle has got.
  while (done < bundle.size()) {
    ssize_t n = ::write(fd, bundle.data() + done, bundle.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return unavailable();
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed until now, so its result decides whether the
  // bundle counts as written.
  if (::close(fd) != 0) return unavailable();
  return t;
}

MySQLTrust::~MySQLTrust() {
  if (!tempDir_.empty()) {
    // With an error_code remove_all reports file system errors there and does not throw them out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(tempDir_, ec);
  }
}

}  // namespace pelorvane::core
