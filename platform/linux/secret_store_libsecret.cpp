// The keychain through libsecret's Secret Service client.
//
// Every call runs the blocking libsecret API on a thread of its own and waits for it with a time
// limit: the Secret Service may never answer (an unlock prompt nobody sees, a hung daemon). On
// the time limit the call is cancelled and reported as an error; the thread finishes on its own
// once libsecret notices the cancellation.
//
// The Secret Service interface is used directly rather than libsecret's password helpers: those
// may fall back to libsecret's file backend, and they report a locked item as "not found".
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/secret_store.h"

namespace talvick::platform {

namespace {

using core::Error;
using core::ErrorKind;

// Entries are items with the attributes service=<service> and account=<entry name>; the schema
// name (stored as xdg:schema) keeps them apart from other programs' items with the same
// attributes.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.talvick.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

constexpr std::string_view kTimeoutText = "The keyring didn't answer in time.";
constexpr std::string_view kLockedText = "The keyring is locked.";

// The keychain's own message, without GDBus's "GDBus.Error:<name>: " prefix.
std::string message_of(const GError* err) {
  GError* copy = g_error_copy(err);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "";
  g_error_free(copy);
  return text;
}

bool is_unavailable(const GError* err) {
  if (err->domain == G_DBUS_ERROR) {
    switch (err->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  // The bus connection went away.
  return err->domain == G_IO_ERROR &&
         (err->code == G_IO_ERROR_CONNECTION_REFUSED || err->code == G_IO_ERROR_CLOSED ||
          err->code == G_IO_ERROR_NOT_CONNECTED);
}

// `doing` completes "Couldn't … ", e.g. "read pipelines-history-key from the keyring".
Error keychain_error(const GError* err, std::string_view doing) {
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED)
    return Error(ErrorKind::Unavailable, std::string(kLockedText));
  if (is_unavailable(err))
    return Error(ErrorKind::Unavailable, "The system keyring isn't available: " + message_of(err))
        .with_retryable();
  return Error(ErrorKind::Other, "Couldn't " + std::string(doing) + ": " + message_of(err));
}

// One keychain call on its own thread, shared with the waiting caller.
template <class T>
struct Call {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  core::Result<T> result;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

// Runs body(cancellable) on a new thread and waits up to `limit` for its result.
template <class T, class Body>
core::Result<T> run_limited(std::chrono::milliseconds limit, Body body) {
  auto call = std::make_shared<Call<T>>();
  try {
    std::thread([call, body = std::move(body)]() mutable {
      auto r = body(call->cancellable);
      std::lock_guard lock(call->mutex);
      call->result = std::move(r);
      call->done = true;
      call->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(ErrorKind::Other, std::string("Couldn't start the keyring call: ") + e.what());
  }
  std::unique_lock lock(call->mutex);
  if (!call->done_cv.wait_for(lock, limit, [&] { return call->done; })) {
    // The thread keeps the call alive until libsecret gives up.
    g_cancellable_cancel(call->cancellable);
    return core::fail(Error(ErrorKind::Timeout, std::string(kTimeoutText)).with_retryable());
  }
  return std::move(call->result);
}

core::Result<GRef<SecretService>> open_service(GCancellable* cancellable) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
  GErrorPtr err(raw);
  // Whatever keeps the service from being reached (no session bus, nothing serving the name)
  // means there is no keychain to use.
  if (err) {
    return core::fail(Error(ErrorKind::Unavailable,
                            "The system keyring isn't available: " + message_of(err.get()))
                          .with_retryable());
  }
  if (!service) return core::fail(ErrorKind::Unavailable, "The system keyring isn't available.");
  return GRef<SecretService>(service);
}

Attributes attributes_for(const std::string& service, const std::string& name) {
  return Attributes(secret_attributes_build(schema(), "service", service.c_str(), "account",
                                            name.c_str(), nullptr));
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(SystemSecretStoreOptions options) : options_(std::move(options)) {}

  core::Result<std::optional<std::string>> get(std::string_view name) override {
    return run_limited<std::optional<std::string>>(
        options_.time_limit,
        [service_name = options_.service,
         name = std::string(name)](GCancellable* c) -> core::Result<std::optional<std::string>> {
          auto doing = "read " + name + " from the keyring";
          auto service = TRY(open_service(c));
          auto attrs = attributes_for(service_name, name);
          GError* raw = nullptr;
          // Locked items are unlocked where the keychain can (it may ask the user); the ones
          // that stay locked are still listed, so that a locked entry is never taken for a
          // missing one.
          ItemList items(secret_service_search_sync(
              service.get(), schema(), attrs.get(),
              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                             SECRET_SEARCH_LOAD_SECRETS),
              c, &raw));
          GErrorPtr err(raw);
          if (err) return core::fail(keychain_error(err.get(), doing));
          bool locked = false;
          for (GList* l = items.get(); l; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
              locked = true;
              continue;
            }
            ValuePtr value(secret_item_get_secret(item));
            if (!value) {
              if (!secret_item_load_secret_sync(item, c, &raw)) {
                GErrorPtr load_err(raw);
                if (load_err) return core::fail(keychain_error(load_err.get(), doing));
              }
              value.reset(secret_item_get_secret(item));
            }
            if (!value) {
              return core::fail(ErrorKind::Other,
                                "Couldn't " + doing + ": the keyring gave no value.");
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::optional<std::string>(std::string(bytes, length));
          }
          if (locked) return core::fail(ErrorKind::Unavailable, std::string(kLockedText));
          return std::optional<std::string>();
        });
  }

  core::Status set(std::string_view name, std::string_view value) override {
    return run_limited<void>(
        options_.time_limit,
        [service_name = options_.service, name = std::string(name),
         value = std::string(value)](GCancellable* c) -> core::Status {
          auto service = TRY(open_service(c));
          auto attrs = attributes_for(service_name, name);
          ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "text/plain"));
          auto label = name + "." + service_name;
          GError* raw = nullptr;
          bool ok = secret_service_store_sync(service.get(), schema(), attrs.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(),
                                              secret.get(), c, &raw);
          GErrorPtr err(raw);
          if (err) return core::fail(keychain_error(err.get(), "store " + name + " in the keyring"));
          if (!ok) return core::fail(ErrorKind::Other, "Couldn't store " + name + " in the keyring.");
          return {};
        });
  }

  core::Status remove(std::string_view name) override {
    return run_limited<void>(
        options_.time_limit,
        [service_name = options_.service, name = std::string(name)](GCancellable* c) -> core::Status {
          auto service = TRY(open_service(c));
          auto attrs = attributes_for(service_name, name);
          GError* raw = nullptr;
          // False without an error means there was nothing to delete.
          secret_service_clear_sync(service.get(), schema(), attrs.get(), c, &raw);
          GErrorPtr err(raw);
          if (err) return core::fail(keychain_error(err.get(), "delete " + name + " from the keyring"));
          return {};
        });
  }

 private:
  SystemSecretStoreOptions options_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store(SystemSecretStoreOptions options) {
  return std::make_shared<LibsecretStore>(std::move(options));
}

}  // namespace talvick::platform
