/*
 * Keeps the account API key in the OS credential store, with a key file as the fall-back.
 * KeychainStore turns the raw entry's errors into those of the store, and APIKeyStore chooses
 * between the two places. A failed save, or a load that fails for a reason other than a missing
 * entry, sets a flag under mu_ that stays set, and later saves and loads then use the file.
 * Deletes ask both places whatever the flag says.
 */
#include "auth/api_key_store.h"

#include <cstdio>

#include "auth/key_file.h"
#include "base/files.h"

namespace pelorvane::auth {

const Error ErrKeychainEntryMissing = Error::New("keychain: no such entry");
const Error ErrKeychainAbsent = Error::New("keychain: no credential service");
const Error ErrKeychainEmptyKey = Error::New("auth/keychain: empty sk");
const Error ErrKeychainUnavailable = Error::New("auth/keychain: keychain unavailable");
const Error ErrEmptyKey = Error::New("auth: empty sk");

namespace {
// Joined so that errors::Is still finds the cause; APIKeyStore::DeleteAPIKey relies on this to
// recognise ErrKeychainAbsent.
Error unavailable(const Error& cause) { return errors::Join(ErrKeychainUnavailable, cause); }
}  // namespace

Status KeychainStore::SaveAPIKey(std::string_view key) {
  if (key.empty()) return Fail(ErrKeychainEmptyKey);
  if (!keychain_) return Fail(unavailable(ErrKeychainAbsent));
  if (Status st = keychain_->Save(key); !st) return Fail(unavailable(st.error()));
  return Ok();
}

Result<std::string> KeychainStore::LoadAPIKey() {
  if (!keychain_) return Fail(unavailable(ErrKeychainAbsent));
  auto key = keychain_->Load();
  if (key) return key;
  // Returned without ErrKeychainUnavailable, so a user who is merely signed out does not switch
  // the store to the file.
  if (errors::Is(key.error(), ErrKeychainEntryMissing)) return Fail(ErrAPIKeyNotFound);
  return Fail(unavailable(key.error()));
}

Status KeychainStore::DeleteAPIKey() {
  if (!keychain_) return Fail(unavailable(ErrKeychainAbsent));
  Status st = keychain_->Delete();
  if (st || errors::Is(st.error(), ErrKeychainEntryMissing)) return Ok();
  return Fail(unavailable(st.error()));
}

APIKeyStore::APIKeyStore(std::shared_ptr<Keychain> keychain, std::filesystem::path confPath,
                         platform::DataProtection protection, AuthLog log)
    : keychain_(std::move(keychain)),
      confPath_(std::move(confPath)),
      protection_(std::move(protection)),
      log_(std::move(log)) {}

void APIKeyStore::logf(std::string_view line) {
  if (log_) {
    log_(line);
  } else {
    // The precision bounds the print, because a string_view need not end in a NUL.
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  }
}

void APIKeyStore::markUnavailable() {
  std::lock_guard lk(mu_);
  keychainUnavailable_ = true;
}

// mu_ guards the flag alone and is released before any store or file access. Callers must put
// saves and deletes in order themselves, as HTTPClient does with credentialMu_.
bool APIKeyStore::KeychainMarkedUnavailable() {
  std::lock_guard lk(mu_);
  return keychainUnavailable_;
}

Status APIKeyStore::SaveAPIKey(std::string_view key) {
  if (key.empty()) return Fail(ErrEmptyKey);
  if (!KeychainMarkedUnavailable()) {
    Status st = keychain_.SaveAPIKey(key);
    if (st) {
      // The file never shadows the entry.
      (void)deleteFromConfig();
      return Ok();
    }
    logf("[auth] keychain unavailable: " + st.error().Message() + " — falling back to conf.ini");
    markUnavailable();
  }
  // The file is written first: if that fails, the old keychain entry is still there and the error
  // is returned.
  if (Status st = saveToConfig(key); !st) return st;
  // An entry left from before would be read first by the next process.
  (void)keychain_.DeleteAPIKey();
  return Ok();
}

Result<std::string> APIKeyStore::LoadAPIKey() {
  if (!KeychainMarkedUnavailable()) {
    auto key = keychain_.LoadAPIKey();
    if (key) return key;
    // A missing entry also goes on to the file, where an earlier process may have put the key, but
    // leaves the flag unset so that the next save tries the keychain again.
    if (!errors::Is(key.error(), ErrAPIKeyNotFound)) {
      logf("[auth] keychain load failed: " + key.error().Message() + " — falling back to conf.ini");
      markUnavailable();
    }
  }
  return loadFromConfig();
}

Status APIKeyStore::DeleteAPIKey() {
  // Asked even after a failure: an entry left there would sign the user in again.
  Error keychainErr;
  if (Status st = keychain_.DeleteAPIKey(); !st && !errors::Is(st.error(), ErrKeychainAbsent)) {
    logf("[auth] keychain delete failed: " + st.error().Message());
    keychainErr = st.error();
  }
  // The file is cleared even when the keychain delete failed; the keychain's error is then the one
  // reported.
  Status file = deleteFromConfig();
  if (keychainErr) return Fail(keychainErr);
  return file;
}

Status APIKeyStore::saveToConfig(std::string_view key) {
  std::vector<std::string> lines;
  if (auto read = ReadKeyFileLines(confPath_)) {
    lines = std::move(*read);
  } else if (!errors::Is(read.error(), ErrNotExist)) {
    return Fail(read.error());
  }
  auto line = ProtectedKeyLine(key, protection_);
  if (!line) return Fail(Error::Wrap(line.error(), "auth: protect api key"));
  if (Status st = WriteKeyFileLines(confPath_, UpdateAuthSection(lines, *line)); !st) {
    return Fail(Error::Wrap(st.error(), "auth: write conf.ini"));
  }
  return Ok();
}

Result<std::string> APIKeyStore::loadFromConfig() {
  auto lines = ReadKeyFileLines(confPath_);
  if (!lines) {
    if (errors::Is(lines.error(), ErrNotExist)) return Fail(ErrAPIKeyNotFound);
    return Fail(lines.error());
  }
  auto key = ReadAuthAPIKey(*lines, protection_);
  // A key that cannot be recovered from the lines is reported as not stored, which callers treat
  // as signed out.
  if (!key) return Fail(ErrAPIKeyNotFound);
  return std::move(*key);
}

Status APIKeyStore::deleteFromConfig() {
  auto lines = ReadKeyFileLines(confPath_);
  if (!lines) {
    if (errors::Is(lines.error(), ErrNotExist)) return Ok();
    return Fail(lines.error());
  }
  auto kept = RemoveAuthAPIKey(*lines);
  // With no key line to remove, the file is not rewritten.
  if (!kept) return Ok();
  if (Status st = WriteKeyFileLines(confPath_, *kept); !st) return Fail(Error::Wrap(st.error(), "auth: write conf.ini"));
  return Ok();
}

}  // namespace pelorvane::auth
