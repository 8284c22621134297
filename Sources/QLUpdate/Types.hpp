// The update framework's public types: its one error type and an offered update (an item of the
// feed).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#if defined(QLU_BUILDING)
#define QLU_API __attribute__((visibility("default")))
#else
#define QLU_API
#endif

namespace qlupdate {

// An error as the framework and its delegate hand them around: a domain, a code and the text shown to
// the user. Thrown inside the framework; handed to the delegate's abort callback.
class QLU_API Error : public std::exception {
public:
    Error() = default;
    Error(std::string domain, long code, std::string message)
        : domain(std::move(domain)), code(code), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string domain;
    long code = 0;
    std::string message;
};

inline constexpr const char* kErrorDomain = "QLUpdate";

// The framework's own error codes (domain kErrorDomain).
enum ErrorCode : long {
    kNoFeedURL = 1,
    kFeedUnavailable = 2,
    kFeedTooLarge = 3,
    kFeedSignature = 4,
    kFeedMalformed = 5,
    kDownloadFailed = 6,
    kDownloadTooLarge = 7,
    kArchiveSignature = 8,
    kArchiveUnsafe = 9,
    kSealInvalid = 10,
    kNotWritable = 11,
    kInstallFailed = 12,
};

// The framework's error of a code, with its text.
QLU_API Error frameworkError(ErrorCode code);

// One update the feed offers.
struct Item {
    long build = 0;                  // the bundle's "CFBundleVersion", compared as a number
    std::string buildText;           // the same as the feed writes it
    std::string displayVersion;      // "CFBundleShortVersionString" of the offered bundle
    std::string archiveURL;          // absolute https URL of the zip archive
    std::uint64_t length = 0;        // the archive's exact size in bytes
    std::string archiveSignature;    // Base64 Ed25519 signature of the archive's bytes
    std::optional<std::string> releaseNotesURL;   // plain-text notes, fetched only when allowed
};

}  // namespace qlupdate
