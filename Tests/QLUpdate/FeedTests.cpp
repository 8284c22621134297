/*
 * Checks the update feed from three sides: reading signed XML back into items, choosing the item
 * to offer, and writing feeds with the release tool. The refusal tests build a valid feed from
 * makeItem, alter copies of it and compare the error code, where 0 stands for success. They also
 * read the unaltered feed, so a reader that refused everything would fail too. The last test runs
 * the tool as a separate program and reads its output with the same readFeed, which holds writer
 * and reader to one format.
 */
#include <gtest/gtest.h>

#include "QLUpdate/Feed.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;

namespace {

// Derives the fields from the build number so that a test can predict them: build 142 gives
// version 1.142 and length 1142. The signature is passed in, and the FeedChoice test leaves it
// empty because choosing does not look at it.
Item makeItem(long build, const std::string& signature) {
    Item item;
    item.build = build;
    item.buildText = std::to_string(build);
    item.displayVersion = "1." + std::to_string(build);
    item.archiveURL = "https://updates.example.test/updates/linux/" + std::to_string(build) + "/Quillory.zip";
    item.length = 1000 + std::uint64_t(build);
    item.archiveSignature = signature;
    return item;
}

class FeedTest : public ::testing::Test {
protected:
    // Must come before the key pairs, which are constructed with it.
    TempDir dir{"feed"};
    KeyPair key{dir, "update"};
    KeyPair other{dir, "other"};
    // Signs the word "archive" and no real archive. That is enough here, since readFeed is given
    // no archive to compare it with and can judge only its form.
    std::string archiveSignature = signEd25519(key.privateFile, "archive");
};

TEST_F(FeedTest, SignedFeedReadsBackEveryField) {
    Item item = makeItem(142, archiveSignature);
    item.releaseNotesURL = "https://updates.example.test/notes/142.txt";
    std::string feed = signedFeed(feedBody({item, makeItem(7, archiveSignature)}), key.privateFile);
    auto items = readFeed(feed, key.publicKey, true);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].build, 142);
    EXPECT_EQ(items[0].buildText, "142");
    EXPECT_EQ(items[0].displayVersion, "1.142");
    EXPECT_EQ(items[0].archiveURL, item.archiveURL);
    EXPECT_EQ(items[0].length, 1142u);
    EXPECT_EQ(items[0].archiveSignature, archiveSignature);
    EXPECT_EQ(items[0].releaseNotesURL, item.releaseNotesURL);
    EXPECT_FALSE(items[1].releaseNotesURL);
}

TEST_F(FeedTest, SignatureIsRequiredAndMustVerify) {
    std::string body = feedBody({makeItem(2, archiveSignature)});
    std::string feed = signedFeed(body, key.privateFile);
    std::string changed = feed;
    // Build 2 has length 1002, and the text replaced is twelve characters long, so the feed stays
    // well formed and only the signature can give the change away.
    changed.replace(changed.find("<length>1002"), 12, "<length>1003");
    // signedFeed appends to the body, so what follows the body's length is the signature alone,
    // with nothing before it to sign.
    std::string trailer = feed.substr(body.size());
    struct Case {
        const char* name;
        std::string bytes;
        std::string publicKey;
        // False accepts a feed without a signature. One that is present must verify all the same,
        // as the case with the other key shows.
        bool required;
        long code;
    } cases[] = {
        {"missing, required", body, key.publicKey, true, kFeedSignature},
        {"missing, not required", body, key.publicKey, false, 0},
        {"other key", feed, other.publicKey, true, kFeedSignature},
        {"other key, not required", feed, other.publicKey, false, kFeedSignature},
        {"changed after signing", changed, key.publicKey, true, kFeedSignature},
        {"signature not on the last line", feed + "\n", key.publicKey, true, kFeedSignature},
        {"garbled signature", body + "<!-- signature: AAAA -->\n", key.publicKey, true, kFeedSignature},
        {"signature of nothing", trailer, key.publicKey, true, kFeedSignature},
        {"malformed public key", feed, "not base64", true, kFeedSignature},
    };
    EXPECT_EQ(errorCode([&] { readFeed(feed, key.publicKey, true); }), 0);
    for (const auto& c : cases)
        EXPECT_EQ(errorCode([&] { readFeed(c.bytes, c.publicKey, c.required); }), c.code) << c.name;
}

TEST_F(FeedTest, MalformedItemsRefuseTheWholeFeed) {
    const std::string good = feedBody({makeItem(5, archiveSignature)});
    // Edits a fresh copy of the good feed and reports a search text that is not found, since the
    // case would otherwise test an unaltered feed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string cases[] = {
        replaced("<build>5</build>", ""),
        replaced("<build>5</build>", "<build>05</build>"),
        replaced("<build>5</build>", "<build>5a</build>"),
        replaced("<build>5</build>", "<build>-5</build>"),
        replaced("<build>5</build>", "<build>1234567890</build>"),
        replaced("<build>5</build>", "<build>5</build><build>6</build>"),
        replaced("<length>1005</length>", "<length>0</length>"),
        replaced("<length>1005</length>", "<length>1e3</length>"),
        replaced("<length>1005</length>", "<length></length>"),
        replaced("<url>https://", "<url>http://"),
        replaced("<version>1.5</version>", "<version></version>"),
        replaced("<signature>" + archiveSignature, "<signature>AAAA"),
        replaced("<build>5</build>", "<build>5</build><extra>x</extra>"),
        replaced("<item>", "<item kind=\"x\">"),
        replaced("<build>5</build>", "<build><b>5</b></build>"),
        replaced("<updates>", "<feed>").replace(good.size() - 11, 10, "</feed>"),
        replaced("</updates>", "<other/></updates>"),
        replaced("</updates>", ""),
        // Two items of one build.
        replaced("</updates>", good.substr(good.find("  <item>"), good.find("</updates>") - good.find("  <item>")) + "</updates>"),
        // A document type, even a harmless one, and entities.
        replaced("<updates>", "<!DOCTYPE updates [<!ENTITY v \"1.5\">]><updates>"),
        "",
        "not xml",
    };
    EXPECT_EQ(readFeed(good, key.publicKey, false).size(), 1u);
    for (const auto& text : cases) {
        EXPECT_EQ(errorCode([&] { readFeed(text, key.publicKey, false); }), kFeedMalformed) << text;
        // Signed or not: the signature vouches for the bytes, not for their form.
        EXPECT_EQ(errorCode([&] { readFeed(signedFeed(text, key.privateFile), key.publicKey, true); }), kFeedMalformed) << text;
    }
}

TEST(FeedChoice, NewestBuildAboveOurs) {
    std::vector<Item> items;
    // The newest build stands fourth of five, so taking the first or the last entry would not
    // pass.
    for (long build : {3, 12, 9, 100, 40}) items.push_back(makeItem(build, ""));
    struct Case {
        long ours;
        std::optional<long> skipped;
        std::optional<long> chosen;
    } cases[] = {
        {1, {}, 100}, {99, {}, 100}, {100, {}, {}}, {250, {}, {}},
        {10, 40, 100},
        {10, 100, {}},   // skipping a build skips the older ones too
        {1, 9, 100},
        {12, 9, 100},    // builds compare as numbers, not as text ("9" > "12" as text)
    };
    for (const auto& c : cases) {
        // The chosen build must exceed both ours and the skipped one. With ours 10 and 40 skipped,
        // 100 is left; with 100 skipped nothing is, though 12 and 40 are above 10.
        auto chosen = chooseItem(items, c.ours, c.skipped);
        EXPECT_EQ(chosen ? std::optional<long>(chosen->build) : std::nullopt, c.chosen) << "ours " << c.ours;
    }
    EXPECT_FALSE(chooseItem({}, 1));
}

TEST_F(FeedTest, ReleaseToolSignsTheArchiveAndWritesTheFeed) {
    std::string tool = QLU_TEST_FEED_TOOL;
    writeFile(dir / "Quillory.zip", "zip bytes");
    ASSERT_EQ(run(tool + " write --key " + key.privateFile + " --out " + (dir / "old.xml") + " --build 3 --version 1.0.3" +
                  " --url https://updates.example.test/updates/linux/3/Quillory.zip --archive " + (dir / "Quillory.zip")), 0);
    // The second run carries the entry of old.xml over, checked with the key given as --keep-key.
    // Kept entries come first, so the new build 4 is at index 1.
    ASSERT_EQ(run(tool + " write --key " + key.privateFile + " --out " + (dir / "appcast.xml") + " --build 4 --version 1.0.4" +
                  " --url https://updates.example.test/updates/linux/4/Quillory.zip --archive " + (dir / "Quillory.zip") +
                  " --keep " + (dir / "old.xml") + " --keep-key " + key.publicKey), 0);
    auto items = readFeed(readFile(dir / "appcast.xml"), key.publicKey, true);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].build, 4);
    // The nine bytes of "zip bytes": the length comes from the archive, as no argument gives it.
    EXPECT_EQ(items[1].length, 9u);
    EXPECT_TRUE(verifyEd25519(key.publicKey, items[1].archiveSignature, "zip bytes"));
    // An earlier feed that does not verify is not carried over.
    EXPECT_NE(run(tool + " write --key " + key.privateFile + " --out " + (dir / "x.xml") + " --build 5 --version 1" +
                  " --url https://h.test/x.zip --archive " + (dir / "Quillory.zip") + " --keep " + (dir / "old.xml") +
                  " --keep-key " + other.publicKey), 0);
    // The tool refuses a leading zero just as the reader does, so it cannot publish a build number
    // that readFeed would turn down for it.
    EXPECT_NE(run(tool + " write --key " + key.privateFile + " --out " + (dir / "x.xml") + " --build 05 --version 1" +
                  " --url https://h.test/x.zip --archive " + (dir / "Quillory.zip")), 0);
}

}  // namespace
