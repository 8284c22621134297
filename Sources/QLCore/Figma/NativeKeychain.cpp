// Reads, replaces, adds and deletes a named secret in the desktop keyring through libsecret. The
// four item calls run their work inside bracket, which takes the process-wide lock, connects to
// the service and logs a failure. read, update and remove first turn the name into item paths with
// findItems, while add stores by attributes into the default collection. The macro has to come
// before the libsecret header, which otherwise hides the path-based calls used here.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "QLCore/Figma/NativeKeychain.hpp"

#include <charconv>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <libsecret/secret.h>

#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Support/URL.hpp"

namespace qlcore::NativeKeychain {

namespace {

// The schema name takes part in the search along with the attributes, so changing it or an
// attribute name would leave items already stored unfindable. The null entry ends the attribute
// list.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.quillory.Credential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Frees the error on scope exit. It starts as null because GLib expects an empty slot, so once a
// call has set it, no further call may be given it.
struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

template <typename T>
struct Owned {
    T* value = nullptr;
    void (*free)(T*) = nullptr;
    Owned(T* v, void (*f)(T*)) : value(v), free(f) {}
    // Leaves the source null, so that only one of the two destructors frees the pointer.
    Owned(Owned&& other) noexcept : value(std::exchange(other.value, nullptr)), free(other.free) {}
    ~Owned() {
        if (value) free(value);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};
using Attributes = Owned<GHashTable>;
struct Value : Owned<SecretValue> {
    explicit Value(SecretValue* v) : Owned(v, [](SecretValue* x) { secret_value_unref(x); }) {}
};
struct Strings : Owned<gchar*> {
    explicit Strings(gchar** v) : Owned(v, [](gchar** x) { g_strfreev(x); }) {}
};

// The table owns its values but not its keys: the keys are literals and get no destructor, while
// the values are copies that g_free releases.
Attributes attributes(const std::string& service) {
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free), g_hash_table_unref);
    g_hash_table_insert(table.value, (gpointer) "service", g_strdup(service.c_str()));
    g_hash_table_insert(table.value, (gpointer) "account", g_strdup(kAccount));
    return table;
}

std::size_t count(gchar** paths) {
    std::size_t n = 0;
    while (paths && paths[n]) ++n;
    return n;
}

// Runs one item call under the lock with the shared service connection; the call answers a status
// and may leave a GError, which is logged.
Status bracket(const std::function<Status(SecretService*, GError**)>& call) {
    // The mutex is not recursive, so call must not take lock() or enter bracket again. It stays
    // held during an unlock prompt, and other keyring calls wait until the user has answered.
    std::lock_guard guard(lock());
    Error error;
    // Starts as failure so that a failed connection, which skips call, is logged too. itemNotFound
    // is an ordinary answer and is not logged.
    Status status = Status::failure;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (service) {
        status = call(service, error.out());
        g_object_unref(service);
    }
    if (status == Status::failure) {
        if (error.error)
            std::fprintf(stderr, "Quillory keyring operation failed (%s %d)\n", g_quark_to_string(error.error->domain),
                         error.error->code);
        else
            std::fprintf(stderr, "Quillory keyring operation failed\n");
    }
    return status;
}

GError* lockedError() {
    return g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "the collection is locked");
}

// The item's paths in every collection, unlocked first. Locked ones are unlocked when interactive
// (the desktop's prompt); otherwise they make the call fail. itemNotFound when there is none.
Status findItems(SecretService* service, const std::string& name, bool interactive, std::vector<std::string>& found,
                 GError** error) {
    gchar** unlockedRaw = nullptr;
    gchar** lockedRaw = nullptr;
    Attributes query = attributes(name);
    if (!secret_service_search_for_dbus_paths_sync(service, schema(), query.value, nullptr, &unlockedRaw, &lockedRaw,
                                                   error))
        return Status::failure;
    Strings unlocked(unlockedRaw), locked(lockedRaw);
    for (std::size_t i = 0; i < count(unlocked.value); ++i) found.emplace_back(unlocked.value[i]);
    if (count(locked.value) > 0) {
        // One locked match is enough to fail here, even when unlocked ones were found above.
        if (!interactive) {
            *error = lockedError();
            return Status::failure;
        }
        gchar** openedRaw = nullptr;
        secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked.value), nullptr, &openedRaw,
                                              error);
        Strings opened(openedRaw);
        if (*error) return Status::failure;
        // Unlocking can return without an error and still open fewer items, for example when the
        // user dismisses the prompt. With three locked and two opened, the call fails rather than
        // working on part of the matches.
        if (count(opened.value) < count(locked.value)) {
            *error = lockedError();
            return Status::failure;
        }
        for (std::size_t i = 0; i < count(opened.value); ++i) found.emplace_back(opened.value[i]);
    }
    return found.empty() ? Status::itemNotFound : Status::success;
}

// Whether the default collection is locked, read from the service now rather than from a cached
// property; nothing when there is no default collection.
std::optional<bool> defaultCollectionLocked(SecretService* service, GError** error) {
    gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, error);
    // An empty result with error set means the lookup failed; with error unset, there is no
    // default collection. The caller has to test error first to tell them apart.
    if (!path) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path,
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    g_free(path);
    if (!reply) return std::nullopt;
    // The property arrives as a variant inside a tuple, so the boolean is unpacked in two steps
    // and both references are released.
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    bool locked = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return locked;
}

SecretValue* jsonValue(const std::string& secret) {
    // The explicit length keeps a secret containing zero bytes whole.
    return secret_value_new(secret.data(), gssize(secret.size()), "application/json");
}

}  // namespace

std::mutex& lock() {
    static std::mutex value;
    return value;
}

std::string defaultBuildMode() { return bundle::infoString("QLCredentialEnvironment").value_or("development"); }

// The name is the lookup key, so any change to this rule cuts the program off from items stored
// earlier. Identifier "app", mode "development", feature "figma", host "localhost" and port 8080
// give "app.development.figma.localhost.8080". An origin that cannot be split leaves the name
// ending in the dot after the feature.
std::string service(const std::string& feature, const std::string& origin,
                    const std::optional<std::string>& bundleID, const std::string& buildMode) {
    std::string name = bundleID.value_or("design.velnor.quillory.headless");
    if (buildMode != "release") name += ".development";
    name += "." + feature + ".";
    if (auto parts = url::split(origin)) {
        if (parts->host) name += *parts->host;
        int port = 0;
        const std::string& text = parts->port.value_or("");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The port counts only when the whole text is a number that fits an int, and it is written
        // back from that number: "0443" becomes ".443".
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) name += "." + std::to_string(port);
    }
    return name;
}

std::string service(const std::string& feature, const std::string& origin) {
    return service(feature, origin, bundle::infoString("CFBundleIdentifier"), defaultBuildMode());
}

Status read(const std::string& name, bool interactive, std::string& secret) {
    return bracket([&](SecretService* service, GError** error) {
        std::vector<std::string> paths;
        Status found = findItems(service, name, interactive, paths, error);
        if (found != Status::success) return found;
        // Success from findItems guarantees at least one path. Matches that were already unlocked
        // come first and are preferred.
        Value value(secret_service_get_secret_for_dbus_path_sync(service, paths.front().c_str(), nullptr, error));
        if (!value.value) return Status::failure;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.value, &length);
        // The bytes belong to value, so they are copied out before it is released. On any other
        // outcome secret keeps what the caller passed in.
        secret.assign(bytes, length);
        return Status::success;
    });
}

Status update(const std::string& name, bool interactive, const std::string& secret) {
    return bracket([&](SecretService* service, GError** error) {
        std::vector<std::string> paths;
        Status found = findItems(service, name, interactive, paths, error);
        if (found != Status::success) return found;
        Value value(jsonValue(secret));
        // Matches in every collection are written, so that a later read cannot pick up an old
        // secret from another one. The first failure ends the loop, with the earlier items already
        // changed.
        for (const auto& path : paths) {
            SecretItem* item = secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, nullptr, error);
            if (!item) return Status::failure;
            bool stored = secret_item_set_secret_sync(item, value.value, nullptr, error);
            g_object_unref(item);
            if (!stored) return Status::failure;
        }
        return Status::success;
    });
}

Status add(const std::string& name, bool interactive, const std::string& secret) {
    return bracket([&](SecretService* service, GError** error) {
        if (!interactive) {
            // Storing into a locked (or missing) default collection would prompt.
            auto locked = defaultCollectionLocked(service, error);
            if (*error) return Status::failure;
            if (locked.value_or(true)) {
                *error = lockedError();
                return Status::failure;
            }
        }
        Attributes item = attributes(name);
        Value value(jsonValue(secret));
        // Only a display text: findItems searches by schema and attributes, so the label can
        // change without losing the item.
        std::string label = "Quillory (" + name + ")";
        return secret_service_store_sync(service, schema(), item.value, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         value.value, nullptr, error)
                   ? Status::success
                   : Status::failure;
    });
}

Status remove(const std::string& name, bool interactive) {
    return bracket([&](SecretService* service, GError** error) {
        std::vector<std::string> paths;
        Status found = findItems(service, name, interactive, paths, error);
        if (found != Status::success) return found;
        // Stops at the first failure; items deleted before it stay deleted, and a repeated call
        // finds just the remaining ones.
        for (const auto& path : paths)
            if (!secret_service_delete_item_dbus_path_sync(service, path.c_str(), nullptr, error)) return Status::failure;
        return Status::success;
    });
}

}  // namespace qlcore::NativeKeychain
