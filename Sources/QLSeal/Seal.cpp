/*
 * Writes and checks the signed record of a bundle folder. Sealing hashes the tree into one JSON
 * text, signs those bytes and stores both in the seal folder. Checking verifies the signature
 * before the text is parsed, and only then compares the tree, or the running executable, with the
 * digests listed there. Both directions share one tree walk and one file opener, so they apply the
 * same rules on links and modes. Refusals are thrown as SealError; only the query for the running
 * copy turns them into an empty result.
 */
#include "QLSeal/Seal.hpp"
#include "QLSeal/Descriptor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qlseal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEd25519KeySize = 32;
// Also the read limit for the signature file, so a longer one is refused while it is being read.
constexpr std::size_t kEd25519SignatureSize = 64;
// A seal lists every file of the bundle; far more than any bundle of ours needs.
constexpr std::size_t kMaxSealSize = 64u << 20;

// Lets unique_ptr release the OpenSSL key on every way out, a thrown SealError included.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

using qlseal::Descriptor;

// Looks at the group and other write bits alone: 0644 and 0755 pass, 0664 and 0646 do not.
bool writableByOthers(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Writes the high half of each byte first, so 0x3F becomes "3f". Lower case matters: digests are
// compared as text, and isDigest() takes no capitals.
std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// SHA-256 of everything that can be read from the descriptor.
std::string hashDescriptor(int fd, const std::string& name) {
    Digest md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw SealError("could not start a digest");
    std::vector<unsigned char> buffer(1u << 20);
    for (;;) {
        // Reading starts at the descriptor's current offset, so callers must pass one that nothing
        // has been read from yet.
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SealError("could not read " + name + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(md.get(), buffer.data(), std::size_t(got)) != 1) throw SealError("could not digest " + name);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) throw SealError("could not digest " + name);
    return hexOf(digest, length);
}

// Opens a file of the bundle without following a final symbolic link and makes sure it is still a
// regular file that only its owner may write.
int openSealedFile(const std::string& path, const std::string& name) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, a link in the last place of the path makes open() fail with ELOOP.
        if (errno == ELOOP) throw SealError("symbolic link: " + name);
        if (errno == ENOENT) throw SealError("missing: " + name);
        throw SealError("could not open " + name + ": " + std::strerror(errno));
    }
    // Kind and mode come from the open descriptor, not the path, so they describe the very file
    // whose bytes are read next. No Descriptor owns fd yet, so each throw below has to close it
    // first.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw SealError("not a regular file: " + name);
    }
    if (writableByOthers(st.st_mode)) {
        ::close(fd);
        throw SealError("writable by others: " + name);
    }
    // The caller now owns the descriptor and must close it.
    return fd;
}

// Reads a whole file into memory. The limit is tested after each block of at most 64 KiB, so the
// text can outgrow it by no more than one block before the file is refused; exactly limit bytes
// still pass.
std::string readSmallFile(const std::string& path, const std::string& name, std::size_t limit) {
    Descriptor fd(openSealedFile(path, name));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SealError("could not read " + name);
        }
        if (got == 0) break;
        bytes.append(buffer, std::size_t(got));
        if (bytes.size() > limit) throw SealError("too large: " + name);
    }
    return bytes;
}

// Resolves links and dots, so that names can later be cut from paths, and the running executable's
// path compared, by plain text prefix. The folder's own mode is checked here because the tree walk
// begins with its children.
std::string canonicalFolder(const std::string& bundle) {
    std::error_code error;
    fs::path root = fs::canonical(bundle, error);
    if (error) throw SealError("no bundle folder at " + bundle);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw SealError("not a folder: " + bundle);
    if (writableByOthers(st.st_mode)) throw SealError("writable by others: the bundle folder");
    return root.string();
}

// Every file of the bundle outside Seal/, by relative path, with its digest. Refuses symbolic links,
// special files and anything group- or other-writable. With checkSealFolder, Seal/ must hold
// exactly the two seal files; otherwise Seal/ is not looked at.
std::map<std::string, std::string> hashTree(const std::string& root, bool checkSealFolder) {
    std::vector<std::string> names;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
    if (error) throw SealError("could not list the bundle folder");
    for (; it != end; it.increment(error)) {
        if (error) throw SealError("could not list the bundle folder: " + error.message());
        const fs::path& path = it->path();
        // The added 1 drops the slash after the root: with root /opt/app, the file /opt/app/bin/x
        // is recorded as bin/x.
        std::string name = path.string().substr(root.size() + 1);
        struct stat st {};
        // lstat() describes a link itself; stat() would report its target, and the link test below
        // could not succeed.
        if (::lstat(path.c_str(), &st) != 0) throw SealError("could not inspect " + name);
        if (S_ISLNK(st.st_mode)) throw SealError("symbolic link: " + name);
        if (writableByOthers(st.st_mode)) throw SealError("writable by others: " + name);
        if (S_ISDIR(st.st_mode)) {
            // Only the top-level folder of this name is special; a deeper one is walked and hashed
            // like any other. Its files cannot be listed, since the seal would then have to
            // contain its own digest.
            if (it.depth() == 0 && name == kSealFolder) {
                it.disable_recursion_pending();
                if (!checkSealFolder) continue;
                for (const auto& inner : fs::directory_iterator(path, error)) {
                    std::string innerName = name + "/" + inner.path().filename().string();
                    if (innerName != kSealFile && innerName != kSignatureFile) throw SealError("not sealed: " + innerName);
                    // The two seal files' own kind and mode are checked when they are read.
                }
                if (error) throw SealError("could not list " + name);
            }
            // Folders must pass the link and mode tests but get no entry of their own.
            continue;
        }
        if (!S_ISREG(st.st_mode)) throw SealError("not a regular file: " + name);
        names.push_back(std::move(name));
    }

    // One slot per name, sized before any thread starts: each worker writes only the elements it
    // claimed, so the digests need no lock.
    std::vector<std::string> digests(names.size());
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::optional<std::string> failure;
    auto work = [&] {
        for (;;) {
            // Each index goes to exactly one worker. A worker ends when the index it draws lies
            // past the last name.
            std::size_t i = next.fetch_add(1);
            if (i >= names.size()) return;
            try {
                Descriptor fd(openSealedFile(root + "/" + names[i], names[i]));
                digests[i] = hashDescriptor(fd.get(), names[i]);
            } catch (const SealError& e) {
                std::lock_guard guard(failureLock);
                if (!failure) failure = e.what();
                // Pushing the counter to the end stops the other workers at their next claim;
                // files already being hashed are finished first. With several bad files, the one
                // reported is whichever took the lock first.
                next = names.size();
            }
        }
    };
    // Start-up waits for this check, so the files are hashed on every core.
    std::size_t threads = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, names.size()});
    // The calling thread works too, so one fewer is started: 16 cores and 3 files give a count of
    // 3 and two new threads. With no files the count is 0, none is started and work() returns at
    // once.
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    // All workers must have ended before failure and digests are read without the lock.
    for (auto& thread : pool) thread.join();
    if (failure) throw SealError(*failure);

    // The map sorts by name, so the order in which the file system lists the folder has no effect
    // on the seal's text.
    std::map<std::string, std::string> tree;
    for (std::size_t i = 0; i < names.size(); ++i) tree.emplace(std::move(names[i]), std::move(digests[i]));
    return tree;
}

// The public key from its base64 text; only the one canonical spelling of 32 bytes is taken.
Key publicKeyFromText(const std::string& text) {
    if (text.size() != 44) throw SealError("the maker key is not an Ed25519 public key");
    // 44 characters are 11 groups of four, and EVP_DecodeBlock counts padding as decoded bytes, so
    // it returns 33 and writes that many; the key is the first 32.
    unsigned char raw[33];
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(text.data()), int(text.size())) != 33)
        throw SealError("the maker key is not an Ed25519 public key");
    // Several texts can decode to the same 32 bytes, for example when unused bits of the last
    // digit are set; encoding again and comparing leaves one. The 45th byte takes the NUL that
    // EVP_EncodeBlock appends.
    unsigned char again[45];
    EVP_EncodeBlock(again, raw, int(kEd25519KeySize));
    if (std::memcmp(again, text.data(), text.size()) != 0) throw SealError("the maker key is not an Ed25519 public key");
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, kEd25519KeySize));
    if (!key) throw SealError("the maker key is not an Ed25519 public key");
    return key;
}

// Other key types are refused here because sign() names no digest and has room for an Ed25519
// signature only.
Key privateKeyFromFile(const std::string& file) {
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) throw SealError("could not open the key file " + file);
    Key key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
    // Closed before the result is examined, so the throw below leaves no open file behind.
    std::fclose(in);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw SealError("the key file holds no Ed25519 private key: " + file);
    return key;
}

// Ed25519 takes the whole message in one call and no separate digest, hence the null digest and
// the one-shot EVP_DigestSign. length goes in as the room available and comes back as the size
// written.
std::string sign(const std::string& bytes, EVP_PKEY* key) {
    Digest md(EVP_MD_CTX_new());
    unsigned char signature[kEd25519SignatureSize];
    std::size_t length = sizeof signature;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        throw SealError("could not sign the seal");
    return std::string(reinterpret_cast<const char*>(signature), length);
}

// A wrong size, an OpenSSL failure and a bad signature all give false. The results are compared
// with 1 because OpenSSL can also report errors as negative numbers, which would count as true.
bool verifies(const std::string& bytes, const std::string& signature, EVP_PKEY* key) {
    if (signature.size() != kEd25519SignatureSize) return false;
    Digest md(EVP_MD_CTX_new());
    return md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

// O_EXCL demands that the file does not exist yet, which holds because writeSeal() has just made
// the folder afresh. fchmod() sets the mode regardless of the umask.
void writeNewFile(const std::string& path, const std::string& bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0644) != 0) throw SealError("could not write " + path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw SealError("could not write " + path);
        // write() may take only part of the bytes; the next round continues after them.
        done += std::size_t(put);
    }
    // A write error can surface only when the data reaches the disk, so success is not reported
    // before this.
    if (::fsync(fd.get()) != 0) throw SealError("could not write " + path);
}

// Accepts exactly the form hexOf() gives a SHA-256: 32 bytes as 64 lower-case digits.
bool isDigest(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The key and Info.json are read before the former seal is removed, so a fault in either leaves
// that seal in place. A failure after the removal leaves the bundle without a complete seal, and
// sealing must be run again.
void writeSeal(const std::string& bundle, const std::string& privateKeyFile, const std::string& bundleIdentifier,
               const std::string& teamIdentifier) {
    std::string root = canonicalFolder(bundle);
    Key key = privateKeyFromFile(privateKeyFile);
    // The last argument turns a syntax error into a discarded value instead of an exception;
    // is_object() then refuses it along with arrays, numbers and the like.
    auto info = nlohmann::json::parse(readSmallFile(root + "/Info.json", "Info.json", kMaxSealSize), nullptr, false);
    if (!info.is_object()) throw SealError("Info.json does not hold an object");

    std::error_code error;
    fs::remove_all(root + "/" + kSealFolder, error);
    if (error) throw SealError("could not remove the former seal");
    nlohmann::json seal = {{"bundleIdentifier", bundleIdentifier},
                           {"teamIdentifier", teamIdentifier},
                           {"info", info},
                           {"files", hashTree(root, false)}};
    std::string bytes;
    try {
        // dump() without arguments gives the compact form that readSeal() insists on. These exact
        // bytes are signed and written; serialising again with other settings would break the
        // signature.
        bytes = seal.dump();
    } catch (const nlohmann::json::exception&) {
        throw SealError("a file name or Info.json is not UTF-8 text");
    }
    std::string signature = sign(bytes, key.get());

    std::string folder = root + "/" + kSealFolder;
    // The umask can narrow the mode given to mkdir(), so chmod() sets it again.
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0) throw SealError("could not make " + folder);
    writeNewFile(root + "/" + kSealFile, bytes);
    writeNewFile(root + "/" + kSignatureFile, signature);
}

// The signature is verified over the raw bytes before they are parsed, so the steps after it work
// only on text that the holder of the maker's key signed.
Seal readSeal(const std::string& bundle, const Requirement& requirement) {
    Seal out;
    out.bundle = canonicalFolder(bundle);
    Key key = publicKeyFromText(requirement.makerPublicKey);
    std::string bytes = readSmallFile(out.bundle + "/" + kSealFile, kSealFile, kMaxSealSize);
    std::string signature = readSmallFile(out.bundle + "/" + kSignatureFile, kSignatureFile, kEd25519SignatureSize);
    if (!verifies(bytes, signature, key.get())) throw SealError("the seal's signature does not verify");

    auto seal = nlohmann::json::parse(bytes, nullptr, false);
    // contains() has to come before each [], which would insert a null member if the name were
    // absent. The size test refuses members beyond these four.
    if (!seal.is_object() || seal.size() != 4 || !seal.contains("bundleIdentifier") ||
        !seal["bundleIdentifier"].is_string() || !seal.contains("teamIdentifier") || !seal["teamIdentifier"].is_string() ||
        !seal.contains("info") || !seal["info"].is_object() || !seal.contains("files") || !seal["files"].is_object())
        throw SealError("the seal is not a seal record");
    // Extra blanks, repeated names or another member order are lost in parsing, so a text that has
    // them no longer equals its own dump().
    if (seal.dump() != bytes) throw SealError("the seal is not written in its one compact form");
    if (seal["bundleIdentifier"] != requirement.bundleIdentifier) throw SealError("the seal names another bundle identifier");
    if (seal["teamIdentifier"] != requirement.teamIdentifier) throw SealError("the seal names another team");
    for (const auto& [name, digest] : seal["files"].items()) {
        if (!isDigest(digest)) throw SealError("the seal's entry for " + name + " is not a digest");
        out.files.emplace(name, digest.get<std::string>());
    }
    out.info = std::move(seal["info"]);
    return out;
}

// Compares both ways: every sealed name must be found with its digest, then every found name must
// be sealed. A renamed file is therefore reported as missing under its old name.
void checkContents(const Seal& seal) {
    std::map<std::string, std::string> found = hashTree(seal.bundle, true);
    for (const auto& [name, digest] : seal.files) {
        auto it = found.find(name);
        if (it == found.end()) throw SealError("missing: " + name);
        if (it->second != digest) throw SealError("changed: " + name);
    }
    for (const auto& [name, digest] : found)
        if (!seal.files.count(name)) throw SealError("not sealed: " + name);
}

// The descriptor opened first refers to the executing image itself, even if its path has since
// been renamed or removed. The later steps tie the path, the seal's entry and this image together.
void checkRunning(const Seal& seal) {
    Descriptor running(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat image {};
    if (running.get() < 0 || ::fstat(running.get(), &image) != 0) throw SealError("the running executable cannot be read");
    char buffer[PATH_MAX];
    // readlink() adds no NUL, so the text is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) throw SealError("the running executable has no path");
    std::string path(buffer, std::size_t(length));
    // The link names a file that is gone once the running image's path was unlinked or renamed over.
    const std::string deleted = " (deleted)";
    // A file may really bear a name with this ending, so the suffix counts only when nothing
    // exists at the full path.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        ::access(path.c_str(), F_OK) != 0)
        throw SealError("the running executable was replaced");
    // The slash is part of the prefix: with the bundle at /opt/app, /opt/app2/run must not pass as
    // inside it.
    if (path.size() <= seal.bundle.size() + 1 || path.compare(0, seal.bundle.size() + 1, seal.bundle + "/") != 0)
        throw SealError("the running executable lies outside the sealed bundle");
    std::string name = path.substr(seal.bundle.size() + 1);
    auto entry = seal.files.find(name);
    if (entry == seal.files.end()) throw SealError("the running executable is not sealed");
    // The file now at that path must be the one that runs (not replaced since it started).
    struct stat atPath {};
    // Device and inode together identify a file; an inode number alone can recur on another file
    // system.
    if (::lstat(path.c_str(), &atPath) != 0 || !S_ISREG(atPath.st_mode) || atPath.st_dev != image.st_dev ||
        atPath.st_ino != image.st_ino)
        throw SealError("the running executable was replaced");
    // Hashes the descriptor rather than the path, so the digest belongs to the image that runs.
    if (hashDescriptor(running.get(), name) != entry->second) throw SealError("the running executable does not match its seal");
}

// checkRunning() is left out because the bundle checked here need not contain the running program.
Seal verifyBundle(const std::string& bundle, const Requirement& requirement) {
    Seal seal = readSeal(bundle, requirement);
    checkContents(seal);
    return seal;
}

// The running executable is checked before the tree because that hashes a single file, so a
// mismatch shows early. The reason for a SealError is dropped; exceptions of other types pass
// through to the caller.
std::optional<nlohmann::json> signedInfoOfRunningCopy(const std::string& bundle, const Requirement& requirement) {
    try {
        Seal seal = readSeal(bundle, requirement);
        checkRunning(seal);
        checkContents(seal);
        // A member of a local object is not moved implicitly on return; std::move avoids copying
        // the JSON tree.
        return std::move(seal.info);
    } catch (const SealError&) {
        return std::nullopt;
    }
}

}  // namespace qlseal
