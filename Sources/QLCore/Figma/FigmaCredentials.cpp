// The import's stored connection: one keyring item per service origin and build mode, read once
// and cached (a failure as well) until the user asks again.
#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Figma/FigmaImport.hpp"
#include "QLCore/Figma/NativeKeychain.hpp"
#include "QLCore/Support/URL.hpp"

using nlohmann::json;

namespace qlcore {

namespace {

constexpr const char* kUnsupportedOrigin = "This build has an unsupported Figma API configuration.";
constexpr const char* kAccess = "Quillory couldn\u2019t access your saved Figma connection. Choose Connect Figma to try "
                                "again, then approve access if the computer asks.";
constexpr const char* kUpdate = "Quillory couldn\u2019t save the Figma connection change. Try the action again, then "
                                "approve keyring access if the computer asks.";
constexpr const char* kAdd = "Quillory couldn\u2019t save your Figma connection. Choose Connect Figma to try again, "
                             "then approve keyring access if the computer asks.";
constexpr const char* kRemove = "Quillory couldn\u2019t remove your saved Figma connection. Try Disconnect Figma "
                                "again, then approve keyring access if the computer asks.";

// Plain http is accepted only for the two loopback names, compared exactly; any other origin needs
// https. An origin that cannot be split is unsupported.
bool supportedScheme(const std::string& origin) {
    auto parts = url::split(origin);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && parts->host && (*parts->host == "127.0.0.1" || *parts->host == "localhost");
}

}  // namespace

// These four keys are the stored format that decode reads back, so both must change together.
json FigmaImport::Stored::json() const {
    return {{"credential", credential}, {"code", code}, {"url", url}, {"expires", expires}};
}

// Strict: a missing key or a wrong type throws. Through read() that exception is cached like any
// other access failure.
FigmaImport::Stored FigmaImport::Stored::decode(const std::string& text) {
    auto object = nlohmann::json::parse(text);
    return {object.at("credential").get<std::string>(), object.at("code").get<std::string>(),
            object.at("url").get<std::string>(), object.at("expires").get<double>()};
}

// An unsupported origin does not throw here but at the first read, write or call. Members
// initialise in the order the class declares them, so origin_ has to be declared before the two
// members computed from it. An empty transfer falls back to NativeTransfer::run.
FigmaImport::FigmaImport(std::string origin, Transfer transfer, CredentialLoader credentialLoader,
                         CredentialSaver credentialSaver)
    : origin_(std::move(origin)),
      supportedOriginScheme_(supportedScheme(origin_)),
      service_(NativeKeychain::service("figma", origin_)),
      credentialLoader_(std::move(credentialLoader)),
      credentialSaver_(std::move(credentialSaver)),
      transfer_(transfer ? std::move(transfer) : Transfer(&NativeTransfer::run)) {}

void FigmaImport::requireSupportedOrigin() const {
    if (!supportedOriginScheme_) throw QLError::message(kUnsupportedOrigin);
}

// A missing item means not connected and gives nothing, while a failed access throws; callers rely
// on that difference.
std::optional<FigmaImport::Stored> FigmaImport::readKeychain(bool interactive) {
    std::string secret;
    switch (NativeKeychain::read(service_, interactive, secret)) {
        case NativeKeychain::Status::itemNotFound: return std::nullopt;
        case NativeKeychain::Status::failure: throw QLError::message(kAccess);
        case NativeKeychain::Status::success: break;
    }
    return Stored::decode(secret);
}

// The cache has three states: empty (not read yet), a value that may itself be "no connection",
// and a stored exception. Once it is filled, interactive has no effect, because the keyring is not
// asked again until the cache is reset.
std::optional<FigmaImport::Stored> FigmaImport::read(bool interactive) {
    requireSupportedOrigin();
    if (!cachedCredential_) {
        try {
            cachedCredential_ = credentialLoader_ ? credentialLoader_() : readKeychain(interactive);
        } catch (...) {
            // Keeping the failure makes later reads rethrow it instead of repeating the keyring
            // access, until dropCachedError clears it.
            cachedCredential_ = std::current_exception();
        }
    }
    if (auto* error = std::get_if<std::exception_ptr>(&*cachedCredential_)) std::rethrow_exception(*error);
    return std::get<std::optional<Stored>>(*cachedCredential_);
}

// Stores a connection, or removes it when value is empty. The cache changes only after the store
// has succeeded, so a throw leaves it as it was.
void FigmaImport::write(const std::optional<Stored>& value, bool interactive) {
    requireSupportedOrigin();
    if (credentialSaver_) {
        credentialSaver_(value);
        cachedCredential_ = value;
        return;
    }
    using NativeKeychain::Status;
    if (value) {
        std::string secret = value->json().dump();
        // Update is tried first and add only when no item exists, so an existing item is replaced
        // rather than duplicated.
        Status updated = NativeKeychain::update(service_, interactive, secret);
        if (updated == Status::itemNotFound) {
            if (NativeKeychain::add(service_, interactive, secret) != Status::success) throw QLError::message(kAdd);
        } else if (updated != Status::success) {
            throw QLError::message(kUpdate);
        }
    } else if (NativeKeychain::remove(service_, interactive) == Status::failure) {
        throw QLError::message(kRemove);
    }
    cachedCredential_ = value;
}

// Clears only a cached failure. A cached connection, or a cached "none", stays and spares another
// keyring access.
void FigmaImport::dropCachedError() {
    if (cachedCredential_ && std::holds_alternative<std::exception_ptr>(*cachedCredential_)) cachedCredential_.reset();
}

}  // namespace qlcore
