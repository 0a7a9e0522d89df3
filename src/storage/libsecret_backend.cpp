// The credential store on the freedesktop Secret Service. libsecret's synchronous calls can wait
// forever on an unlock prompt, so every call runs asynchronously on one private GLib main loop and
// the caller waits for it with a deadline; a call that runs out is cancelled.
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/secret_backend.hpp"

namespace quillmarsh::secrets {

std::string entry_problem(const Entry& entry) {
  if (entry.service.empty() || entry.account.empty()) return "the entry has no name";
  // Attributes and labels travel as D-Bus strings, which must be UTF-8 without NUL.
  for (const std::string* text : {&entry.service, &entry.account, &entry.label}) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
      return "the entry name is not valid UTF-8 text";
    }
  }
  return {};
}

namespace {

// One schema for every entry, matched on its two attributes only (never on a schema name), so
// entries that secret-tool or a sibling application made are found too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.quillmarsh.desktop.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

GHashTable* attributes_of(const Entry& entry) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(table, g_strdup("account"), g_strdup(entry.account.c_str()));
  return table;
}

BackendError error_from(GError* error) {
  BackendError result{false, error != nullptr && error->message != nullptr ? error->message : "unknown failure"};
  if (error != nullptr) g_error_free(error);
  return result;
}

// The thread that owns the GLib main context on which every libsecret call starts and finishes.
// Created on first use and kept for the life of the process.
class ServiceLoop {
 public:
  static ServiceLoop& instance() {
    static ServiceLoop* loop = new ServiceLoop();
    return *loop;
  }

  void post(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  ServiceLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }

  GMainContext* context_;
  GMainLoop* loop_;
};

// One call in flight. Shared by the waiting caller and the completion callback, which may come
// after the caller has given up.
template <class T>
struct Call {
  Call() : cancellable(g_cancellable_new()) {}
  ~Call() { g_object_unref(cancellable); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void finish(BackendResult<T> outcome) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(outcome);
    done.notify_all();
  }

  std::mutex mutex;
  std::condition_variable done;
  std::optional<BackendResult<T>> result;
  GCancellable* cancellable;
};

template <class T>
using CallPtr = std::shared_ptr<Call<T>>;

// The callback's hold on a call, given to libsecret as user data.
template <class T>
gpointer hold(const CallPtr<T>& call) {
  return new CallPtr<T>(call);
}

template <class T>
CallPtr<T> release(gpointer data) {
  auto* held = static_cast<CallPtr<T>*>(data);
  CallPtr<T> call = std::move(*held);
  delete held;
  return call;
}

class LibsecretBackend final : public SecretBackend {
 public:
  explicit LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  BackendResult<void> check(const Entry& entry) override {
    if (auto problem = entry_problem(entry); !problem.empty()) return std::unexpected(BackendError{false, problem});
    return {};
  }

  BackendResult<std::string> read(const Entry& entry) override {
    return run<std::string>([entry](const CallPtr<std::string>& call) {
      GHashTable* attributes = attributes_of(entry);
      // Locked matches are unlocked first, which may show a prompt; the deadline bounds it.
      auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
      secret_service_search(nullptr, credential_schema(), attributes, flags, call->cancellable, on_searched,
                            hold(call));
      g_hash_table_unref(attributes);
    });
  }

  BackendResult<void> write(const Entry& entry, std::string_view secret) override {
    std::string text(secret);
    return run<void>([entry, text](const CallPtr<void>& call) {
      GHashTable* attributes = attributes_of(entry);
      SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
      // Stored without a schema name, as secret-tool and other programs store theirs: the item's
      // attributes are then exactly (service, account), so this write replaces an entry that another
      // program made instead of adding a second one beside it.
      secret_service_store(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT, entry.label.c_str(), value,
                           call->cancellable, on_stored, hold(call));
      secret_value_unref(value);
      g_hash_table_unref(attributes);
    });
  }

  BackendResult<void> remove(const Entry& entry) override {
    return run<void>([entry](const CallPtr<void>& call) {
      GHashTable* attributes = attributes_of(entry);
      secret_service_clear(nullptr, credential_schema(), attributes, call->cancellable, on_cleared, hold(call));
      g_hash_table_unref(attributes);
    });
  }

 private:
  template <class T>
  BackendResult<T> run(std::function<void(const CallPtr<T>&)> start) {
    auto call = std::make_shared<Call<T>>();
    ServiceLoop::instance().post([call, start = std::move(start)] { start(call); });
    std::unique_lock lock(call->mutex);
    if (!call->done.wait_for(lock, timeout_, [&] { return call->result.has_value(); })) {
      lock.unlock();
      // Cancelling also dismisses an unlock prompt that is still open.
      g_cancellable_cancel(call->cancellable);
      auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout_).count();
      char amount[32];
      std::snprintf(amount, sizeof amount, "%g", seconds);
      return std::unexpected(BackendError{
          false, std::string("the Secret Service did not answer within ") + amount + " seconds"});
    }
    return std::move(*call->result);
  }

  static void on_searched(GObject*, GAsyncResult* outcome, gpointer data) {
    auto call = release<std::string>(data);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, outcome, &error);
    if (error != nullptr) return call->finish(std::unexpected(error_from(error)));
    if (items == nullptr) return call->finish(std::unexpected(BackendError{true, "no such entry"}));

    std::optional<BackendResult<std::string>> found;
    for (GList* node = items; node != nullptr && !found; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      found = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    // Matches exist but none could be opened: the keyring stayed locked (the prompt was refused).
    if (!found) found = std::unexpected(BackendError{false, std::string(kLockedCause)});
    call->finish(std::move(*found));
  }

  static void on_stored(GObject*, GAsyncResult* outcome, gpointer data) {
    auto call = release<void>(data);
    GError* error = nullptr;
    if (!secret_service_store_finish(nullptr, outcome, &error)) return call->finish(std::unexpected(error_from(error)));
    call->finish({});
  }

  static void on_cleared(GObject*, GAsyncResult* outcome, gpointer data) {
    auto call = release<void>(data);
    GError* error = nullptr;
    gboolean deleted = secret_service_clear_finish(nullptr, outcome, &error);
    if (error != nullptr) return call->finish(std::unexpected(error_from(error)));
    if (!deleted) return call->finish(std::unexpected(BackendError{true, "no such entry"}));
    call->finish({});
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretBackend> make_libsecret_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretBackend>(timeout);
}

}  // namespace quillmarsh::secrets
