/*
 * Tests the sealing of bundles from both sides: a small bundle is built in a temporary folder,
 * sealed with a fresh key, then altered, and the exact refusal text is compared. A base fixture
 * holds the keys, the bundle and a helper that turns the check's exception into a string, empty
 * when the bundle is accepted. To test the check of a running program, a derived fixture copies
 * this very executable into the bundle, seals it again and starts it as a child process.
 * Environment variables make that child check itself and print the outcome before any test could
 * start, and the parent reads it through a pipe.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QLSeal/Seal.hpp"
#include "Support/SealFixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The identifier and team are used both to seal and to require, so a test that wants a mismatch
// has to write a different literal on one side.
constexpr const char* kIdentifier = "app.example.Sealed";
constexpr const char* kTeam = "TEAM012345";

// The probe: when QL_SEAL_PROBE is set, this program (a copy started from a bundle's bin/ or from
// elsewhere) checks itself as the running copy of QL_SEAL_PROBE_BUNDLE against QL_SEAL_PROBE_KEY, before main, prints the outcome and ends. "wait" first
// reads one line from its input, so that the test can change the bundle while it runs.
const bool probeRan = [] {
    // This runs during static initialisation. In an ordinary test run the variable is unset, the
    // lambda returns false and main goes on; in a probe the process ends here, so GoogleTest never
    // prints into the output that the parent compares.
    const char* mode = std::getenv("QL_SEAL_PROBE");
    if (!mode) return false;
    if (std::string(mode) == "wait") {
        std::string line;
        std::getline(std::cin, line);
    }
    // The parent must set all the probe variables together: building a string from a null getenv
    // result is undefined.
    std::string bundle = std::getenv("QL_SEAL_PROBE_BUNDLE");
    try {
        qlseal::Seal seal = qlseal::readSeal(bundle, {kIdentifier, kTeam, std::getenv("QL_SEAL_PROBE_KEY")});
        // The running image is checked before the files, so an image fault is the one reported
        // even if the contents have faults too.
        qlseal::checkRunning(seal);
        qlseal::checkContents(seal);
        // The flush of std::endl is needed because _exit ends the process without flushing stream
        // buffers; with a plain newline the piped output could be lost.
        std::cout << "signed " << seal.info.dump() << std::endl;
    } catch (const qlseal::SealError& error) {
        std::cout << "refused: " << error.what() << std::endl;
    }
    ::_exit(0);
}();

class SealTest : public ::testing::Test {
public:   // the attack table's functions reach into the fixture
    std::string keys, root, bundle, keyFile, otherKeyFile;
    std::string publicKey, otherPublicKey;
    json info = {{"CFBundleIdentifier", kIdentifier}, {"QLUpdaterEnabled", true}, {"CFBundleVersion", "7"}};

    void SetUp() override {
        // The keys get a folder outside root because the attack test wipes root for each row and
        // still needs the same keys.
        keys = qltest::sealTempDir("seal-keys");
        root = qltest::sealTempDir("seal");
        bundle = root + "/Bundle";
        keyFile = keys + "/maker.pem";
        otherKeyFile = keys + "/other.pem";
        publicKey = qltest::makeSealKey(keyFile);
        otherPublicKey = qltest::makeSealKey(otherKeyFile);
    }
    void TearDown() override {
        // The error_code overloads keep a failed removal from throwing out of the clean-up.
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::remove_all(keys, ignored);
    }
    qlseal::Requirement requirement() const { return {kIdentifier, kTeam, publicKey}; }

    // A small bundle, sealed with the maker key.
    void makeSealedBundle() {
        // The literal is split because a hex escape takes as many hex digits as follow: joined up,
        // the E of ELF would become part of the escape.
        qltest::writeBundleFile(bundle + "/bin/program", "\x7f" "ELF program bytes");
        fs::permissions(bundle + "/bin/program", fs::perms::owner_exec, fs::perm_options::add);
        qltest::writeBundleFile(bundle + "/lib/libpart.so", "library bytes");
        qltest::writeBundleFile(bundle + "/Resources/web/index.html", "<!doctype html>");
        qltest::writeBundleFile(bundle + "/Resources/web/empty.css", "");
        qltest::writeBundleFile(bundle + "/Info.json", info.dump());
        // An empty folder does not appear in the seal's list of files, yet it gives the link and
        // pipe attacks a place that holds nothing else.
        fs::create_directories(bundle + "/Frameworks");
        qltest::closeBundle(bundle);
        qlseal::writeSeal(bundle, keyFile, kIdentifier, kTeam);
    }
    // Returns the refusal text, or an empty string when the bundle is accepted. Only SealError is
    // caught, so any other exception fails the test instead of passing as a refusal.
    std::string refusal(const qlseal::Requirement& r) {
        try {
            qlseal::verifyBundle(bundle, r);
            return "";
        } catch (const qlseal::SealError& error) {
            return error.what();
        }
    }
};

TEST_F(SealTest, SealedBundleVerifiesAndGivesTheSignedInfo) {
    makeSealedBundle();
    qlseal::Seal seal = qlseal::verifyBundle(bundle, requirement());
    EXPECT_EQ(seal.info, info);
    EXPECT_EQ(seal.bundle, fs::canonical(bundle).string());
    std::vector<std::string> names;
    for (const auto& [name, digest] : seal.files) names.push_back(name);
    // The names come in byte order, which puts capitals before small letters: "Resources" precedes
    // "bin". Frameworks is absent since it holds no file.
    EXPECT_EQ(names, (std::vector<std::string>{"Info.json", "Resources/web/empty.css", "Resources/web/index.html",
                                               "bin/program", "lib/libpart.so"}));
    EXPECT_EQ(seal.files["Resources/web/empty.css"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The record is compact, with sorted keys; the signature is the 64 raw bytes.
    std::string text = qltest::readFile(bundle + "/Seal/seal.json");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also pins the absence of spaces and the order of the first keys.
    EXPECT_EQ(text.rfind("{\"bundleIdentifier\":\"app.example.Sealed\",\"files\":{\"Info.json\":", 0), 0u) << text;
    // The brace before the comma closes the files object, and the one after the team shows that no
    // key follows it.
    EXPECT_NE(text.find("},\"teamIdentifier\":\"TEAM012345\"}"), std::string::npos);
    EXPECT_EQ(fs::file_size(bundle + "/Seal/seal.sig"), 64u);

    // Sealing again replaces the former seal and still verifies.
    qlseal::writeSeal(bundle, keyFile, kIdentifier, kTeam);
    EXPECT_EQ(refusal(requirement()), "");
}

// Each attack on a sealed bundle, and the fault the check names first.
TEST_F(SealTest, AttacksOnTheBundleAreRefused) {
    struct Attack {
        const char* name;
        std::function<void(SealTest&)> apply;
        std::string fault;
    };
    const std::vector<Attack> attacks = {
        {"changed file", [](SealTest& t) { qltest::writeBundleFile(t.bundle + "/Resources/web/index.html", "<!doctype html>!"); },
         "changed: Resources/web/index.html"},
        {"changed Info.json", [](SealTest& t) { qltest::writeBundleFile(t.bundle + "/Info.json", "{}"); }, "changed: Info.json"},
        {"added file", [](SealTest& t) { qltest::writeBundleFile(t.bundle + "/lib/extra.so", "x"); }, "not sealed: lib/extra.so"},
        {"added file in Seal/", [](SealTest& t) { qltest::writeBundleFile(t.bundle + "/Seal/notes", "x"); }, "not sealed: Seal/notes"},
        {"removed file", [](SealTest& t) { fs::remove(t.bundle + "/lib/libpart.so"); }, "missing: lib/libpart.so"},
        {"sealed file made a link to the same bytes",
         [](SealTest& t) {
             // The target has the sealed bytes, so a digest taken through the link would match;
             // only a check for links can refuse this.
             qltest::writeBundleFile(t.root + "/libpart.so", "library bytes");
             // The file has to go first, because create_symlink fails on a name that exists.
             fs::remove(t.bundle + "/lib/libpart.so");
             fs::create_symlink(t.root + "/libpart.so", t.bundle + "/lib/libpart.so");
         },
         "symbolic link: lib/libpart.so"},
        {"linked folder", [](SealTest& t) { fs::create_directory_symlink(t.root, t.bundle + "/Frameworks/outside"); },
         "symbolic link: Frameworks/outside"},
        {"named pipe", [](SealTest& t) { ::mkfifo((t.bundle + "/Frameworks/pipe").c_str(), 0600); },
         "not a regular file: Frameworks/pipe"},
        {"group-writable file", [](SealTest& t) { fs::permissions(t.bundle + "/bin/program", fs::perms::group_write, fs::perm_options::add); },
         "writable by others: bin/program"},
        {"other-writable folder", [](SealTest& t) { fs::permissions(t.bundle + "/Resources", fs::perms::others_write, fs::perm_options::add); },
         "writable by others: Resources"},
        {"group-writable bundle folder", [](SealTest& t) { fs::permissions(t.bundle, fs::perms::group_write, fs::perm_options::add); },
         "writable by others: the bundle folder"},
        {"signed by another key", [](SealTest& t) { qlseal::writeSeal(t.bundle, t.otherKeyFile, kIdentifier, kTeam); },
         "the seal's signature does not verify"},
        {"tampered seal.json",
         [](SealTest& t) {
             std::string text = qltest::readFile(t.bundle + "/Seal/seal.json");
             // Both texts are 23 characters long: three spaces make up for "1" being shorter than
             // "true". The record stays valid JSON of the same size, so the signature alone gives
             // the change away.
             text.replace(text.find("\"QLUpdaterEnabled\":true"), 23, "\"QLUpdaterEnabled\":1   ");
             qltest::writeBundleFile(t.bundle + "/Seal/seal.json", text);
         },
         "the seal's signature does not verify"},
        {"truncated seal.sig", [](SealTest& t) { fs::resize_file(t.bundle + "/Seal/seal.sig", 63); },
         "the seal's signature does not verify"},
        {"missing seal.sig", [](SealTest& t) { fs::remove(t.bundle + "/Seal/seal.sig"); }, "missing: Seal/seal.sig"},
        {"seal.sig a link to a good signature",
         [](SealTest& t) {
             // The signature itself stays good and reachable through the link, so the refusal must
             // come from the link.
             fs::rename(t.bundle + "/Seal/seal.sig", t.root + "/seal.sig");
             fs::create_symlink(t.root + "/seal.sig", t.bundle + "/Seal/seal.sig");
         },
         "symbolic link: Seal/seal.sig"},
        {"other identifier", [](SealTest& t) { qlseal::writeSeal(t.bundle, t.keyFile, "app.example.Other", kTeam); },
         "the seal names another bundle identifier"},
        {"other team", [](SealTest& t) { qlseal::writeSeal(t.bundle, t.keyFile, kIdentifier, "TEAM543210"); },
         "the seal names another team"},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        // Every row starts from a newly built bundle, so one attack's leftovers cannot cause the
        // next one's refusal.
        fs::remove_all(root);
        fs::create_directories(root);
        ASSERT_NO_THROW(makeSealedBundle());
        // Shows that the bundle is accepted before the attack, which ties the refusal below to the
        // attack alone.
        ASSERT_EQ(refusal(requirement()), "");
        attack.apply(*this);
        EXPECT_EQ(refusal(requirement()), attack.fault);
        // For the same bundle this call must answer with no value rather than throw.
        EXPECT_EQ(qlseal::signedInfoOfRunningCopy(bundle, requirement()), std::nullopt);
    }
}

TEST_F(SealTest, RequirementMustNameAUsableKey) {
    makeSealedBundle();
    const std::string valid = publicKey;
    // Malformed keys: empty, without the final "=", with one "=" too many, and with stray bits. A
    // 32-byte key takes 43 Base64 symbols and one "=". The first 42 carry 252 bits, so the 43rd
    // carries four and two spare zero bits; B is 000001, which sets a spare bit.
    for (const std::string& key : {std::string(), valid.substr(0, 43), valid + "=", valid.substr(0, 42) + "B="}) {
        if (key == valid) continue;   // "...B=" could by chance be the key itself
        EXPECT_EQ(refusal({kIdentifier, kTeam, key}), "the maker key is not an Ed25519 public key") << key;
    }
    // A well-formed key of another maker gets past the format check and fails at the signature, so
    // the two messages stay distinct.
    EXPECT_EQ(refusal({kIdentifier, kTeam, otherPublicKey}), "the seal's signature does not verify");
}

TEST_F(SealTest, WriterRefusesWhatTheCheckWouldRefuse) {
    makeSealedBundle();
    auto writeFault = [&](const std::string& key) {
        try {
            qlseal::writeSeal(bundle, key, kIdentifier, kTeam);
            return std::string();
        } catch (const qlseal::SealError& error) {
            return std::string(error.what());
        }
    };
    // A readable private key of another kind, so the fault is the key's type and not a broken
    // file.
    qltest::commandOutput("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + keys + "/ec.pem' 2>&1");
    EXPECT_EQ(writeFault(keys + "/ec.pem"), "the key file holds no Ed25519 private key: " + keys + "/ec.pem");
    EXPECT_EQ(writeFault(keys + "/absent.pem"), "could not open the key file " + keys + "/absent.pem");

    // The link is relative and points to a sealed file beside it; staying within the bundle does
    // not make it acceptable.
    fs::create_symlink("program", bundle + "/bin/alias");
    EXPECT_EQ(writeFault(keyFile), "symbolic link: bin/alias");
    // Each fault is undone before the next is made, or the earlier one might be reported again.
    fs::remove(bundle + "/bin/alias");
    fs::permissions(bundle + "/lib/libpart.so", fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(writeFault(keyFile), "writable by others: lib/libpart.so");
    fs::permissions(bundle + "/lib/libpart.so", fs::perms::others_write, fs::perm_options::remove);
    // Valid JSON, but an array, so parsing succeeds and the demand for an object is what fails.
    qltest::writeBundleFile(bundle + "/Info.json", "[1]");
    EXPECT_EQ(writeFault(keyFile), "Info.json does not hold an object");
}

TEST_F(SealTest, ToolSealsAndVerifies) {
    makeSealedBundle();
    // Without the old seal, the acceptance below can only come from the one the tool writes.
    fs::remove_all(bundle + "/Seal");
    std::string tool = QL_TEST_SEAL_TOOL;
    // std::system returns a wait status, from which WEXITSTATUS takes the exit code.
    auto run = [&](const std::string& args) { return WEXITSTATUS(std::system((tool + " " + args + " 2>/dev/null >/dev/null").c_str())); };
    EXPECT_EQ(run("seal '" + bundle + "' --key '" + keyFile + "' --identifier " + kIdentifier + " --team " + kTeam), 0);
    EXPECT_EQ(refusal(requirement()), "");
    std::string verify = "verify '" + bundle + "' --identifier " + std::string(kIdentifier) + " --team " + kTeam + " --public-key ";
    EXPECT_EQ(run(verify + publicKey), 0);
    EXPECT_EQ(run(verify + otherPublicKey), 1);
    // Leaving out the identifier and team gives 2, apart from the 1 of a refused bundle.
    EXPECT_EQ(run("seal '" + bundle + "' --key '" + keyFile + "'"), 2);
}

// The running copy: this test program copied into a sealed bundle and started from there.
class RunningCopyTest : public SealTest {
protected:
    std::string program;
    void SetUp() override {
        SealTest::SetUp();
        makeSealedBundle();
        program = bundle + "/bin/program";
        // /proc/self/exe leads to the executable of this process, so the bundle receives a program
        // that contains the probe.
        fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
        // The seal made earlier covers the small placeholder program; without a new one the copy
        // would count as changed.
        qlseal::writeSeal(bundle, keyFile, kIdentifier, kTeam);
    }
    // Starts the copy at path; before it checks itself, between() may change the bundle.
    std::string runProbe(const std::string& path, const std::function<void()>& between = {}) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return "no pipe";
        // The environment is changed only in the child, so this process never turns into a probe
        // itself.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::setenv("QL_SEAL_PROBE", between ? "wait" : "now", 1);
            ::setenv("QL_SEAL_PROBE_KEY", publicKey.c_str(), 1);
            ::setenv("QL_SEAL_PROBE_BUNDLE", bundle.c_str(), 1);
            ::execl(path.c_str(), path.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The child is started in "wait" mode exactly when there is a change to make, so it blocks
        // on its input until the line is written.
        if (between) {
            ::usleep(200000);   // the child has opened its image; it waits for the line below
            between();
        }
        ssize_t ignored = ::write(toChild[1], "go\n", 3);
        (void)ignored;
        ::close(toChild[1]);
        // Reading goes on until the pipe's last writer closes it, which is why the parent closed
        // its own write end first. If the program could not be started, the result is empty and
        // fails the comparison.
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fromChild[0], buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(got));
        ::close(fromChild[0]);
        // The child is reaped only after its output is drained, so it cannot hang on a full pipe
        // while the parent waits. The exit status is not looked at.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return out;
    }
};

TEST_F(RunningCopyTest, SealedCopyIsValidAndGivesItsSignedInfo) {
    EXPECT_EQ(runProbe(program), "signed " + info.dump() + "\n");
}

TEST_F(RunningCopyTest, CopyRunningFromOutsideTheBundleIsRefused) {
    qlseal::Seal seal = qlseal::readSeal(bundle, requirement());
    // This test process itself runs from outside the bundle, so the check must throw here even
    // though the seal is good.
    EXPECT_THROW(qlseal::checkRunning(seal), qlseal::SealError);
    // The copy has the same bytes as the sealed program, so only its location can be the reason
    // for the refusal.
    fs::copy_file(program, root + "/program");
    EXPECT_EQ(runProbe(root + "/program"), "refused: the running executable lies outside the sealed bundle\n");
}

// A changed program started from the bundle, with the sealed file put back while it runs: the files
// all match, only the running image does not.
TEST_F(RunningCopyTest, ChangedImageWithTheSealedFileBackInPlaceIsRefused) {
    // Renaming keeps the sealed file itself, ready to go back unchanged, while the copy made next
    // is a separate file under the sealed name.
    fs::rename(program, root + "/sealed-program");
    fs::copy_file(root + "/sealed-program", program);
    ::truncate(program.c_str(), fs::file_size(program) + 1);   // a changed image that still runs
    // The rename replaces the name in one step, but the child keeps running the file it was
    // started from, which no longer has that path.
    std::string out = runProbe(program, [&] { fs::rename(root + "/sealed-program", program); });
    EXPECT_EQ(out, "refused: the running executable was replaced\n");
    // Confirms that the bundle on disk is intact again, so the refusal above came from the running
    // image.
    EXPECT_EQ(refusal(requirement()), "");
}

}  // namespace
