/*
 * Checks how a load reads and verifies saved work that the fixture wrote by hand, so a row can
 * damage one field, byte or mode without a save getting in the way. Data runs in a chain:
 * "pending.json" names a transaction and the digest of its manifest, and the manifest names the
 * copies and their digests. Receipts beside it turn a load away from that transaction: a cancelled
 * one hands over to its predecessor, an acknowledged one yields nothing. The tests write the
 * transaction, publish its pointer, tamper, then load through a fresh store and compare the
 * checkpoint or the exact error text.
 */
#include <pwd.h>

#include "QLCore/SavedWork/ResumeFixture.hpp"

using nlohmann::json;
using qlcore::UpdateResumeStore;

namespace qltest {

namespace {
// Shared by the size caps of several records: a pointer of 4097 bytes, a receipt of 1025 and a
// manifest of 1048577 are each refused with this text.
const char* kTooLarge = "Update recovery record is too large.";
const char* kBadPointer = "Unsupported update recovery pointer.";
}  // namespace

TEST_F(ResumeTest, EmptyStoreLoadsNothingAndMakesOnlyTheFolderAndLock) {
    auto s = makeStore();
    EXPECT_FALSE(s.load());
    EXPECT_EQ(modeOf(store), 0700u);
    EXPECT_EQ(modeOf(at(".transaction-lock")), 0600u);
    // The iterator skips "." and "..", so a count of 1 means the lock file alone: no
    // "pending.json" is made for an empty store.
    EXPECT_EQ(std::distance(fs::directory_iterator(store), {}), 1);
    // The second load meets the folder and lock file left by the first and must treat them as an
    // empty store too.
    EXPECT_FALSE(s.load());
}

TEST_F(ResumeTest, LoadsAndVerifiesThePublishedTransaction) {
    // Keys are given out of order on purpose, since the checkpoint's model must come back sorted
    // and compact. The revision is 2^53 - 1, the largest one accepted. Designated initializers
    // must keep the order in which Transaction declares its members.
    Written w = writeTransaction({.model = {{"b", 2}, {"a", {{"z", 1}, {"y", 2}}}},
                                  .revision = 9007199254740991,
                                  .copies = {{"photo.jpg", "JPEG bytes"}, {"screenshot.mov", "movie"}},
                                  .window = {10, -20, 1000, 640}});
    publish(w.pointer);
    auto checkpoint = makeStore().load();
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->id, w.id);
    EXPECT_EQ(checkpoint->model, R"({"a":{"y":2,"z":1},"b":2})");
    EXPECT_EQ(checkpoint->revision, 9007199254740991);
    EXPECT_EQ(checkpoint->sourcePaths, (std::map<std::string, std::string>{{"photo", at(w.id + "/photo.jpg")},
                                                                           {"screenshot", at(w.id + "/screenshot.mov")}}));
    EXPECT_EQ(checkpoint->windowFrame, (std::vector<double>{10, -20, 1000, 640}));
    // With no cancellation to step over, a load leaves the pointer file byte for byte as it was.
    EXPECT_EQ(pending(), w.pointer);
}

// The shape rules every record is read by, shown on the pointer record.
TEST_F(ResumeTest, PointerRecordRules) {
    Written w = writeTransaction({});
    const std::string digest = qlcore::sha256Hex(w.manifest);
    // The id must match the spelling newUUID gives it. Lowering its letters, like upper-casing the
    // digest below, keeps the same value but is still refused.
    std::string lower = w.id;
    for (char& c : lower) c = char(std::tolower(c));
    std::string upperDigest = digest;
    for (char& c : upperDigest) c = char(std::toupper(c));
    const json good = json::parse(w.pointer);
    // Answers the good pointer with one key changed, so a refused row can be blamed on that key.
    // The json parameter lets a row put a value of the wrong type there.
    auto with = [&](const char* key, json value) {
        json p = good;
        // A discarded value cannot be stored in a record, so it serves as the sign to remove the
        // key.
        if (value.is_discarded()) p.erase(key);
        else p[key] = value;
        return p.dump();
    };
    // A version written 1.0 counts as 1, while true and "1" do not. Padding uses trailing spaces,
    // which JSON allows, so the 4096 and 4097 byte rows differ in size alone. The last row has a
    // digest of the right shape but for other bytes, so it passes the shape rules and fails at the
    // integrity check.
    struct Case {
        std::string bytes;
        const char* error;   // nullptr: loads
    } cases[] = {
        {w.pointer, nullptr},
        {R"({"manifestSha256":")" + digest + R"(","schemaVersion":1.0,"transaction":")" + w.id + "\"}", nullptr},
        {w.pointer + std::string(4096 - w.pointer.size(), ' '), nullptr},   // exactly the cap
        {w.pointer + std::string(4097 - w.pointer.size(), ' '), kTooLarge},
        {with("schemaVersion", true), kBadPointer},
        {with("schemaVersion", "1"), kBadPointer},
        {with("schemaVersion", 2), kBadPointer},
        {with("extra", 1), kBadPointer},
        {with("manifestSha256", json::value_t::discarded), kBadPointer},
        {with("transaction", lower), kBadPointer},
        {with("transaction", "{" + w.id + "}"), kBadPointer},
        {with("manifestSha256", upperDigest), kBadPointer},
        {"[1]", "Invalid update recovery record."},
        {with("manifestSha256", std::string(64, '0')), "Update recovery integrity check failed."},
    };
    // The rows share one transaction, and each publish overwrites the pointer of the row before.
    for (const auto& c : cases) {
        publish(c.bytes);
        SCOPED_TRACE(c.bytes);
        // EXPECT_QLERROR expands to a do/while(0) block, which is what lets it stand unbraced
        // before the else.
        if (c.error) EXPECT_QLERROR(makeStore().load(), c.error);
        else EXPECT_TRUE(makeStore().load());
        // Accepted or refused, the pointer bytes stay as published, so a load never rewrites a
        // record it could not accept here.
        EXPECT_EQ(pending(), c.bytes);
    }
    // Text that is not JSON surfaces as the library's own parse_error and not as QLError, so a
    // caller catching QLError alone would miss it.
    publish("{");
    EXPECT_THROW(makeStore().load(), json::parse_error);
}

// Each edit runs before the manifest is serialized and digested, so the pointer always matches and
// the refusal comes from the contents rules. The window key may be absent, but a missing model or
// an added key is refused. A revision must be a whole number from 0 to 2^53 - 1. A copy's name
// must be its role, a dot and a short lower-case extension, which also keeps it inside the
// transaction folder.
TEST_F(ResumeTest, ManifestRules) {
    const std::string bad = "Unsupported update recovery contents.";
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        // No value means the load must succeed.
        std::optional<std::string> error;
    } cases[] = {
        {"no window key", [](json& m) { m.erase("nativeWindow"); }, std::nullopt},
        {"seventh key", [](json& m) { m["extra"] = 1; }, "Unsupported update recovery fields."},
        {"no model", [](json& m) { m.erase("model"); }, "Unsupported update recovery fields."},
        {"model as text", [](json& m) { m["model"] = "{}"; }, bad},
        {"revision 2^53", [](json& m) { m["revision"] = 9007199254740992; }, bad},
        {"revision -1", [](json& m) { m["revision"] = -1; }, bad},
        {"revision 1.5", [](json& m) { m["revision"] = 1.5; }, bad},
        {"other transaction", [](json& m) { m["transaction"] = qlcore::newUUID(); }, bad},
        {"unknown role", [](json& m) { m["sources"]["video"] = {{"file", "video.mp4"}, {"sha256", "x"}}; }, bad},
        {"entry not of strings", [](json& m) { m["sources"]["photo"]["sha256"] = 1; }, bad},
        {"entry with a third key", [](json& m) { m["sources"]["photo"]["size"] = "1"; }, "Unsupported update source fields."},
        {"upper-case extension", [](json& m) { m["sources"]["photo"]["file"] = "photo.JPG"; }, "Invalid update source path."},
        {"no extension", [](json& m) { m["sources"]["photo"]["file"] = "photo"; }, "Invalid update source path."},
        {"11-character extension", [](json& m) { m["sources"]["photo"]["file"] = "photo.abcdefghijk"; },
         "Invalid update source path."},
        {"other role's name", [](json& m) { m["sources"]["photo"]["file"] = "screenshot.jpg"; }, "Invalid update source path."},
        {"path outside", [](json& m) { m["sources"]["photo"]["file"] = "photo.jpg/../../x"; }, "Invalid update source path."},
        {"digest of other bytes", [](json& m) { m["sources"]["photo"]["sha256"] = qlcore::sha256Hex("other"); },
         "An update source changed."},
        {"model too large once rewritten", [](json& m) { m["model"] = {{"pad", std::string(262144, 'x')}}; },
         "Update composition is too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit changes what the manifest says, while the file on disk stays "photo.jpg" with
        // its original bytes. In the last row the model is 262144 letters plus 10 characters of
        // JSON, 262154 bytes: over the model's cap yet well under the manifest's, so the model's
        // own message is the one expected.
        Written w = writeTransaction({.copies = {{"photo.jpg", "photo"}}, .edit = c.edit});
        publish(w.pointer);
        if (c.error) EXPECT_QLERROR(makeStore().load(), *c.error);
        else EXPECT_TRUE(makeStore().load());
    }
}

// A bad frame costs the window position and not the saved work: the load succeeds with windowFrame
// empty. The rows mark the edges: a width of 1000 is kept and 999 is not, a height of 640 is kept
// and 639 is not, an origin of 1000000 is kept and 1000001 is not, and a width of 131072 is kept
// and 131073 is not.
TEST_F(ResumeTest, WindowFramesOffTheRuleLoadAsNoFrame) {
    struct Case {
        // Held as json so that rows can carry a boolean, a short array or plain text as well as a
        // proper frame.
        json window;
        bool kept;
    } cases[] = {
        {{-1000000, 1000000, 131072, 131072}, true},
        {{0, 0, 1000, 640}, true},
        {{0, 0, 500, 500}, false},
        {{0, 0, 999, 800}, false},
        {{0, 0, 1000, 639}, false},
        {{1000001, 0, 1000, 640}, false},
        {{0, 0, 131073, 640}, false},
        {{0, 0, true, 640}, false},
        {{0, 0, 1000}, false},
        {"frame", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.dump());
        publish(writeTransaction({.window = c.window}).pointer);
        auto checkpoint = makeStore().load();
        // Stops the test before the dereference below if the load answered nothing.
        ASSERT_TRUE(checkpoint);
        EXPECT_EQ(checkpoint->windowFrame.has_value(), c.kept);
    }
}

TEST_F(ResumeTest, ManifestCapIsEnforcedBeforeItsDigest) {
    for (std::size_t size : {std::size_t(1048576), std::size_t(1048577)}) {
        Written w = writeTransaction({});
        // Trailing spaces leave the JSON meaning alone and bring the file to exactly the wanted
        // size.
        std::string manifest = w.manifest + std::string(size - w.manifest.size(), ' ');
        writePrivate(at(w.id + "/manifest.json"), manifest);
        // The pointer is made again over the padded bytes, so the digest matches at both sizes and
        // the one byte over the cap is the sole reason for the refusal.
        publish(pointerFor(w.id, manifest));
        if (size == 1048576) EXPECT_TRUE(makeStore().load());
        else EXPECT_QLERROR(makeStore().load(), kTooLarge);
    }
}

TEST_F(ResumeTest, EveryItemMustBePrivateAndPlain) {
    // The owner rows hand items to this account, so the test needs it to exist and needs the right
    // to change owners, which on Linux normally means running as root.
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const char* invalid = "Invalid update recovery file.";
    const char* open = "Update recovery must remain private.";
    const char* owner = "Update recovery must belong to this user.";
    struct Case {
        const char* item;   // relative to the transaction directory; "" is the directory, "/x" the store folder's x
        // Receives the full path of the item and damages it in place, after the pointer has been
        // published.
        std::function<void(const std::string&)> tamper;
        const char* error;
    };
    // Answers a tamper function that remembers the mode. The rows grant a single kind of access to
    // the group or to others, since one such bit is enough to be refused.
    auto chmodTo = [](unsigned mode) { return [mode](const std::string& p) { ::chmod(p.c_str(), mode); }; };
    // The group argument of -1 leaves the group as it is. A failed ASSERT here leaves the lambda
    // alone, and the load check after it still runs.
    auto chownNobody = [nobody](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, -1), 0); };
    // The link leads to the untouched original, still private and with the right bytes, so the
    // refusal is for being a link and not for what it leads to.
    auto linkToCopy = [](const std::string& p) {
        fs::rename(p, p + ".real");
        fs::create_symlink(p + ".real", p);
    };
    // The replacement has the right owner and a private mode, which leaves its type as the one
    // thing wrong.
    auto directoryInstead = [](const std::string& p) {
        fs::remove_all(p);
        ::mkdir(p.c_str(), 0700);
    };
    Case cases[] = {
        {"", chmodTo(0740), open},
        {"", chownNobody, owner},
        {"", linkToCopy, invalid},
        {"manifest.json", chmodTo(0604), open},
        {"manifest.json", chmodTo(0620), open},
        {"manifest.json", chownNobody, owner},
        {"manifest.json", linkToCopy, invalid},
        {"manifest.json", directoryInstead, invalid},
        {"photo.jpg", chmodTo(0640), open},
        {"photo.jpg", linkToCopy, invalid},
        {"photo.jpg", chownNobody, owner},
        {"/pending.json", chmodTo(0644), open},
        {"/pending.json", linkToCopy, invalid},
        {"/pending.json", directoryInstead, invalid},
        {"/", chmodTo(0750), open},
        {"/", linkToCopy, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + c.error);
        // Starts every row from a whole store, since the damage of the previous row would
        // otherwise be met first. writeTransaction makes the folder again.
        fs::remove_all(store);
        Written w = writeTransaction({.copies = {{"photo.jpg", "photo"}}});
        publish(w.pointer);
        // Turns the row's short name into a path. "/pending.json" gives that file in the store
        // folder, "/" has nothing after the slash and gives the store folder itself, "photo.jpg"
        // gives the copy inside the transaction, and "" gives the transaction's directory.
        std::string item = c.item[0] == '/' ? (c.item[1] ? at(c.item + 1) : store)
                                            : (c.item[0] ? at(w.id + "/" + c.item) : at(w.id));
        c.tamper(item);
        EXPECT_QLERROR(makeStore().load(), c.error);
    }
}

TEST_F(ResumeTest, BrokenLinkInPlaceOfThePointerIsNotAbsence) {
    ::mkdir(store.c_str(), 0700);
    // An existence test that follows links would report this name as missing, and the load would
    // pass for an empty store. It must be an error instead.
    fs::create_symlink(at("nowhere.json"), at("pending.json"));
    EXPECT_QLERROR(makeStore().load(), "Invalid update recovery file.");
}

TEST_F(ResumeTest, DataFolderEndingInALinkRefusesEveryOperation) {
    fs::create_symlink(data, temp + "/link");
    // The link leads to the same private data folder the other tests use, so the link in the path
    // is the one difference from a store that loads.
    UpdateResumeStore linked(temp + "/link/update-resume", acceptObjects);
    EXPECT_QLERROR(linked.load(), "Could not open update recovery for synchronization.");
}

// The pointer chain: a cancelled transaction hands over to its predecessor, and a load repairs
// "pending.json" once the transaction it falls back to is read and verified.
TEST_F(ResumeTest, CancelledTransactionFallsBackToItsPredecessor) {
    Written first = writeTransaction({.revision = 1});
    // The earlier pointer is kept as exact bytes in the new transaction's predecessor record,
    // which is what lets a load put it back unchanged.
    Written second = writeTransaction({.revision = 2, .predecessor = first.pointer});
    publish(second.pointer);
    receipt("cancelled-", second.id);
    auto checkpoint = makeStore().load();
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->id, first.id);
    // The load has repaired the file: it now holds the first pointer's bytes, so the next load
    // need not walk the chain.
    EXPECT_EQ(pending(), first.pointer);

    // With the earlier manifest edited, nothing is repaired.
    Written third = writeTransaction({.revision = 3, .predecessor = first.pointer});
    publish(third.pointer);
    receipt("cancelled-", third.id);
    // One added space keeps the JSON valid but changes the digest that the first pointer carries.
    writePrivate(at(first.id + "/manifest.json"), first.manifest + " ");
    EXPECT_QLERROR(makeStore().load(), "Update recovery integrity check failed.");
    // The fallback is verified before the pointer is rewritten. Repairing first would lose the
    // third pointer in favour of a transaction that cannot be read.
    EXPECT_EQ(pending(), third.pointer);
}

TEST_F(ResumeTest, CancelledFirstTransactionLeavesNothingPending) {
    Written only = writeTransaction({});
    publish(only.pointer);
    receipt("cancelled-", only.id);
    EXPECT_FALSE(makeStore().load());
    // With a null predecessor there is nothing to fall back to, so the load removes the pointer
    // file. The transaction's directory is kept.
    EXPECT_FALSE(exists(at("pending.json")));
    EXPECT_TRUE(exists(at(only.id)));
}

TEST_F(ResumeTest, CancellationChainPassesAtMost31Transactions) {
    for (int cancelled : {31, 32}) {
        fs::remove_all(store);
        Written base = writeTransaction({});
        std::string pointer = base.pointer;
        // Each new transaction names the one before it, so the pointer left at the end leads back
        // through every cancelled one to base, which has no receipt. With 31 receipts base is the
        // 32nd transaction reached and still loads; one more receipt is too many.
        for (int i = 0; i < cancelled; ++i) {
            Written next = writeTransaction({.predecessor = pointer});
            receipt("cancelled-", next.id);
            pointer = next.pointer;
        }
        publish(pointer);
        SCOPED_TRACE(cancelled);
        if (cancelled == 31) {
            auto checkpoint = makeStore().load();
            ASSERT_TRUE(checkpoint);
            EXPECT_EQ(checkpoint->id, base.id);
        } else {
            EXPECT_QLERROR(makeStore().load(), "Recovery cancellation chain is invalid.");
            EXPECT_EQ(pending(), pointer);
        }
    }
}

// A loop can be built because the manifest, and so its digest, does not cover the predecessor
// record: rewriting that record leaves a's pointer valid. The walk must therefore end by its own
// rule, and it answers with the same message as a chain that is too long.
TEST_F(ResumeTest, CancellationLoopIsRefused) {
    Written a = writeTransaction({});
    Written b = writeTransaction({.predecessor = a.pointer});
    // a's predecessor record is rewritten to name b: a loop of two cancelled transactions.
    writePrivate(at(a.id + "/predecessor.json"),
                 json{{"pointer", qlcore::encodeBase64(b.pointer)}, {"schemaVersion", 1}}.dump());
    receipt("cancelled-", a.id);
    receipt("cancelled-", b.id);
    publish(b.pointer);
    EXPECT_QLERROR(makeStore().load(), "Recovery cancellation chain is invalid.");
}

TEST_F(ResumeTest, ReceiptAndPredecessorRules) {
    const char* badReceipt = "Invalid recovery cancellation receipt.";
    const char* badPredecessor = "Invalid recovery predecessor.";
    const char* badAck = "Invalid recovery acknowledgement.";
    struct Case {
        const char* name;
        const char* file;   // "cancelled-", "ack-" or "predecessor.json"
        // Builds the record from both transactions, because their ids are not known until each row
        // has written them.
        std::function<std::string(const Written& first, const Written& second)> bytes;
        const char* error;
    } cases[] = {
        {"receipt naming another id", "cancelled-",
         [](const Written& f, const Written&) { return json{{"schemaVersion", 1}, {"transaction", f.id}}.dump(); }, badReceipt},
        {"receipt with an added key", "cancelled-",
         [](const Written&, const Written& s) { return json{{"schemaVersion", 1}, {"transaction", s.id}, {"x", 0}}.dump(); },
         badReceipt},
        {"receipt over its cap", "cancelled-",
         [](const Written&, const Written& s) {
             std::string r = json{{"schemaVersion", 1}, {"transaction", s.id}}.dump();
             // Pads a valid receipt with spaces to 1025 bytes, so its size is the one thing wrong
             // with it.
             return r + std::string(1025 - r.size(), ' ');
         },
         kTooLarge},
        {"pointer of 4,097 bytes", "predecessor.json",
         [](const Written&, const Written&) {
             // The decoded pointer is one byte over the 4096 allowed. Its Base64 text takes 5464
             // characters, yet the answer is the predecessor message and not the one for size.
             return json{{"pointer", qlcore::encodeBase64(std::string(4097, ' '))}, {"schemaVersion", 1}}.dump();
         },
         badPredecessor},
        {"pointer not Base64", "predecessor.json",
         [](const Written& f, const Written&) {
             // The decoding is strict: a single newline after otherwise good Base64 is refused.
             return json{{"pointer", qlcore::encodeBase64(f.pointer) + "\n"}, {"schemaVersion", 1}}.dump();
         },
         badPredecessor},
        {"pointer a number", "predecessor.json",
         [](const Written&, const Written&) { return json{{"pointer", 1}, {"schemaVersion", 1}}.dump(); }, badPredecessor},
        {"predecessor without its version", "predecessor.json",
         [](const Written&, const Written&) { return json{{"pointer", nullptr}}.dump(); }, badPredecessor},
        {"acknowledgement naming another id", "ack-",
         [](const Written& f, const Written&) { return json{{"schemaVersion", 1}, {"transaction", f.id}}.dump(); }, badAck},
        {"acknowledgement of version 2", "ack-",
         [](const Written&, const Written& s) { return json{{"schemaVersion", 2}, {"transaction", s.id}}.dump(); }, badAck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        Written first = writeTransaction({});
        Written second = writeTransaction({.predecessor = first.pointer});
        publish(second.pointer);
        std::string file = c.file;
        if (file == "predecessor.json") {
            // A load turns to the predecessor when the transaction is cancelled, so a valid
            // receipt is needed for the bad record to be reached.
            receipt("cancelled-", second.id);
            writePrivate(at(second.id + "/predecessor.json"), c.bytes(first, second));
        } else {
            writePrivate(at(file + second.id + ".json"), c.bytes(first, second));
        }
        EXPECT_QLERROR(makeStore().load(), c.error);
        EXPECT_EQ(pending(), second.pointer);
    }
}

TEST_F(ResumeTest, AcknowledgedTransactionIsNotPending) {
    Written w = writeTransaction({});
    publish(w.pointer);
    receipt("ack-", w.id);
    EXPECT_FALSE(makeStore().load());
    // Unlike a cancellation, an acknowledgement leaves the pointer in place; the receipt alone
    // makes the load answer nothing.
    EXPECT_EQ(pending(), w.pointer);
}

TEST_F(ResumeTest, ModelCheckJudgesTheRewrittenModel) {
    Written w = writeTransaction({.model = {{"b", 1}, {"a", 2}}});
    publish(w.pointer);
    std::vector<std::string> seen;
    // Records by reference, so the list outlives the store that holds this check and also shows
    // how often it was called.
    auto refuse = [&](const std::string& model) {
        seen.push_back(model);
        throw qlcore::QLError::message("The saved work is not supported by this build.");
    };
    EXPECT_QLERROR(makeStore({}, refuse).load(), "The saved work is not supported by this build.");
    // One call, with keys sorted and no spaces: the check judges the same text a checkpoint would
    // carry.
    EXPECT_EQ(seen, std::vector<std::string>{R"({"a":2,"b":1})"});
}

}  // namespace qltest
