/*
 * Checks what a new backend does with the session folders of earlier launches, then how thumbnails
 * and output files are named. The pruning tests lay out files under data/sessions, call
 * makeBackend() and look at what is left. The naming tests call thumb() and the static path
 * helpers directly, with paths chosen for their edge cases.
 */
#include <unistd.h>

#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::Backend;

namespace qltest {

class SessionTest : public WorkbenchTest {};

TEST_F(SessionTest, PruneKeepsWhatTheLastSaveNamesAndSkipsLiveFolders) {
    std::string earlier;
    {
        // The inner scope ends this backend, so its folder counts as an earlier session and not as
        // a live one below.
        auto a = makeBackend();
        earlier = a->sessionDir();
        writeFile(earlier + "/photo-1A2B-kitchen.png", "kept");
        writeFile(earlier + "/screenshot-9-other.png", "gone");
        writeFile(earlier + "/preview-1.png", "gone");
        writeFile(earlier + "/thumbs/t.jpg", "gone");
        writeFile(earlier + "/export-7/frame.png", "gone");
        writeFile(earlier + "/restored/shot.png", "kept");
        writeFile(earlier + "/restored/extra.png", "gone");
        a->update({{"photo", earlier + "/photo-1A2B-kitchen.png"}});
        // This save names two files, and just these survive beside the two JSON files: the upload
        // directly in the folder and the shot under restored/.
        writeFile(earlier + "/result.json", json({{"photo", earlier + "/photo-1A2B-kitchen.png"},
                                                 {"screenshot", earlier + "/restored/shot.png"}})
                                               .dump());
    }
    // This folder has a state.json but no result.json, and it goes as a whole.
    std::string unsaved = data + "/sessions/20250101-000000-ABCDEF12";
    writeFile(unsaved + "/state.json", "{}");
    writeFile(unsaved + "/preview-1.png", "x");

    auto live = makeBackend();   // the launch after the one that saved
    EXPECT_FALSE(fs::exists(unsaved));
    std::vector<std::string> left;
    // Folders are entries of their own here, so an emptied thumbs or export-7 left behind would
    // show up.
    for (const auto& e : fs::recursive_directory_iterator(earlier))
        left.push_back(e.path().string().substr(earlier.size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/photo-1A2B-kitchen.png", "/restored", "/restored/shot.png",
                                              "/result.json", "/state.json"}));

    // A second launch while this one runs leaves its folder alone.
    writeFile(live->sessionDir() + "/upload.png", "in use");
    auto second = makeBackend();
    EXPECT_TRUE(fs::exists(live->sessionDir() + "/upload.png"));
    EXPECT_TRUE(fs::is_directory(live->sessionDir() + "/thumbs"));
    EXPECT_NE(second->sessionDir(), live->sessionDir());
}

TEST_F(SessionTest, ReviewDataRootPrunesNothing) {
    std::string old = data + "/sessions/20250101-000000-ABCDEF12";
    writeFile(old + "/preview-1.png", "x");
    // The value is false and the preview stays all the same, although a folder of this name is
    // removed in the test above.
    setInfo({{"QLReviewDataRoot", false}});
    auto b = makeBackend();
    EXPECT_TRUE(fs::exists(old + "/preview-1.png"));
}

TEST_F(SessionTest, ThumbnailNames) {
    auto b = makeBackend();
    // The name is a hex text for the path, an underscore and the whole part of mtime, so 12.7
    // gives _12. The file holds no real picture; thumb() returns it because it is already there.
    std::string made = b->sessionDir() + "/thumbs/e16801510db89efd_12.jpg";
    writeFile(made, "jpeg");
    EXPECT_EQ(b->thumb({{"path", "abc"}, {"mtime", 12.7}}), made);
    writeFile(b->sessionDir() + "/thumbs/e16801510db89efd_0.jpg", "jpeg");
    EXPECT_EQ(b->thumb({{"path", "abc"}}), b->sessionDir() + "/thumbs/e16801510db89efd_0.jpg");
    // A text is not converted: "12" gives 0, as a missing mtime does.
    EXPECT_EQ(b->thumb({{"path", "abc"}, {"mtime", "12"}}), b->sessionDir() + "/thumbs/e16801510db89efd_0.jpg");
    EXPECT_FALSE(b->thumb({{"mtime", 12.7}}).has_value());
}

TEST_F(SessionTest, ThumbnailsAreMadeOnceAndNeverEnlarge) {
    auto b = makeBackend();
    std::string wide = root + "/wide.png", small = root + "/small.jpg", broken = root + "/broken.png";
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(640, 320, 90), wide, 0.9));
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(100, 50, 90), small, 0.9));
    writeFile(broken, "not a picture");

    auto made = b->thumb({{"path", wide}, {"mtime", 5}});
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->ends_with("_5.jpg"));
    // 640 by 320 is halved to fit a width of 320, while the 100 by 50 picture keeps its size.
    EXPECT_EQ(qlcore::imageSize(*made), (std::pair<std::int64_t, std::int64_t>{320, 160}));
    EXPECT_EQ(qlcore::imageSize(*b->thumb({{"path", small}})), (std::pair<std::int64_t, std::int64_t>{100, 50}));
    EXPECT_FALSE(b->thumb({{"path", broken}}).has_value());
    EXPECT_FALSE(b->thumb({{"path", root + "/missing.png"}}).has_value());
}

TEST_F(SessionTest, OutputNames) {
    writeFile(root + "/out/a.png", "");
    writeFile(root + "/out/a-2.png", "");
    // Numbering starts at 2 and takes the first free name: a.png and a-2.png exist, so a-3.png.
    EXPECT_EQ(Backend::uniquePath(root + "/out", "a", ".png"), root + "/out/a-3.png");
    EXPECT_EQ(Backend::uniquePath(root + "/out", "b", ".png"), root + "/out/b.png");

    // Under the sessions folder the role prefix and one decimal number are cut off, so
    // photo-1234-5678-kitchen keeps its 5678. A group with letters is no such number, and outside
    // that folder the same kind of name stays whole.
    struct Case {
        std::string path, stem;
    } cases[] = {
        {data + "/sessions/s/screenshot-42-frame.png", "frame"},
        {root + "/screenshot-42-frame.png", "screenshot-42-frame"},
        {data + "/sessions/s/poster-screenshot-7-x.jpg", "x"},
        {data + "/sessions/s/photo-1234-5678-kitchen.png", "5678-kitchen"},
        {data + "/sessions/s/photo-1A2B3C4D-kitchen.png", "photo-1A2B3C4D-kitchen"},
        {"/a/IMG_1.heic", "IMG_1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Backend::stem(c.path), c.stem) << c.path;

    std::string photo = root + "/shots/IMG_1.heic";
    writeFile(photo, "");
    EXPECT_EQ(Backend::fitPath(photo, root + "/out/m.png"), root + "/shots/IMG_1.fit.json");
    // With a photo inside a session, or with none, the fit file goes beside the output.
    EXPECT_EQ(Backend::fitPath(data + "/sessions/s/photo-1-x.png", root + "/out/m.png"), root + "/out/m.fit.json");
    EXPECT_EQ(Backend::fitPath(std::nullopt, root + "/out/m.png"), root + "/out/m.fit.json");
    if (access("/proc/sys", W_OK) != 0) {   // a folder this user cannot write, even as root
        EXPECT_EQ(Backend::fitPath("/proc/sys/photo.png", root + "/out/m.png"), root + "/out/m.fit.json");
    }

    EXPECT_EQ(Backend::mtime(root + "/nothing"), 0);
    EXPECT_GT(Backend::mtime(photo), 1e9);
}

}  // namespace qltest
