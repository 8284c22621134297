/*
 * Checks how an archive copies an update's source files into a new private directory inside its
 * store and records each copy's file name and SHA-256. The fixture keeps the originals apart from
 * the store, so counting the store's entries shows whether a refused prepare left anything behind.
 * Replaceable copy functions play a source or a copy that goes wrong midway.
 */
#include "QLCore/SavedWork/SourceArchive.hpp"
#include "QLCore/SavedWork/ResumeFixture.hpp"

using qlcore::UpdateSourceArchive;

namespace qltest {

class SourceArchiveTest : public ResumeTest {
protected:
    std::string sources;
    void SetUp() override {
        ResumeTest::SetUp();
        sources = temp + "/sources";
        fs::create_directories(sources);
        ::mkdir(store.c_str(), 0700);
    }
    std::string source(const std::string& name, const std::string& content) const {
        writeFile(sources + "/" + name, content);
        return sources + "/" + name;
    }
    // A missing store counts as 0, because directory_iterator would throw on it. The {} is the end
    // iterator, so every entry counts, of whatever type.
    std::size_t transactionCount() const {
        if (!exists(store)) return 0;
        return std::size_t(std::distance(fs::directory_iterator(store), {}));
    }
};

TEST_F(SourceArchiveTest, CopiesEachRoleUnderItsLowerCaseExtension) {
    const std::string photo = source("Shot.JPG", "photo bytes");
    const std::string movie = source("Screen Recording.MOV", std::string(1048577, 'm'));   // over one hash piece
    auto prepared = UpdateSourceArchive(store).prepare({{"photo", photo}, {"screenshot", movie}});
    EXPECT_EQ(fs::path(prepared.directory).parent_path(), store);
    // The name must equal its own canonical form, so a UUID in another spelling would fail.
    EXPECT_EQ(qlcore::resume::canonicalUUID(fs::path(prepared.directory).filename().string()),
              fs::path(prepared.directory).filename().string());
    EXPECT_EQ(modeOf(prepared.directory), 0700u);
    using Entry = std::map<std::string, std::string>;
    // The stored name is the role plus the lower-cased extension; nothing of "Shot" survives.
    // Comparing whole maps also rules out further keys.
    EXPECT_EQ(prepared.sources["photo"], (Entry{{"file", "photo.jpg"}, {"sha256", qlcore::sha256Hex("photo bytes")}}));
    EXPECT_EQ(prepared.sources["screenshot"],
              (Entry{{"file", "screenshot.mov"}, {"sha256", qlcore::sha256Hex(std::string(1048577, 'm'))}}));
    EXPECT_EQ(readFile(prepared.directory + "/photo.jpg"), "photo bytes");
    EXPECT_EQ(modeOf(prepared.directory + "/photo.jpg"), 0600u);
    EXPECT_EQ(modeOf(prepared.directory + "/screenshot.mov"), 0600u);
    EXPECT_EQ(UpdateSourceArchive::hash(movie), qlcore::sha256Hex(std::string(1048577, 'm')));
    EXPECT_EQ(readFile(photo), "photo bytes");
}

TEST_F(SourceArchiveTest, EmptyMapMakesAnEmptyDirectory) {
    auto prepared = UpdateSourceArchive(store).prepare({});
    EXPECT_TRUE(prepared.sources.empty());
    EXPECT_TRUE(fs::is_empty(prepared.directory));
}

TEST_F(SourceArchiveTest, RefusalsLeaveNoTransactionDirectory) {
    const std::string photo = source("photo.jpg", "photo bytes");
    const std::string changed = "A source changed while preparing the update. Your work is unchanged.";
    fs::create_directories(sources + "/folder.png");
    // The link leads to an image that is accepted by itself, so being a link is the only ground
    // for refusal.
    fs::create_symlink(photo, sources + "/link.jpg");
    struct Case {
        const char* name;
        // Role to path. std::map keeps photo ahead of screenshot, so a walk in key order copies
        // the photo before it meets the folder, and that copy must be gone afterwards too.
        std::map<std::string, std::string> sources;
        // Null means the default copy. The copy made as a link reads back the very bytes of the
        // source, so comparing contents alone would not catch it.
        UpdateSourceArchive::Copy copy;
        std::string error;
    } cases[] = {
        {"no extension", {{"photo", source("photo", "x")}}, nullptr, "Unsupported update source extension."},
        {"11-character extension", {{"photo", source("photo.abcdefghijk", "x")}}, nullptr,
         "Unsupported update source extension."},
        {"extension outside a-z 0-9", {{"photo", source("photo.jp-g", "x")}}, nullptr, "Unsupported update source extension."},
        {"a link to an image", {{"photo", sources + "/link.jpg"}}, nullptr, "An update source is not a regular file."},
        {"a folder", {{"photo", sources + "/folder.png"}}, nullptr, "An update source is not a regular file."},
        {"screenshot fails after the photo was copied", {{"photo", photo}, {"screenshot", sources + "/folder.png"}}, nullptr,
         "An update source is not a regular file."},
        {"source rewritten while copied", {{"photo", photo}},
         [](const std::string& from, const std::string& to) {
             // The copy is complete and holds the old bytes; only the source differs afterwards,
             // which is enough to refuse.
             UpdateSourceArchive::defaultCopy(from, to);
             writeFile(from, "photo bytes, edited");
         },
         changed},
        {"copy of other bytes", {{"photo", photo}},
         [](const std::string&, const std::string& to) { writePrivate(to, "other"); }, changed},
        {"copy that is a link", {{"photo", photo}},
         [](const std::string& from, const std::string& to) { fs::create_symlink(from, to); }, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the bytes that an earlier case may have rewritten, so each case starts from the
        // same source.
        writeFile(photo, "photo bytes");
        UpdateSourceArchive archive(store, c.copy ? c.copy : UpdateSourceArchive::Copy(UpdateSourceArchive::defaultCopy));
        EXPECT_QLERROR(archive.prepare(c.sources), c.error);
        EXPECT_EQ(transactionCount(), 0u);
    }
}

TEST_F(SourceArchiveTest, FolderChecksComeFirst) {
    const std::string photo = source("photo.jpg", "photo bytes");
    // With no store at all, an unknown role must be refused before the folder is made, as the
    // exists check proves.
    fs::remove_all(store);
    EXPECT_QLERROR(UpdateSourceArchive(store).prepare({{"video", photo}}), "Unsupported update source role.");
    EXPECT_FALSE(exists(store));

    ::mkdir(store.c_str(), 0750);
    // Mode 0750 lets the group read and enter the folder, and the archive refuses it rather than
    // tightening it.
    EXPECT_QLERROR(UpdateSourceArchive(store).prepare({{"photo", photo}}),
                   "The update archive directory must be private to this user.");
    EXPECT_EQ(transactionCount(), 0u);

    fs::remove_all(store);
    ::mkdir((temp + "/elsewhere").c_str(), 0700);
    // The link's target has the right mode, 0700, so the link itself is what is refused, and
    // nothing may be written through it.
    fs::create_symlink(temp + "/elsewhere", store);
    EXPECT_QLERROR(UpdateSourceArchive(store).prepare({{"photo", photo}}), "The update archive directory is not safe.");
    EXPECT_TRUE(fs::is_empty(temp + "/elsewhere"));

    // A missing folder is made with its parents, private.
    const std::string deeper = temp + "/a/b/update-resume";
    auto prepared = UpdateSourceArchive(deeper).prepare({{"photo", photo}});
    EXPECT_EQ(modeOf(deeper), 0700u);
    EXPECT_TRUE(exists(prepared.directory + "/photo.jpg"));
}

}  // namespace qltest
