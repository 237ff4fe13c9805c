/*
 * Stores, reads and removes one credential through libsecret's blocking calls, each operation
 * bounded by a timeout. Save, Load and Delete share one shape: arm a Deadline, take the session
 * bus through Bus, make one libsecret call with the same two attributes, then turn the outcome
 * into an Error or a value. The Deadline has to come before the bus, since its cancellable covers
 * both the connection and the call that follows, so the two share a single timeout. Failures are
 * sorted in takeError into timed out, service absent and the rest.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "platform/session_bus.h"

namespace pelorvane::platform {

const Error ErrSecretNotFound = Error::New("secret store: no such entry");
const Error ErrSecretServiceAbsent = Error::New("secret store: no Secret Service on the session bus");
const Error ErrSecretStoreTimeout = Error::New("secret store: no answer in time");

namespace {

// Matched by the attributes alone, whatever schema name another program used.
const SecretSchema* schema() {
  // Static, because callers receive a pointer to it. The entry with the null name ends the
  // attribute table; the argument lists in Save, Load and Delete must use these same names with
  // string values and end in nullptr too.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A cancellable that the real clock cancels after the timeout.
class Deadline {
 public:
  explicit Deadline(Duration timeout)
      : cancellable_(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); }) {
    // The callback holds its own reference, so one that still runs while the Deadline is being
    // destroyed cancels a live object.
    std::shared_ptr<GCancellable> c = cancellable_;
    timer_ = Clock::Real()->AfterFunc(timeout, [c] { g_cancellable_cancel(c.get()); });
  }
  ~Deadline() { timer_->Stop(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_.get(); }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()); }

 private:
  std::shared_ptr<GCancellable> cancellable_;
  std::shared_ptr<Timer> timer_;
};

// The service is missing: nobody owns its name and nothing can start it.
bool serviceMissing(const GError* e) {
  return e->domain == G_DBUS_ERROR &&
         (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Takes ownership of e, which may be null: text and kind are read out before it is freed. The
// deadline is asked first because a cancelled call comes back as an ordinary GError and would
// otherwise pass for a general failure.
Error takeError(GError* e, const Deadline& deadline) {
  std::string text = e && e->message ? e->message : "unknown failure";
  const bool missing = e && serviceMissing(e);
  if (e) g_error_free(e);
  if (deadline.passed()) return ErrSecretStoreTimeout;
  if (missing) return Error::Detailed(ErrSecretServiceAbsent, text);
  return Error("secret store: " + text);
}

// The shared session-bus connection the library uses, held for one call.
// It must not end the process when the bus goes away (its default).
class Bus {
 public:
  Bus() = default;
  ~Bus() {
    if (conn_) g_object_unref(conn_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Status Open(const Deadline& deadline) {
    if (!SessionBusPresent()) return Fail(Error::Detailed(ErrSecretServiceAbsent, "no session bus"));
    GError* err = nullptr;
    // GIO shares one session connection per process, so turning off exit-on-close below also holds
    // for the libsecret call made afterwards.
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &err);
    if (!conn_) {
      // A bus that is named but not there is no bus.
      Error e = takeError(err, deadline);
      if (errors::Is(e, ErrSecretStoreTimeout)) return Fail(e);
      return Fail(Error::Detailed(ErrSecretServiceAbsent, "session bus: " + e.Message()));
    }
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    return Ok();
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

}  // namespace

SecretStore::SecretStore(std::string service, std::string account, Duration timeout)
    : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

Status SecretStore::Save(std::string_view secret) {
  Deadline deadline(timeout_);
  Bus bus;
  if (Status st = bus.Open(deadline); !st) return st;
  // The value is copied into memory the library wipes when it frees it.
  SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
  const std::string label = service_ + ":" + account_;
  GError* err = nullptr;
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        deadline.get(), &err, "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return Fail(takeError(err, deadline));
  return Ok();
}

Result<std::string> SecretStore::Load() {
  Deadline deadline(timeout_);
  Bus bus;
  if (Status st = bus.Open(deadline); !st) return Fail(st.error());
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.get(), &err, "service",
                                                          service_.c_str(), "account", account_.c_str(), nullptr);
  // A null value alone is ambiguous, meaning either no match or a failure, so err is tested before
  // the value.
  if (err) {
    if (value) secret_value_unref(value);
    return Fail(takeError(err, deadline));
  }
  if (!value) return Fail(ErrSecretNotFound);
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  // Built from the reported size, not up to a terminator, so zero bytes inside the secret survive.
  std::string secret(bytes ? bytes : "", bytes ? size : 0);
  secret_value_unref(value);
  return secret;
}

Status SecretStore::Delete() {
  Deadline deadline(timeout_);
  Bus bus;
  if (Status st = bus.Open(deadline); !st) return Fail(st.error());
  GError* err = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), deadline.get(), &err, "service", service_.c_str(),
                                                      "account", account_.c_str(), nullptr);
  // FALSE covers both a failure and nothing removed; only err tells them apart.
  if (err) return Fail(takeError(err, deadline));
  if (!removed) return Fail(ErrSecretNotFound);
  return Ok();
}

}  // namespace pelorvane::platform
