// What the update framework's tests share: a temporary folder removed afterwards, Ed25519 keys made
// with openssl, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "QLUpdate/Crypto.hpp"
#include "QLUpdate/Types.hpp"
#include "Support/TempFiles.hpp"

namespace qlutest {

namespace fs = std::filesystem;

using qltest::makeTempDir;
using qltest::readFile;
using qltest::writeFile;

// Returns the raw status of std::system, which callers compare with 0 for success. The text goes
// through the shell with its output discarded, so a failure shows only in the status.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Owns the folder for its lifetime. Pass it by reference, as KeyPair does: a copy would hold the
// same path, and the first one destroyed would remove the folder under the other.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& label) : path(makeTempDir(label)) {}
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Joins by plain text, so name may hold several levels, as in dir / "bad/Quillory". The result
    // is a string, and further parts are added with +.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A fresh Ed25519 key pair: the private key's PEM file and the Base64 public key.
struct KeyPair {
    std::string privateFile;
    std::string publicKey;
    // The private file's path is set before the body runs, as the command writes to it and the
    // public key is then derived from that file.
    KeyPair(const TempDir& dir, const std::string& name) : privateFile(dir / (name + ".pem")) {
        if (run("openssl genpkey -algorithm ed25519 -out " + privateFile) != 0) throw std::runtime_error("openssl genpkey failed");
        publicKey = qlupdate::publicKeyOf(privateFile);
    }
};

// The error code a call throws, or 0 when it throws none.
template <typename F>
long errorCode(F&& call) {
    // Only the framework's Error is turned into a number. Any other exception passes through to
    // the test, so it is not mistaken for the 0 of a call that succeeded.
    try {
        call();
    } catch (const qlupdate::Error& error) {
        return error.code;
    }
    return 0;
}

}  // namespace qlutest

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "QLCore/Figma/LocalServer.hpp"
#include "QLSeal/Seal.hpp"
#include "QLUpdate/Feed.hpp"
#include "QLUpdate/Updater.hpp"
#include "Support/SealFixture.hpp"

namespace qlutest {

// One entry of a zip archive the test writes, exactly as given (paths that leave the folder
// included).
struct ZipEntry {
    // Tests fill entries by position (kind, path, content, mode), so the order of these members
    // matters. Leaving out the mode gives 0644.
    enum class Kind { file, folder, symlink, hardlink } kind = Kind::file;
    std::string path;
    std::string content;   // a file's bytes, a link's target
    int mode = 0644;
};

// Writes the entries in the given order without checking or merging them, which is what lets a
// test store the same name twice or a path with "..".
inline void writeZip(const std::string& out, const std::vector<ZipEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (archive_write_open_filename(writer, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + out);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // Sets the permission bits alone; the kind of entry is set separately in the switch below.
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case ZipEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size belongs to the header, so it has to be known before the header is
                // written.
                archive_entry_set_size(entry, la_int64_t(e.content.size()));
                break;
            case ZipEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ZipEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ZipEntry::Kind::hardlink:
                // Typed as a regular file with a link target; no size is set and no data follows.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(writer, entry);
        // Content is written as data for files only. For a link it is the target, which the entry
        // already carries.
        if (e.kind == ZipEntry::Kind::file) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory, so the file can be read back only after this.
    archive_write_close(writer);
    archive_write_free(writer);
}

// Every folder and regular file under folder, as entries below prefix ("Quillory/...").
inline std::vector<ZipEntry> entriesOf(const std::string& folder, const std::string& prefix) {
    // The iterator below does not return the starting folder itself, so its entry is added by
    // hand.
    std::vector<ZipEntry> entries{{ZipEntry::Kind::folder, prefix + "/", "", 0755}};
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // With the prefix "Quillory", the file Resources/notes.txt under folder becomes
        // "Quillory/Resources/notes.txt".
        std::string relative = prefix + "/" + fs::relative(item.path(), folder).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be stored as a folder.
        if (item.is_symlink()) {
            entries.push_back({ZipEntry::Kind::symlink, relative, fs::read_symlink(item.path()).string(), 0777});
        } else if (item.is_directory()) {
            // Folders are stored as 0755 whatever their mode on disk, while files keep their own.
            entries.push_back({ZipEntry::Kind::folder, relative + "/", "", 0755});
        } else {
            struct stat info {};
            ::stat(item.path().c_str(), &info);
            // The mask drops the file type bits and keeps the permissions: 0100755 becomes 0755,
            // so the executable stays executable in the archive.
            entries.push_back({ZipEntry::Kind::file, relative, readFile(item.path()), int(info.st_mode & 0777)});
        }
    }
    return entries;
}

// The identifier and the team go both into the seals and into the requirement that checks them, so
// the two sides agree by sharing these constants.
inline constexpr const char* kBundleIdentifier = "app.example.Updated";
inline constexpr const char* kTeam = "TEAM012345";
inline constexpr const char* kHost = "updates.quillory.test";

// Keys, a certificate for the update host and a server for it; bundles sealed for build numbers.
class UpdateWorld {
public:
    // Declared first because the keys and the certificate are written into it. It is also
    // destroyed last, after the server that uses them.
    TempDir dir{"update"};
    KeyPair update{dir, "update"};
    KeyPair maker{dir, "maker"};
    KeyPair stranger{dir, "stranger"};
    // Just a path at this point; the constructor creates the file.
    std::string certificate = dir / "cert.pem";

    // What the server answers, by request target; a missing target gets 404, an empty answer holds
    // the connection open without one.
    std::map<std::string, std::string> answers;
    // Guards answers, which the tests change while the server's handler may be reading it.
    std::mutex lock;
    std::unique_ptr<qltest::LocalHTTPServer> server;

    // Creates the certificate first, as the server needs its files to start, and sets the
    // environment last, once the port is known. The variables belong to the whole process, so two
    // worlds alive at once would overwrite each other's settings.
    UpdateWorld() {
        std::string key = dir / "tls-key.pem";
        if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                std::string(kHost) + " -addext subjectAltName=DNS:" + kHost + " -keyout " + key + " -out " + certificate) != 0)
            throw std::runtime_error("openssl req failed");
        server = std::make_unique<qltest::LocalHTTPServer>(
            [this](const qltest::HTTPRequest& request) -> std::optional<std::string> {
                // Held until the answer has been copied into the return value, so a test can
                // replace the entry straight afterwards.
                std::lock_guard guard(lock);
                auto it = answers.find(request.target);
                if (it == answers.end()) return qltest::httpResponse(404, "");
                if (it->second.empty()) return std::nullopt;
                return it->second;
            },
            qltest::TLSFiles{certificate, key});
        ::setenv("QLU_TEST_CA_FILE", certificate.c_str(), 1);
        std::string mapping = std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server->port());
        ::setenv("QLU_TEST_CONNECT_TO", mapping.c_str(), 1);
    }
    ~UpdateWorld() {
        // Stops the server while answers and the lock still exist, since its handler uses both.
        server.reset();
        ::unsetenv("QLU_TEST_CA_FILE");
        ::unsetenv("QLU_TEST_CONNECT_TO");
    }

    // Names the maker's public key, so a bundle sealed with the stranger's key does not meet it.
    qlseal::Requirement requirement() const { return {kBundleIdentifier, kTeam, maker.publicKey}; }

    static std::string url(const std::string& target) { return "https://" + std::string(kHost) + target; }
    // Build 2 gives "/updates/linux/2/Quillory.zip". Archives of the same build share this place,
    // and the later one replaces the earlier.
    static std::string archiveTarget(long build) { return "/updates/linux/" + std::to_string(build) + "/Quillory.zip"; }

    void serve(const std::string& target, const std::string& body) {
        std::lock_guard guard(lock);
        answers[target] = qltest::httpResponse(200, body);
    }
    // Takes a complete HTTP response, so a test can choose the status and headers. An empty string
    // would count as a held connection.
    void serveRaw(const std::string& target, const std::string& response) {
        std::lock_guard guard(lock);
        answers[target] = response;
    }
    void hold(const std::string& target) {
        std::lock_guard guard(lock);
        answers[target] = "";
    }
    std::size_t requestsFor(const std::string& target) const {
        std::size_t n = 0;
        // The comparison adds 1 or 0, and the target must match exactly, query included.
        for (const auto& request : server->requests()) n += request.target == target;
        return n;
    }

    // A bundle folder of the given build, sealed by the maker: Info.json, an executable and a
    // resource. The executable, when started, writes its arguments to $QLU_TEST_MARK.
    std::string makeBundle(const std::string& folder, long build, const std::string& sealKeyFile = "") {
        // Build 2 gives "2" as the bundle version and "1.2" as the display version; publish puts
        // the same pair into the item.
        nlohmann::json info = {{"CFBundleIdentifier", kBundleIdentifier}, {"CFBundleVersion", std::to_string(build)},
                               {"CFBundleShortVersionString", version(build)}};
        qltest::writeBundleFile(folder + "/Info.json", info.dump());
        qltest::writeBundleFile(folder + "/bin/quillory",
                                "#!/bin/sh\necho \"build " + std::to_string(build) + " $*\" >> \"$QLU_TEST_MARK\"\n");
        fs::permissions(folder + "/bin/quillory", fs::perms(0755));
        qltest::writeBundleFile(folder + "/Resources/notes.txt", "build " + std::to_string(build));
        qltest::closeBundle(folder);
        // Sealing comes last, when all content and the executable's mode are in place. An empty
        // key file name selects the maker's key.
        qlseal::writeSeal(folder, sealKeyFile.empty() ? maker.privateFile : sealKeyFile, kBundleIdentifier, kTeam);
        return folder;
    }
    static std::string version(long build) { return "1." + std::to_string(build); }

    // The installed bundle of build 1, with the framework's settings in its Info.json.
    std::string installBundle(const std::string& folder) {
        makeBundle(folder, 1);
        nlohmann::json info = {{"CFBundleIdentifier", kBundleIdentifier}, {"CFBundleName", "Quillory"},
                               {"CFBundleVersion", "1"}, {"CFBundleShortVersionString", version(1)},
                               {"QLURequireSignedFeed", true}, {"QLUPublicEDKey", update.publicKey},
                               {"QLUFeedURL", url(kFeedTarget)}};
        // Replaces the whole Info.json that makeBundle wrote, which is why the identifier and
        // versions are repeated beside the settings.
        writeFile(folder + "/Info.json", info.dump());
        return folder;
    }
    static constexpr const char* kFeedTarget = "/updates/linux/appcast.xml";
    void publishFeed(const std::vector<qlupdate::Item>& items) {
        // The same update key signs the feed and, by default, the archives; its public half is in
        // the installed Info.json.
        serve(kFeedTarget, qlupdate::signedFeed(qlupdate::feedBody(items), update.privateFile));
    }

    // The item offering an archive served at its build's place, signed by the update key.
    qlupdate::Item publish(long build, const std::string& archiveBytes, const std::string& signingKeyFile = "") {
        // Length and signature are taken from the very bytes served, so the returned item is
        // consistent. Tests that need a bad offer change the item or the answer afterwards, or
        // pass another signing key.
        qlupdate::Item item;
        item.build = build;
        item.buildText = std::to_string(build);
        item.displayVersion = version(build);
        item.archiveURL = url(archiveTarget(build));
        item.length = archiveBytes.size();
        item.archiveSignature = qlupdate::signEd25519(signingKeyFile.empty() ? update.privateFile : signingKeyFile, archiveBytes);
        serve(archiveTarget(build), archiveBytes);
        return item;
    }
    // A sealed bundle of the build, zipped as the release does (one folder "Quillory").
    std::string sealedArchive(long build, const std::function<void(const std::string&)>& change = {}) {
        // The counter keeps calls for one build apart: the first uses "src-2-0/Quillory", the next
        // "src-2-1/Quillory".
        std::string folder = dir / ("src-" + std::to_string(build) + "-" + std::to_string(counter++) + "/Quillory");
        makeBundle(folder, build);
        // Runs after sealing and before zipping, so whatever it alters is in the archive but not
        // in the seal.
        if (change) change(folder);
        // The zip lies beside the bundle folder, not in it, so it is not among its own entries.
        std::string zip = folder + ".zip";
        writeZip(zip, entriesOf(folder, "Quillory"));
        return readFile(zip);
    }

private:
    int counter = 0;
};

// The framework's delegate, noting each call; it proceeds unless `decide` refuses.
struct RecordingDelegate : qlupdate::UpdaterDelegate {
    std::optional<std::string> feed;
    // An empty result means go ahead; an Error is the reason for refusing.
    std::function<std::optional<qlupdate::Error>(const qlupdate::Item&)> decide = [](const qlupdate::Item&) { return std::nullopt; };
    bool notesAllowed = false;
    std::vector<std::string> calls;
    // Keeps the whole errors, while calls holds just their domain and code as text in the order of
    // arrival.
    std::vector<qlupdate::Error> aborts;

    std::optional<std::string> feedURLString() override {
        calls.push_back("feed");
        return feed;
    }
    std::optional<qlupdate::Error> mayProceed(const qlupdate::Item& item, qlupdate::CheckKind kind) override {
        // Noted before decide is asked, so refused offers are recorded too. The text ends with the
        // build and who started the check, as in "2 user".
        calls.push_back("may proceed " + item.archiveURL + " " + item.buildText +
                        (kind == qlupdate::CheckKind::userInitiated ? " user" : " background"));
        return decide(item);
    }
    bool shouldDownloadReleaseNotes(const qlupdate::Item&) override {
        calls.push_back("notes?");
        return notesAllowed;
    }
    void willInstallUpdate(const qlupdate::Item& item) override { calls.push_back("will install " + item.buildText); }
    void didAbort(const qlupdate::Error& error) override {
        calls.push_back("abort " + error.domain + " " + std::to_string(error.code));
        aborts.push_back(error);
    }
    void userDidCancelDownload() override { calls.push_back("cancelled"); }
};

// Runs the default main context until done() or the bound; whether done() became true.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is tested before the deadline, so something already true succeeds even with a
    // bound of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes this return at once when nothing is pending. A blocking call could wait for
        // an event past the deadline.
        g_main_context_iteration(nullptr, FALSE);
        // A short rest keeps the loop from using a full processor while other threads or processes
        // work.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qlutest
