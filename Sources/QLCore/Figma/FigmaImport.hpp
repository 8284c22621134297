// The frame import of the design service: the connection to the program's own web service (its
// bearer credential kept in the keyring), frame links, the export call and the checked download of
// the rendered frame. One object per process, made by the backend; every operation holds lock_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "QLCore/Figma/NativeTransfer.hpp"

namespace qlcore {

class FigmaImport {
public:
    // The stored connection; its JSON (exactly these four keys) is the keyring item's secret.
    struct Stored {
        std::string credential;
        std::string code;   // always written empty
        std::string url;    // the service's authorize address
        double expires = 0; // the service's "expires_at", seconds since 1970

        nlohmann::json json() const;
        // Throws the JSON library's own error when a key is missing or of another type.
        static Stored decode(const std::string& text);
        bool operator==(const Stored&) const = default;
    };

    using Transfer = std::function<TransferResult(const TransferRequest&, std::size_t)>;
    using CredentialLoader = std::function<std::optional<Stored>()>;
    using CredentialSaver = std::function<void(const std::optional<Stored>&)>;

    // Never fails; an unsupported origin shows when an operation runs. Without a transfer the
    // real client is used; without a loader and saver, the keyring.
    explicit FigmaImport(std::string origin, Transfer transfer = {}, CredentialLoader credentialLoader = {},
                         CredentialSaver credentialSaver = {});

    const std::string& origin() const { return origin_; }
    const std::string& service() const { return service_; }
    // https, or http on exactly 127.0.0.1 or localhost.
    bool supportedOriginScheme() const { return supportedOriginScheme_; }

    // The service's view of the connection; {"status": "disconnected"} with nothing stored.
    // retryAccess forgets a cached read failure and lets the keyring prompt.
    nlohmann::json status(bool retryAccess);
    // Ends a stored connection, asks the service for a new one and stores it: the authorize address
    // for the browser and {"status": "pending"}.
    std::pair<std::string, nlohmann::json> start();
    nlohmann::json disconnect();
    // Has the service render the frame at scale 1-4, downloads and checks the PNG, writes it into
    // folder (mode 0600): its path and the import metadata.
    std::pair<std::string, nlohmann::json> exportFrame(const std::string& link, std::int64_t scale,
                                                       const std::string& folder);

    // {"source", "url" (canonical), "source_id"} of a frame link of the design web app; nothing
    // for any other text.
    static std::optional<nlohmann::json> frameSource(const std::string& link);
    // Whether the service's image address lies on https at the web app's or the export storage's hosts.
    static bool isExportURL(const std::string& url);
    // A service-given name cleaned for display: controls and bidirectional controls dropped, 240
    // scalars at most, trimmed; the fallback when nothing is left or value is not a text.
    static std::string label(const nlohmann::json* value, const std::string& fallback);

    static constexpr const char* kWebAppHost = "figma.com";
    static constexpr const char* kExportStorageHost = "figma-alpha-api.s3.us-west-2.amazonaws.com";

    // Storage. The operations call these under lock_; nothing else may call them while an
    // operation runs.
    // The stored connection through the cache (a failure is cached too).
    std::optional<Stored> read(bool interactive);
    // One read of the keyring item.
    std::optional<Stored> readKeychain(bool interactive);
    // Stores, replaces or (nothing) deletes the item; the cache follows a success only.
    void write(const std::optional<Stored>& value, bool interactive);
    // Forgets a cached read failure (and only a failure).
    void dropCachedError();

private:
    void requireSupportedOrigin() const;
    // One JSON POST to the service's "/figma-import/<op>"; a 401 deletes the stored connection.
    nlohmann::json call(const std::string& op, const nlohmann::json& body, const std::optional<std::string>& credential);
    // Reads the stored connection (prompts allowed) and ends it at the service; whether there was
    // one. A failed call is thrown unless the connection is gone from the store since (a 401).
    bool endStoredConnection();

    std::mutex lock_;
    std::string origin_;
    bool supportedOriginScheme_ = false;
    std::string service_;
    // Empty: not read yet; a value: the last read or write succeeded; an error: the last read failed.
    std::optional<std::variant<std::optional<Stored>, std::exception_ptr>> cachedCredential_;
    CredentialLoader credentialLoader_;
    CredentialSaver credentialSaver_;
    Transfer transfer_;
};

}  // namespace qlcore
