/*
 * Drives the store through its own operations: save, cancel, acknowledge, load and the two pointer
 * checks. A save verifies what "pending.json" names, writes a new transaction that remembers the
 * earlier pointer, and makes itself current. Cancelling puts the remembered pointer back, while
 * acknowledging leaves the pointer and marks its transaction as consumed. Between calls the tests
 * damage files by hand, then check both the exact error and that a refused operation left the
 * store as it was.
 */
#include <cmath>
#include <limits>

#include "QLCore/SavedWork/ResumeFixture.hpp"

using nlohmann::json;
using qlcore::UpdateResumeStore;

namespace qltest {

// Adds two source files that lie outside the data folder, as the user's own files would, so that
// copying them into a transaction can be checked.
class ResumeSaveTest : public ResumeTest {
protected:
    std::string photo, movie;
    void SetUp() override {
        // Must come first: the paths below are built on temp, which the base SetUp fills in.
        ResumeTest::SetUp();
        // The capitals are deliberate, because the copy has to be named after its role with a
        // lower-case extension, "photo.jpg".
        photo = temp + "/in/Photo.JPG";
        movie = temp + "/in/recording.mov";
        writeFile(photo, "photo bytes");
        writeFile(movie, "movie bytes");
    }
    UpdateResumeStore::Checkpoint saveOne(UpdateResumeStore& s, std::int64_t revision = 1) {
        // The revision is also put in the model, so saves with different revisions differ in
        // content as well as in id.
        return s.save(json{{"revision", revision}}.dump(), revision, {{"photo", photo}, {"screenshot", movie}},
                      std::vector<double>{0, 0, 1440, 900});
    }
    std::vector<std::string> storeNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted before two listings are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ResumeSaveTest, SaveWritesTheLayoutAndReadsItBack) {
    auto s = makeStore();
    auto first = s.save(R"({ "b": 1, "a": [1.5, "x"] })", 9007199254740991, {{"photo", photo}, {"screenshot", movie}},
                        std::vector<double>{-10, 20, 1000, 640});
    // The checkpoint carries the compact, sorted rewriting and not the text that was passed in.
    EXPECT_EQ(first.model, R"({"a":[1.5,"x"],"b":1})");
    EXPECT_EQ(first.revision, 9007199254740991);
    EXPECT_EQ(first.windowFrame, (std::vector<double>{-10, 20, 1000, 640}));
    const std::string dir = at(first.id);
    EXPECT_EQ(first.sourcePaths, (std::map<std::string, std::string>{{"photo", dir + "/photo.jpg"},
                                                                     {"screenshot", dir + "/screenshot.mov"}}));
    EXPECT_EQ(readFile(dir + "/photo.jpg"), "photo bytes");
    for (const char* file : {"predecessor.json", "manifest.json", "photo.jpg", "screenshot.mov"})
        EXPECT_EQ(modeOf(dir + "/" + file), 0600u) << file;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(readFile(dir + "/predecessor.json"), R"({"pointer":null,"schemaVersion":1})");
    const std::string manifest = readFile(dir + "/manifest.json");
    EXPECT_EQ(manifest, json::parse(manifest).dump());   // compact, sorted keys
    EXPECT_EQ(json::parse(manifest)["sources"]["photo"],
              (json{{"file", "photo.jpg"}, {"sha256", qlcore::sha256Hex("photo bytes")}}));
    // The fixture builds the pointer independently from the manifest bytes, so this also holds its
    // hand-made layout to what a save really writes.
    EXPECT_EQ(pending(), pointerFor(first.id, manifest));
    EXPECT_EQ(modeOf(at("pending.json")), 0600u);
    // The expected order holds for any id: "." sorts before digits and letters of a hexadecimal
    // id, and those sort before "p".
    EXPECT_EQ(storeNames(), (std::vector<std::string>{".transaction-lock", first.id, "pending.json"}));

    const std::string firstPointer = pending();
    auto second = s.save("{}", 2, {}, std::nullopt);
    // The predecessor record holds the earlier pointer file byte for byte in Base64, so a cancel
    // can restore it exactly.
    EXPECT_EQ(readFile(at(second.id + "/predecessor.json")),
              json({{"pointer", qlcore::encodeBase64(firstPointer)}, {"schemaVersion", 1}}).dump());
    EXPECT_EQ(json::parse(readFile(at(second.id + "/manifest.json")))["sources"], json::object());
    EXPECT_EQ(json::parse(readFile(at(second.id + "/manifest.json")))["nativeWindow"], nullptr);
    // Without sources the transaction holds just its manifest and its predecessor record.
    EXPECT_EQ(std::distance(fs::directory_iterator(at(second.id)), {}), 2);
    EXPECT_FALSE(second.windowFrame);
    EXPECT_EQ(s.load()->id, second.id);
}

// Refusals that need no file: the store folder is not even made.
TEST_F(ResumeSaveTest, RefusalsBeforeAnyFile) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* composition = "Unsupported update composition.";
    const char* geometry = "The saved window geometry is unsupported.";
    struct Case {
        const char* name;
        std::string model;
        std::int64_t revision;
        std::optional<std::vector<double>> window;
        const char* error;
    } cases[] = {
        {"revision 2^53", "{}", 9007199254740992, std::nullopt, composition},
        {"revision -1", "{}", -1, std::nullopt, composition},
        {"model of 262,145 bytes", R"({"p":")" + std::string(262145 - 8, 'x') + "\"}", 0, std::nullopt, composition},
        {"frame too narrow", "{}", 0, std::vector<double>{0, 0, 999, 800}, geometry},
        {"frame of three numbers", "{}", 0, std::vector<double>{0, 0, 1000}, geometry},
        {"frame not finite", "{}", 0, std::vector<double>{nan, 0, 1000, 800}, geometry},
        {"model check refuses", "{\"refuse\":1}", 0, std::nullopt, "The saved work is not supported by this build."},
        {"model not an object", "[]", 0, std::nullopt, "The saved work is not supported by this build."},
    };
    // Refuses by a marker word, so one row can fail in the model check with a model that is a
    // proper object.
    auto check = [](const std::string& model) {
        if (model.find("refuse") != std::string::npos) throw qlcore::QLError::message("The saved work is not supported by this build.");
        acceptObjects(model);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeStore({}, check);
        // The photo is a good source in every row, which leaves the row's own value as the cause
        // of the refusal.
        EXPECT_QLERROR(s.save(c.model, c.revision, {{"photo", photo}}, c.window), c.error);
        // Checked per row, so a folder made by one refusal cannot be hidden by the next.
        EXPECT_FALSE(exists(store));
    }
    // The store's own object rule, behind a lenient model check.
    auto lenient = makeStore({}, [](const std::string&) {});
    // The array gets past this check and meets the store's own rule, which has a different message
    // from the one acceptObjects throws.
    EXPECT_QLERROR(lenient.save("[]", 0, {}, std::nullopt), "Invalid update recovery record.");
    // The bounds themselves are accepted.
    const std::string exact = R"({"p":")" + std::string(262144 - 8, 'x') + "\"}";
    // The wrapping takes 8 characters, 6 before the text and 2 after it, so 262136 letters give
    // exactly the cap.
    ASSERT_EQ(exact.size(), 262144u);
    EXPECT_EQ(makeStore().save(exact, 9007199254740991, {}, std::nullopt).model, exact);
}

// A model whose compact rewriting outgrows the cap would be published and then refused by every
// later read (and so block every later save): it is refused before anything is written.
TEST_F(ResumeSaveTest, ModelThatGrowsWhenRewrittenIsRefused) {
    // Each "1E2," takes 4 bytes but is rewritten as "100.0,", which takes 6. The loop stops at
    // 262134 bytes and the ending brings it to 262139, within the cap, while the rewritten model
    // comes to 393205 bytes.
    std::string model = "{\"n\":[";
    while (model.size() < 262144 - 10) model += "1E2,";
    model += "1E2]}";
    // These two assertions prove the premise: the text passes the cap as given and exceeds it once
    // rewritten. Without them the refusal could come from the wrong rule.
    ASSERT_LE(model.size(), 262144u);
    ASSERT_GT(json::parse(model).dump().size(), 262144u);
    EXPECT_QLERROR(makeStore().save(model, 0, {}, std::nullopt), "Unsupported update composition.");
    EXPECT_FALSE(exists(store));
}

TEST_F(ResumeSaveTest, SaveOnABrokenStoreWritesNothing) {
    auto s = makeStore();
    auto first = saveOne(s);
    writePrivate(at(first.id + "/manifest.json"), readFile(at(first.id + "/manifest.json")) + " ");
    auto before = storeNames();
    // A save first verifies the transaction it would follow, so a damaged one stops it before a
    // new directory appears.
    EXPECT_QLERROR(saveOne(s), "Update recovery integrity check failed.");
    EXPECT_EQ(storeNames(), before);
}

TEST_F(ResumeSaveTest, CancelRollsThePointerBack) {
    auto s = makeStore();
    auto first = saveOne(s, 1);
    const std::string firstPointer = pending();
    auto second = saveOne(s, 2);

    EXPECT_FALSE(s.cancel(first.id));   // not the one "pending.json" names
    EXPECT_FALSE(exists(at("cancelled-" + first.id + ".json")));

    EXPECT_TRUE(s.cancel(second.id));
    EXPECT_EQ(readFile(at("cancelled-" + second.id + ".json")),
              json({{"schemaVersion", 1}, {"transaction", second.id}}).dump());
    EXPECT_EQ(modeOf(at("cancelled-" + second.id + ".json")), 0600u);
    // The pointer is back to the first save's exact bytes, not an equivalent record written anew.
    EXPECT_EQ(pending(), firstPointer);
    // The second transaction is no longer the current one, so repeating the cancel answers false
    // and does not throw.
    EXPECT_FALSE(s.cancel(second.id));
    EXPECT_EQ(s.load()->id, first.id);

    // A receipt left by a cancel that stopped after writing it: nothing new is written.
    auto third = saveOne(s, 3);
    receipt("cancelled-", third.id);
    // Listed after the receipt is placed, so an equal listing later means the cancel used that
    // receipt and added no file.
    const auto before = storeNames();
    EXPECT_TRUE(s.cancel(third.id));
    EXPECT_EQ(storeNames(), before);
    // The third save followed on from the first, because the second had already been cancelled.
    EXPECT_EQ(pending(), firstPointer);

    // The first save had no predecessor: cancelling it leaves nothing pending.
    EXPECT_TRUE(s.cancel(first.id));
    EXPECT_FALSE(exists(at("pending.json")));
    EXPECT_FALSE(s.load());
    EXPECT_FALSE(s.cancel(first.id));
    // Cancelling changes the pointer and adds a receipt, but the transaction directories all
    // remain.
    EXPECT_TRUE(exists(at(first.id)) && exists(at(second.id)) && exists(at(third.id)));
}

TEST_F(ResumeSaveTest, AcknowledgeConsumesTheCheckpoint) {
    auto s = makeStore();
    auto saved = saveOne(s);
    const std::string pointer = s.verificationPointer(saved.id);
    EXPECT_EQ(pointer, pending());
    EXPECT_QLERROR(s.acknowledge(qlcore::newUUID()), "That recovery transaction is no longer current.");

    s.acknowledge(saved.id);
    // Acknowledging twice is allowed: the repeat neither throws nor adds a second receipt.
    s.acknowledge(saved.id);
    EXPECT_EQ(readFile(at("ack-" + saved.id + ".json")), json({{"schemaVersion", 1}, {"transaction", saved.id}}).dump());
    EXPECT_EQ(std::count_if(fs::directory_iterator(store), {}, [](const auto& e) {
                  return e.path().filename().string().rfind("ack-", 0) == 0;
              }), 1);
    EXPECT_FALSE(s.load());
    EXPECT_EQ(pending(), pointer);
    EXPECT_QLERROR(s.verificationPointer(saved.id), "The saved transaction is no longer current.");
    // The pointer bytes still match "pending.json" here, so the receipt alone is what refuses the
    // call.
    EXPECT_QLERROR(s.withVerifiedPointer(pointer, [] { return 1; }), "The transaction was cancelled or consumed.");

    // A later save follows on from the acknowledged one.
    auto next = saveOne(s, 2);
    // A save takes its predecessor from "pending.json" even when that transaction was consumed.
    // The new id has no receipt, so it loads.
    EXPECT_EQ(json::parse(readFile(at(next.id + "/predecessor.json")))["pointer"], qlcore::encodeBase64(pointer));
    EXPECT_EQ(s.load()->id, next.id);
}

TEST_F(ResumeSaveTest, WithVerifiedPointerRunsOnlyForTheExactPointer) {
    auto s = makeStore();
    auto saved = saveOne(s);
    const std::string pointer = s.verificationPointer(saved.id);
    // The callback's result is handed back to the caller.
    EXPECT_EQ(s.withVerifiedPointer(pointer, [] { return std::string("claimed"); }), "claimed");

    std::string oneDigit = pointer;
    // From the start of the key, 14 letters, a closing quote, a colon and an opening quote make
    // 17, which lands on the first digit of the digest.
    std::size_t digit = oneDigit.find("manifestSha256") + 17;
    // The swap always changes the digit and keeps it valid hexadecimal, so the pointer stays well
    // formed and differs in one character.
    oneDigit[digit] = oneDigit[digit] == '0' ? '1' : '0';
    // One flag serves the refused calls below and is read at the end, so a callback run by any of
    // them fails the test.
    bool ran = false;
    EXPECT_QLERROR(s.withVerifiedPointer(oneDigit, [&] { ran = true; }), "The saved transaction changed before termination.");
    EXPECT_QLERROR(s.verificationPointer(qlcore::newUUID()), "The saved transaction is no longer current.");

    // The manifest edited under an unchanged pointer.
    const std::string manifest = readFile(at(saved.id + "/manifest.json"));
    writePrivate(at(saved.id + "/manifest.json"), manifest + " ");
    EXPECT_QLERROR(s.withVerifiedPointer(pointer, [&] { ran = true; }), "The saved transaction changed before termination.");
    // Restored so that the last refusal can come from the receipt and not from the manifest.
    writePrivate(at(saved.id + "/manifest.json"), manifest);

    // A broken link in place of the receipt counts as one.
    fs::create_symlink(at("nowhere"), at("cancelled-" + saved.id + ".json"));
    EXPECT_QLERROR(s.withVerifiedPointer(pointer, [&] { ran = true; }), "The transaction was cancelled or consumed.");
    EXPECT_FALSE(ran);
}

}  // namespace qltest

namespace qltest {

TEST_F(ResumeSaveTest, TamperedCopyOrAcknowledgementRefusesEveryRead) {
    auto s = makeStore();
    auto saved = saveOne(s);
    const std::string copy = saved.sourcePaths.at("screenshot");
    std::string bytes = readFile(copy);
    // Flips the lowest bit of the fourth byte, turning the "i" of "movie" into "h". The length
    // stays the same, so the digest has to catch it.
    bytes[3] ^= 1;
    writePrivate(copy, bytes);
    EXPECT_QLERROR(s.load(), "An update source changed.");
    EXPECT_QLERROR(s.verificationPointer(saved.id), "An update source changed.");
    EXPECT_QLERROR(saveOne(s), "An update source changed.");
    // The same flip again restores the byte, so the acknowledgement is the one damaged record from
    // here on.
    bytes[3] ^= 1;
    writePrivate(copy, bytes);

    writePrivate(at("ack-" + saved.id + ".json"), json({{"schemaVersion", 1}, {"transaction", saved.id}, {"x", 1}}).dump());
    EXPECT_QLERROR(s.load(), "Invalid recovery acknowledgement.");
    EXPECT_QLERROR(saveOne(s), "Invalid recovery acknowledgement.");   // reads acknowledged ones too
    EXPECT_QLERROR(s.acknowledge(saved.id), "Invalid recovery acknowledgement.");
}

}  // namespace qltest

namespace qltest {

// Every path out of an operation closes what it opened (a lock file left open would also keep
// its lock from every later operation).
TEST_F(ResumeSaveTest, OperationsLeaveNoDescriptorOpen) {
    // The iterator opens a descriptor of its own while counting, but it does so in both counts, so
    // they remain comparable. The path exists on Linux.
    auto openDescriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    const auto before = openDescriptors();
    auto s = makeStore();
    auto saved = saveOne(s);
    // The argument is evaluated first, so verificationPointer has finished before
    // withVerifiedPointer begins.
    s.withVerifiedPointer(s.verificationPointer(saved.id), [] {});
    EXPECT_QLERROR(s.save("{}", -1, {}, std::nullopt), "Unsupported update composition.");
    writePrivate(at(saved.id + "/manifest.json"), "{}");
    EXPECT_QLERROR(s.load(), "Update recovery integrity check failed.");
    EXPECT_QLERROR(saveOne(s), "Update recovery integrity check failed.");
    // The pointer is the current one, so this leaves through the failed manifest check and not
    // through the pointer comparison.
    EXPECT_QLERROR(s.withVerifiedPointer(pending(), [] {}), "The saved transaction changed before termination.");
    // A transaction whose manifest no longer verifies can still be cancelled, which gives a way
    // out when loads and saves are both refused.
    EXPECT_TRUE(s.cancel(saved.id));
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace qltest
