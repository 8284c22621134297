/*
 * Turns an offered update into a checked bundle folder that can be renamed into place. The steps
 * run in a fixed order: refuse an oversized item, make a folder beside the installed bundle,
 * download, compare the size, verify the signature, unpack, then check the seal and the versions.
 * Each step relies on the ones before it, so the unpacker only gets bytes that the update key has
 * signed. A failure once the folder exists removes it with its contents and passes the error on.
 */
#include "QLUpdate/Prepare.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "QLUpdate/Crypto.hpp"
#include "QLUpdate/Extract.hpp"
#include "QLUpdate/Fetch.hpp"
#include "QLUpdate/Swap.hpp"

namespace qlupdate {

namespace fs = std::filesystem;

namespace {

// Whether the file holds exactly `length` bytes signed by the key. The file is mapped, not read:
// Ed25519 signs the whole message at once.
bool archiveVerifies(const std::string& path, std::uint64_t length, const std::string& publicKey,
                     const std::string& signature) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    // The size is compared before mapping because touching a mapped page beyond the end of the
    // file raises SIGBUS, and mmap refuses a length of zero.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::uint64_t(info.st_size) == length && length > 0;
    // The mapping outlives the descriptor, which can therefore be closed at once on both paths.
    void* bytes = ok ? ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (bytes == MAP_FAILED) return false;
    ok = verifyEd25519(publicKey, signature, std::string_view(static_cast<const char*>(bytes), length));
    ::munmap(bytes, length);
    return ok;
}

// A missing key or a value of another type gives an empty string instead of a JSON exception.
std::string textOr(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

StagedUpdate prepareUpdate(const PrepareRequest& request) {
    const Item& item = request.item;
    if (item.length > request.archiveLimit) throw frameworkError(kDownloadTooLarge);
    std::string pattern = stagingPrefix(request.bundle) + "XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw frameworkError(kNotWritable);
    StagedUpdate staged{buffer.data(), {}};
    try {
        std::string archive = staged.folder + "/archive.zip";
        FetchRequest fetchRequest;
        fetchRequest.url = item.archiveURL;
        fetchRequest.limit = item.length;
        fetchRequest.progress = request.progress;
        fetchToFile(fetchRequest, archive);
        std::error_code sizeError;
        if (fs::file_size(archive, sizeError) != item.length || sizeError) throw frameworkError(kDownloadFailed);
        // Nothing of the archive is unpacked before its signature holds.
        if (!archiveVerifies(archive, item.length, request.updatePublicKey, item.archiveSignature))
            throw frameworkError(kArchiveSignature);
        std::string extracted = staged.folder + "/extracted";
        extractArchive(archive, extracted, request.contentLimit);
        // A failed removal does no harm here, since the archive goes with the staging folder
        // later.
        std::error_code ignored;
        fs::remove(archive, ignored);
        staged.bundle = bundleInside(extracted);
        // The folder becomes the installed bundle: readable by everyone, writable by its owner only.
        if (::chmod(staged.bundle.c_str(), 0755) != 0) throw frameworkError(kInstallFailed);
        qlseal::Seal seal;
        try {
            seal = qlseal::verifyBundle(staged.bundle, request.requirement);
        } catch (const qlseal::SealError&) {
            throw frameworkError(kSealInvalid);
        }
        // The seal must name the very version the feed offered.
        if (textOr(seal.info, "CFBundleVersion") != item.buildText ||
            textOr(seal.info, "CFBundleShortVersionString") != item.displayVersion)
            throw frameworkError(kSealInvalid);
        return staged;
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staged.folder, ignored);
        throw;
    }
}

}  // namespace qlupdate
