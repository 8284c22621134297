/*
 * Runs prepareUpdate and fetch against a local HTTPS server and checks either the staged result or
 * the error code thrown. A test usually publishes an archive, turns the returned item into a
 * request, and spoils one thing on the way: the archive's bytes, the item or the server's answer.
 * Build 1 is laid down as the installed bundle before each fixture test, and staging happens in
 * the same parent folder, so listing that folder shows whether a refusal cleaned up. The server is
 * found through environment variables that UpdateWorld sets, so the world has to live as long as
 * the requests.
 */
#include <gtest/gtest.h>

#include "QLUpdate/Fetch.hpp"
#include "QLUpdate/Prepare.hpp"
#include "UpdateFixture.hpp"

using namespace qlupdate;
using namespace qlutest;

namespace {

class PrepareTest : public ::testing::Test {
protected:
    // Must stay above installed, whose initializer reads world.dir; members are initialized in the
    // order they are declared.
    UpdateWorld world;
    std::string installed = world.dir / "apps/Quillory";

    void SetUp() override { world.makeBundle(installed, 1); }

    PrepareRequest request(const Item& item) const {
        PrepareRequest r;
        r.item = item;
        r.updatePublicKey = world.update.publicKey;
        r.requirement = world.requirement();
        r.bundle = installed;
        // 1 << 20 is 1,048,576 bytes, far more than these tiny bundles need, so the two caps
        // matter only in the test that lowers them.
        r.archiveLimit = 1 << 20;
        r.contentLimit = 1 << 20;
        return r;
    }
    // The folder beside the installed bundle holds nothing else: no staging folder survived.
    void expectNothingStaged() const {
        std::vector<std::string> names;
        // The iterator also returns names that begin with a dot, so a leftover
        // ".Quillory-update-..." folder would appear as a second name and break the comparison.
        for (const auto& entry : fs::directory_iterator(world.dir / "apps")) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"Quillory"});
    }
};

TEST_F(PrepareTest, StagesAVerifiedBundleBesideTheInstalledOne) {
    Item item = world.publish(2, world.sealedArchive(2));
    std::vector<std::uint64_t> seen;
    auto r = request(item);
    // Returning true lets the download go on; the cancel test returns false from the same
    // callback.
    r.progress = [&](std::uint64_t now, std::uint64_t) {
        seen.push_back(now);
        return true;
    };
    StagedUpdate staged = prepareUpdate(r);
    // Only the start of the name is compared, since the rest of the staging folder's name is not
    // fixed here.
    EXPECT_TRUE(staged.folder.starts_with(world.dir / "apps/.Quillory-update-")) << staged.folder;
    EXPECT_EQ(staged.bundle, staged.folder + "/extracted/Quillory");
    EXPECT_EQ(readFile(staged.bundle + "/Resources/notes.txt"), "build 2");
    EXPECT_EQ(fs::status(staged.bundle).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(staged.folder).permissions(), fs::perms(0700));
    // The downloaded archive is gone once its content is extracted, so the staged folder does not
    // carry both.
    EXPECT_FALSE(fs::exists(staged.folder + "/archive.zip"));
    EXPECT_NO_THROW(qlseal::verifyBundle(staged.bundle, world.requirement()));
    // An assertion that ends the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), item.length);
}

// Each bad archive or item is refused with its error, and nothing is left beside the bundle.
TEST_F(PrepareTest, RefusesEveryBadArchive) {
    // Builds a properly sealed bundle of build 2 and adds the extra entries to the zip alone. The
    // seal therefore knows nothing of them, and a path can be tried that could not be laid out on
    // disk.
    auto zipOf = [&](std::vector<ZipEntry> extra) {
        std::string folder = world.dir / "bad/Quillory";
        fs::remove_all(world.dir / "bad");
        world.makeBundle(folder, 2);
        auto entries = entriesOf(folder, "Quillory");
        // The extras follow the genuine entries, so a second "Quillory/Info.json" arrives after
        // the real one.
        entries.insert(entries.end(), extra.begin(), extra.end());
        writeZip(world.dir / "bad.zip", entries);
        return readFile(world.dir / "bad.zip");
    };
    using K = ZipEntry::Kind;
    // The item is made by a function, not stored ready, because most cases publish build 2 at the
    // same server path. Built up front, they would overwrite one another and leave the last answer
    // for all of them.
    struct Case {
        const char* name;
        std::function<Item()> make;
        long code;
    } cases[] = {
        {"signed by another key", [&] { return world.publish(2, world.sealedArchive(2), world.stranger.privateFile); }, kArchiveSignature},
        {"changed after signing", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             std::string bytes = world.sealedArchive(2, [](const std::string& f) {
                 qltest::writeBundleFile(f + "/Resources/notes.txt", "build 3");
             });
             world.serve(UpdateWorld::archiveTarget(2), bytes);
             // The length follows the replaced bytes, so the download itself succeeds and the old
             // signature is what fails.
             item.length = bytes.size();
             return item;
         }, kArchiveSignature},
        {"parent path", [&] { return world.publish(2, zipOf({{K::file, "Quillory/../../evil", "x"}})); }, kArchiveUnsafe},
        {"parent path at the start", [&] { return world.publish(2, zipOf({{K::file, "../evil", "x"}})); }, kArchiveUnsafe},
        {"absolute path", [&] { return world.publish(2, zipOf({{K::file, "/tmp/qlu-evil", "x"}})); }, kArchiveUnsafe},
        {"symbolic link", [&] { return world.publish(2, zipOf({{K::symlink, "Quillory/lib", "/usr/lib", 0777}})); }, kArchiveUnsafe},
        // Zip has no hard links: the writer stores one as an empty file, which the seal then refuses.
        {"hard link", [&] { return world.publish(2, zipOf({{K::hardlink, "Quillory/copy", "Quillory/Info.json"}})); }, kSealInvalid},
        {"a file named twice", [&] { return world.publish(2, zipOf({{K::file, "Quillory/Info.json", "{}"}})); }, kArchiveUnsafe},
        {"a changed file", [&] {
             // The archive signature covers the changed file and is valid; the mismatch is found
             // by the seal alone.
             return world.publish(2, world.sealedArchive(2, [](const std::string& f) {
                 fs::permissions(f + "/Resources/notes.txt", fs::perms::owner_write, fs::perm_options::add);
                 qltest::writeBundleFile(f + "/Resources/notes.txt", "changed");
             }));
         }, kSealInvalid},
        {"an added file", [&] {
             return world.publish(2, world.sealedArchive(2, [](const std::string& f) {
                 qltest::writeBundleFile(f + "/Resources/extra.txt", "added");
             }));
         }, kSealInvalid},
        {"sealed by another maker", [&] {
             // The two keys are separate: the stranger seals the bundle, but publish signs the
             // archive with the update key. The download passes its signature check and fails on
             // the maker key in the requirement.
             std::string folder = world.dir / "other/Quillory";
             world.makeBundle(folder, 2, world.stranger.privateFile);
             writeZip(world.dir / "other.zip", entriesOf(folder, "Quillory"));
             return world.publish(2, readFile(world.dir / "other.zip"));
         }, kSealInvalid},
        {"a seal of another build", [&] {
             // Archive signature and seal are both valid here, but the item offers build 3 while
             // the bundle inside says 2.
             Item item = world.publish(3, world.sealedArchive(2));
             return item;
         }, kSealInvalid},
        {"a seal of another display version", [&] {
             // The sealed bundle says "1.2" for build 2, so the item's "9.9" contradicts it.
             Item item = world.publish(2, world.sealedArchive(2));
             item.displayVersion = "9.9";
             return item;
         }, kSealInvalid},
        {"not a bundle", [&] { return world.publish(2, zipOf({{K::file, "README", "x"}})); }, kSealInvalid},
        {"not a zip", [&] { return world.publish(2, "plain bytes, not an archive"); }, kDownloadFailed},
        {"shorter than announced", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             item.length += 10;
             return item;
         }, kDownloadFailed},
        {"longer than announced", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             item.length -= 10;
             return item;
         }, kDownloadTooLarge},
        {"longer than announced, no length given", [&] {
             // Without an announced length the excess can show only while the body arrives, unlike
             // the case above.
             Item item = world.publish(2, world.sealedArchive(2));
             std::string bytes = world.sealedArchive(2);
             world.serveRaw(UpdateWorld::archiveTarget(2), qltest::httpResponse(200, bytes, {}, false));
             // Measured from the bytes being served, not from the first archive, so the item is
             // exactly 10 short.
             item.length = bytes.size() - 10;
             return item;
         }, kDownloadTooLarge},
        {"missing on the server", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             item.archiveURL = UpdateWorld::url("/updates/linux/2/Other.zip");
             return item;
         }, kDownloadFailed},
        {"a redirect", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             // The target is a valid archive, so following the redirect would succeed; the
             // expected failure shows that it is not followed.
             world.serveRaw("/moved", qltest::httpResponse(302, "", {{"Location", item.archiveURL}}));
             item.archiveURL = UpdateWorld::url("/moved");
             return item;
         }, kDownloadFailed},
        {"plain http", [&] {
             Item item = world.publish(2, world.sealedArchive(2));
             // Host and path stay correct and only the scheme differs, so the refusal can come
             // from nothing else in the item.
             item.archiveURL = "http://" + std::string(kHost) + UpdateWorld::archiveTarget(2);
             return item;
         }, kDownloadFailed},
    };
    for (const auto& c : cases) {
        Item item = c.make();
        EXPECT_EQ(errorCode([&] { prepareUpdate(request(item)); }), c.code) << c.name;
        expectNothingStaged();
        EXPECT_FALSE(fs::exists("/tmp/qlu-evil")) << c.name;
        EXPECT_FALSE(fs::exists(world.dir / "evil")) << c.name;
    }
}

TEST_F(PrepareTest, AnArchiveOverItsCapIsNeverRequested) {
    Item item = world.publish(2, world.sealedArchive(2));
    auto r = request(item);
    // One byte below the announced length is the largest cap that must still refuse.
    r.archiveLimit = item.length - 1;
    EXPECT_EQ(errorCode([&] { prepareUpdate(r); }), kDownloadTooLarge);
    // Checked before the second half, which does download the archive and would raise the count.
    EXPECT_EQ(world.requestsFor(UpdateWorld::archiveTarget(2)), 0u);
    // Content beyond its cap, however small the archive.
    r = request(item);
    // The archive cap is back at its roomy value, so the download passes. Info.json and the script
    // together unpack to more than 100 bytes.
    r.contentLimit = 100;
    EXPECT_EQ(errorCode([&] { prepareUpdate(r); }), kArchiveUnsafe);
    expectNothingStaged();
}

TEST_F(PrepareTest, CancelStopsTheDownloadAndRemovesIt) {
    Item item = world.publish(2, world.sealedArchive(2));
    auto r = request(item);
    r.progress = [](std::uint64_t, std::uint64_t) { return false; };
    EXPECT_THROW(prepareUpdate(r), Cancelled);
    expectNothingStaged();
}

TEST(Fetch, FeedOverItsCapAndUntrustedServersAreRefused) {
    UpdateWorld world;
    world.serve("/feed", std::string(2000, 'x'));
    world.serveRaw("/unannounced", qltest::httpResponse(200, std::string(2000, 'x'), {}, false));
    // The cap is 1999 for a body of 2000. The two codes given here are the ones thrown: the first
    // when fetching fails, the second when the body is too large.
    FetchRequest request{UpdateWorld::url("/feed"), 1999, kFeedUnavailable, kFeedTooLarge, {}};
    EXPECT_EQ(errorCode([&] { fetch(request); }), kFeedTooLarge);
    request.url = UpdateWorld::url("/unannounced");
    EXPECT_EQ(errorCode([&] { fetch(request); }), kFeedTooLarge);
    request.limit = 2000;
    // A body exactly as long as the limit is accepted, so the cap is inclusive.
    EXPECT_EQ(fetch(request).size(), 2000u);
    // Without the tests' authority the same server is not trusted.
    ::unsetenv("QLU_TEST_CA_FILE");
    // The same address and limit succeeded just before, so the missing authority is the one
    // difference.
    EXPECT_EQ(errorCode([&] { fetch(request); }), kFeedUnavailable);
}

}  // namespace
