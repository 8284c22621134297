/*
 * Exercises saving, reading and deleting the Figma connection against a real Secret Service
 * keyring, and checks the names under which it is stored. FigmaImport caches its last answer or
 * error, so the tests use a fresh object, readKeychain or NativeKeychain itself to see what the
 * keyring really holds. The keyring tests share one session and delete the items they add, because
 * an item left behind would change the counts and empty reads that others expect. The naming tests
 * run without that session.
 */
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Figma/ErrorText.hpp"
#include "QLCore/Figma/FigmaImport.hpp"
#include "QLCore/Figma/KeyringSession.hpp"
#include "QLCore/Figma/NativeKeychain.hpp"
#include "QLCore/Support/Bundle.hpp"

using namespace qlcore;
using Stored = FigmaImport::Stored;

namespace {

// Shared by the first failed read, the cached repeat and the failed retry, which must all show the
// user the same text.
constexpr const char* kAccess = "Quillory couldn\u2019t access your saved Figma connection. Choose Connect Figma to try "
                                "again, then approve access if the computer asks.";

using qltest::errorText;

// The secret stored under the service name, read straight from the keyring.
std::optional<std::string> itemSecret(const std::string& service) {
    // A missing item is an ordinary answer and becomes nullopt; another failure is recorded as a
    // test failure here, close to its cause.
    std::string secret;
    auto status = NativeKeychain::read(service, false, secret);
    if (status == NativeKeychain::Status::itemNotFound) return std::nullopt;
    EXPECT_EQ(status, NativeKeychain::Status::success);
    return secret;
}

// How many items the keyring holds for the service name, across every collection.
std::size_t itemCount(const std::string& service) {
    GError* error = nullptr;
    // The table is made without free functions and so borrows its keys and values: the service
    // string must outlive it.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer) service.c_str());
    g_hash_table_insert(attributes, (gpointer) "account", (gpointer) "connection");
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    // Without SECRET_SEARCH_ALL the search stops at the first match, and a duplicate item would go
    // unnoticed.
    GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    std::size_t n = g_list_length(items);
    // The list and the items in it are both ours: this drops a reference to each item and then
    // frees the list.
    g_list_free_full(items, g_object_unref);
    g_object_unref(secrets);
    g_hash_table_unref(attributes);
    return n;
}

// Base of the tests that need the keyring, started once and shared between them.
class CredentialStore : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without a keyring each test
    // reports the session's error and not a string of misleading ones.
    void SetUp() override { ASSERT_EQ(qltest::KeyringSession::shared().error(), ""); }
};

}  // namespace

TEST_F(CredentialStore, ReadCachesAndWritesCreateReplaceAndDelete) {
    FigmaImport figma("http://127.0.0.1:8123");
    // Finding nothing is an answer as well, and it is cached; the read after the next step depends
    // on that.
    EXPECT_EQ(figma.read(false), std::nullopt);

    // The half second in the expiry time shows that fractions survive the trip through JSON.
    const Stored first{"cred-1", "", "http://127.0.0.1:8123/figma-import/authorize?s=1", 1700000000.5};
    // Adds the item behind the object's back, so that its cache and the keyring disagree.
    ASSERT_EQ(NativeKeychain::add(figma.service(), true, first.json().dump()), NativeKeychain::Status::success);
    EXPECT_EQ(figma.read(false), std::nullopt);   // the cached answer, no second read
    // Goes past the cache to the keyring and so sees the item that read has just missed.
    EXPECT_EQ(figma.readKeychain(false), first);

    const Stored second{"cred-2", "", "http://127.0.0.1:8123/figma-import/authorize?s=2", 1800000000};
    // An item for this service already exists, so the write has to replace it; the count of 1
    // below rules out a second one beside it.
    figma.write(second, false);
    EXPECT_EQ(figma.read(false), second);
    EXPECT_EQ(itemCount(figma.service()), 1u);
    auto secret = itemSecret(figma.service());
    ASSERT_TRUE(secret);
    auto object = nlohmann::json::parse(*secret);
    EXPECT_EQ(object, second.json());
    // Exactly four fields are stored, so nothing extra gets into the secret.
    EXPECT_EQ(object.size(), 4u);
    // A new object has an empty cache, so this answer must come from the keyring.
    EXPECT_EQ(FigmaImport("http://127.0.0.1:8123").read(false), second);

    figma.write(std::nullopt, true);
    EXPECT_EQ(itemCount(figma.service()), 0u);
    EXPECT_EQ(figma.read(false), std::nullopt);
    figma.write(std::nullopt, false);   // nothing to delete still succeeds
    EXPECT_EQ(figma.read(false), std::nullopt);

    // Writing with no item adds one, in the default (login) collection.
    FigmaImport fresh("http://127.0.0.1:8124");
    // No item exists under this port yet, so this write takes the path that creates one.
    fresh.write(first, false);
    EXPECT_EQ(FigmaImport("http://127.0.0.1:8124").read(false), first);
    EXPECT_EQ(FigmaImport("http://127.0.0.1:8123").read(false), std::nullopt);   // another port, another item
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer) fresh.service().c_str());
    GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    // Stops the test here if the list is empty, since the lines below use its first element.
    ASSERT_EQ(g_list_length(items), 1u);
    EXPECT_TRUE(std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(items->data)))
                    .starts_with("/org/freedesktop/secrets/collection/login/"));
    // Returns a new reference to the attribute table, which is why it is released separately from
    // the item.
    GHashTable* stored = secret_item_get_attributes(SECRET_ITEM(items->data));
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(stored, "account")), "connection");
    g_hash_table_unref(stored);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    // Removes the item again, so the shared keyring is left without it.
    fresh.write(std::nullopt, true);
}

TEST_F(CredentialStore, ForeignSecretFailsWithTheDecodersErrorAndIsCached) {
    // Three ways for a secret to be foreign: text that is not JSON, an object without "expires",
    // and a credential that is a number.
    for (const char* secret : {"not json", R"({"credential": "c", "code": "", "url": "u"})",
                               R"({"credential": 7, "code": "", "url": "u", "expires": 1})"}) {
        FigmaImport figma("https://foreign.example");
        ASSERT_EQ(NativeKeychain::add(figma.service(), true, secret), NativeKeychain::Status::success);
        EXPECT_THROW(figma.read(false), nlohmann::json::exception) << secret;
        // With the item gone, a read that asked the keyring would find nothing and return nullopt.
        // The exception on the next line can therefore only come from the cache.
        ASSERT_EQ(NativeKeychain::remove(figma.service(), true), NativeKeychain::Status::success);
        EXPECT_THROW(figma.read(false), nlohmann::json::exception) << "not cached: " << secret;
        // Forgets the error, so the next read asks the keyring again and sees that the item is
        // gone.
        figma.dropCachedError();
        EXPECT_EQ(figma.read(false), std::nullopt);
    }
}

TEST_F(CredentialStore, LockedCollectionFailsWithoutPromptAndStaysCachedUntilRetry) {
    const Stored record{"cred", "", "https://locked.example/figma-import/authorize", 1};
    FigmaImport writer("https://locked.example");
    // Stored while the collection is still unlocked. The writer now also has the record in its
    // cache, which is checked after its failed writes.
    writer.write(record, true);

    qltest::KeyringSession::lockLogin();
    // A new object has nothing cached and must therefore go to the locked keyring.
    FigmaImport figma("https://locked.example");
    EXPECT_EQ(errorText([&] { figma.read(false); }), kAccess);
    // The wording depends on what was being done: changing a saved connection, removing it, or
    // saving one for an origin that had none. Each text names the action the user should repeat.
    EXPECT_EQ(errorText([&] { writer.write(Stored{"other", "", "u", 2}, false); }),
              "Quillory couldn\u2019t save the Figma connection change. Try the action again, then approve keyring "
              "access if the computer asks.");
    EXPECT_EQ(errorText([&] { writer.write(std::nullopt, false); }),
              "Quillory couldn\u2019t remove your saved Figma connection. Try Disconnect Figma again, then approve "
              "keyring access if the computer asks.");
    EXPECT_EQ(errorText([&] { FigmaImport("https://new.example").write(record, false); }),
              "Quillory couldn\u2019t save your Figma connection. Choose Connect Figma to try again, then approve "
              "keyring access if the computer asks.");
    EXPECT_EQ(writer.read(false), record);   // failed writes leave the cache as it was

    // A retry may prompt; with no prompter on this bus the unlock cannot happen and the read fails again.
    FigmaImport retry("https://locked.example");
    {
#if defined(__SANITIZE_ADDRESS__)
        // libsecret's prompt proxy lives in the blocking call's private main context, and its signal
        // subscriptions are released by idle callbacks on that context, which never run once the call
        // has returned. The leak's stack ends in GLib (no frame pointers), so no suppression can name it.
        __lsan::ScopedDisabler promptLeak;
#endif
        // Passing true lets the read ask for an unlock, unlike the reads above.
        EXPECT_EQ(errorText([&] { retry.read(true); }), kAccess);
    }

    qltest::KeyringSession::unlockLogin();
    EXPECT_EQ(errorText([&] { figma.read(false); }), kAccess);   // cached, the keyring is not asked
    figma.dropCachedError();
    // With the error dropped and the collection unlocked, the record is back unchanged, so the
    // failed replacement and removal did not reach it.
    EXPECT_EQ(figma.read(false), record);
    // The refused first save left no item behind for this origin.
    EXPECT_EQ(FigmaImport("https://new.example").read(false), std::nullopt);
    writer.write(std::nullopt, false);
}

// The build mode, host and port each go into the name, so development builds and different servers
// do not share a saved connection.
TEST(CredentialNames, ServiceNamesFollowBuildModeHostAndPort) {
    struct Case {
        std::optional<std::string> bundleID;
        const char* buildMode;
        const char* origin;
        const char* name;
    };
    // Only the exact text "release" gives the plain name; "Release" counts as development. A port
    // is added when the origin gives one, written as a number, so 08080 becomes 8080. Without a
    // bundle ID a fixed headless prefix takes its place.
    const Case cases[] = {
        {"app.quillory.Quillory", "release", "https://api.quillory.app", "app.quillory.Quillory.figma.api.quillory.app"},
        {"app.quillory.Quillory", "development", "https://api.quillory.app",
         "app.quillory.Quillory.development.figma.api.quillory.app"},
        {"app.quillory.Quillory", "Release", "https://api.quillory.app",
         "app.quillory.Quillory.development.figma.api.quillory.app"},
        {"app.quillory.Quillory", "release", "https://api.quillory.app:8443",
         "app.quillory.Quillory.figma.api.quillory.app.8443"},
        {"app.quillory.Quillory", "release", "http://127.0.0.1:08080", "app.quillory.Quillory.figma.127.0.0.1.8080"},
        {std::nullopt, "release", "https://h.example", "design.velnor.quillory.headless.figma.h.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeKeychain::service("figma", c.origin, c.bundleID, c.buildMode), c.name) << c.origin;

    // The same rules again, this time with the ID and the build mode read from the bundle's
    // Info.json. A mode that is missing, or is true and not text, falls back to development.
    std::string dir = qltest::makeTempDir("bundle");
    for (auto [info, name] : {std::pair{R"({"CFBundleIdentifier": "x.y", "QLCredentialEnvironment": "release"})",
                                        "x.y.figma.api.example"},
                              std::pair{R"({"CFBundleIdentifier": "x.y"})", "x.y.development.figma.api.example"},
                              std::pair{R"({"CFBundleIdentifier": "x.y", "QLCredentialEnvironment": true})",
                                        "x.y.development.figma.api.example"}}) {
        qltest::writeFile(dir + "/Info.json", info);
        // Set after the file is written and before the FigmaImport is built, because its service
        // name comes from that file.
        bundle::setRoot(dir);
        EXPECT_EQ(FigmaImport("https://api.example").service(), name) << info;
    }
    // The root is shared by the whole process, so it is reset before its folder is deleted.
    bundle::setRoot(std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(CredentialNames, UnsupportedOriginRefusesReadAndWrite) {
    for (const char* origin : {"http://example.com", "ftp://127.0.0.1", "api.quillory.app", "http://127.0.0.2:80"}) {
        FigmaImport figma(origin);
        EXPECT_FALSE(figma.supportedOriginScheme()) << origin;
        // Reading and deleting both stop at the origin check, with a text about the build's
        // configuration and not about keyring access.
        EXPECT_EQ(errorText([&] { figma.read(false); }), "This build has an unsupported Figma API configuration.");
        EXPECT_EQ(errorText([&] { figma.write(std::nullopt, false); }),
                  "This build has an unsupported Figma API configuration.");
    }
    // https is accepted for an ordinary host, and http for the two local names with different
    // ports.
    for (const char* origin : {"https://api.quillory.app", "http://localhost:9000", "http://127.0.0.1:1"})
        EXPECT_TRUE(FigmaImport(origin).supportedOriginScheme()) << origin;
}
