/*
 * Exercises how the workbench takes in a photo or a screen source, and what it then serves or
 * refuses for it. Each test writes its own files under the fixture's root, calls a fresh backend
 * directly or through its POST routes, and compares records, state, pixels or error texts. The
 * composition revision is the shared counter by which several tests tell a state change from a
 * plain read. Order matters inside a test, because later steps rely on the source adopted before
 * them.
 */
#include <functional>
#include <regex>

#include <fcntl.h>
#include <sys/stat.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Clips.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::QLError;
using qlcore::Reply;

namespace qltest {

class SourcesTest : public WorkbenchTest {
protected:
    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = makeBackend();
    }
    // A picture whose pixels (and so whose fingerprint) follow the fill value.
    std::string png(const std::string& name, int w = 4, int h = 3, std::uint8_t fill = 80) {
        // An absolute name is used as given, which lets a test place a picture in the data folder;
        // other names land under root/files.
        std::string p = name.starts_with("/") ? name : root + "/files/" + name;
        fs::create_directories(fs::path(p).parent_path());
        // EXPECT, because the ASSERT macros work only in functions returning void. The path is
        // returned even when the write failed.
        EXPECT_TRUE(qlcore::saveImage(qlcore::RGBAImage(w, h, fill), p, 0.9));
        return p;
    }
    // Computes the key from the decoded pixels, so two files with equal pixels have the same key
    // wherever they lie.
    std::string keyOf(const std::string& p) { return qlcore::Fits::key(qlcore::loadImage(p)); }
    // The QLError text of a call, or "" when it does not throw one.
    template <class F>
    static std::string errorOf(F&& call) {
        // Only QLError is turned into text. Another exception type passes through and fails the
        // test, so a wrong kind of error is not mistaken for a wrong message.
        try {
            call();
        } catch (const QLError& e) {
            // The path is appended after " @" when the error carries one, so a table row also
            // checks whether a path was attached.
            return e.errorDescription() + (e.path() ? " @" + *e.path() : "");
        }
        return "";
    }
    // Goes through handle with serialized JSON, so the routing and the parsing of the body are
    // covered too.
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    std::shared_ptr<qlcore::Backend> backend;
};

TEST_F(SourcesTest, AdoptSetsTheStateAndKeepsTheRecord) {
    std::string photo = png("a.png");
    std::string shot = png("b.png", 6, 5, 20);
    // A frame other than 0 gives the later screenshot adoption something to reset.
    backend->update({{"fit_frame", 7}});
    // Read after the update above, so that only the changes made by adopt are counted from here.
    std::uint64_t start = backend->compositionRevision();

    json first = backend->adopt("photo", photo, true);
    EXPECT_EQ(backend->compositionRevision(), start + 1);
    EXPECT_EQ(first.at("video"), false);
    EXPECT_EQ(first.at("size"), json({4, 3}));
    EXPECT_EQ(first.at("identity"), keyOf(photo));
    EXPECT_EQ(first.at("path"), photo);
    EXPECT_EQ(first.at("mtime"), std::int64_t(qlcore::Backend::mtime(photo)));
    EXPECT_FALSE(first.contains("remembered"));
    // regex_match has to match the whole string: "source-" and exactly 32 upper-case hex digits.
    EXPECT_TRUE(std::regex_match(first.at("ref").get<std::string>(), std::regex("source-[0-9A-F]{32}")));
    EXPECT_EQ(backend->stateValue("photo"), json(photo));
    EXPECT_TRUE(qlcore::Recents::contains(photo));

    json again = backend->adopt("photo", photo, false);
    // The same unchanged file still gets a new ref with each adoption, so a ref names one adoption
    // and not a file.
    EXPECT_NE(again.at("ref"), first.at("ref"));
    EXPECT_EQ(backend->compositionRevision(), start + 2);

    json screen = backend->adopt("screenshot", shot, true);
    EXPECT_EQ(backend->compositionRevision(), start + 4);   // "fit_frame", then the path
    EXPECT_EQ(backend->stateValue("fit_frame"), json(0));
    EXPECT_EQ(screen.at("size"), json({6, 5}));
    EXPECT_EQ(screen.at("name"), "b.png");   // from the recent-file record
    // The identity, which is the pixel key, is recorded here for the photo and not for the screen
    // side.
    EXPECT_FALSE(screen.contains("identity"));

    json kept = BackendProbe::sourceBookkeeping(*backend);
    // One record is kept per role, and the second adoption of the photo has replaced the first.
    EXPECT_EQ(kept["metadata"]["photo"], again);
    EXPECT_EQ(kept["metadata"]["screenshot"], screen);
    EXPECT_EQ(kept["stamps"]["photo"], qlcore::Backend::workbenchFileStamp(photo));

    // The routes answer the same record.
    backend->access().grant(shot);
    Reply used = post("/api/use", {{"role", "screenshot"}, {"path", shot}});
    EXPECT_EQ(used.status, 200);
    EXPECT_EQ(used.json.at("path"), shot);
    // The drop route is sent a bare file name. The full path noted here is what "a.png" is matched
    // against.
    backend->noteDrops({photo});
    Reply dropped = post("/api/drop", {{"role", "photo"}, {"name", "a.png"}});
    EXPECT_EQ(dropped.json.at("matched"), true);
    EXPECT_EQ(dropped.json.at("identity"), keyOf(photo));
}

// Choosers and drops hand over link paths; the source must be the file itself, or its stamp (which
// does not follow a final link) would refuse it later.
TEST_F(SourcesTest, ALinkedSourceIsTakenInAsTheFileItNames) {
    std::string photo = png("real/a.png");
    std::string link = root + "/links/a.png";
    fs::create_directories(root + "/links");
    fs::create_symlink(photo, link);

    json record = backend->adopt("photo", link, true);
    EXPECT_EQ(record.at("path"), photo);
    EXPECT_EQ(backend->stateValue("photo"), json(photo));
    EXPECT_EQ(BackendProbe::sourceBookkeeping(*backend)["stamps"]["photo"],
              qlcore::Backend::workbenchFileStamp(photo));

    // The photograph's pixels are served by its own path and through the link, never for a copy.
    EXPECT_EQ(backend->rawPhoto(link).width, 4);
    EXPECT_EQ(backend->rawPhoto(photo).height, 3);
    // The copy has the same pixels as the photo, so its refusal shows that the path decides and
    // not the content.
    std::string copy = root + "/copy.png";
    fs::copy_file(photo, copy);
    EXPECT_EQ(errorOf([&] { backend->rawPhoto(copy); }), "only the current photo can be read");
}

TEST_F(SourcesTest, AdoptRefusals) {
    std::string clip = root + "/files/clip.MOV";
    // The content is plain text, so only the extension can mark this file as a clip.
    writeFile(clip, "not a movie");
    // A folder with a picture's extension exists, so it gets past a check for existence and must
    // be refused as not being a regular file.
    std::string folder = root + "/files/folder.png";
    fs::create_directories(folder);
    std::string broken = root + "/files/broken.png";
    writeFile(broken, "not a picture");
    // The first row pairs a good picture with an unknown role, so only the role can cause the
    // refusal. Rows whose text ends in " @" and a path expect the error to carry that path.
    struct Case {
        const char* role;
        std::string path;
        std::string error;
    } cases[] = {
        {"fit", png("x.png"), "role must be one of photo, screenshot"},
        {"photo", root + "/gone.png", "that file no longer exists @" + root + "/gone.png"},
        {"photo", clip, "a photo must be a still image \u2014 a clip goes on the screen side"},
        {"screenshot", folder, "A source is no longer available for updating."},
        {"photo", broken, "could not read image @" + broken},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { backend->adopt(c.role, c.path, true); }), c.error) << c.path;
    // Checked once after all the rows: no refused adoption may leave a record behind for its role.
    EXPECT_EQ(BackendProbe::sourceBookkeeping(*backend)["metadata"], json::object());
    EXPECT_FALSE(qlcore::Recents::contains(broken));
}

TEST_F(SourcesTest, RememberedFitFromTheStoreOrTheFitFileBeside) {
    std::string photo = png("desk/a.png");
    std::string key = keyOf(photo);
    json corners = {{0.5, 0.5}, {3.5, 0.5}, {3.5, 2.5}, {0.5, 2.5}};
    // Stored under the pixel key, so the fit is found again by what the photo shows.
    qlcore::Fits::remember(key, corners, 0.1, json("phone"), photo, {4, 3});
    json recalled = backend->adopt("photo", photo, false).at("remembered");
    EXPECT_EQ(recalled.at("corners"), corners);
    EXPECT_EQ(recalled.at("device"), "phone");

    // An invalid fit file beside it is passed over; a valid one replaces the recalled fit.
    std::string fitFile = root + "/files/desk/a.fit.json";
    // The closing brace is missing, so the text does not parse. Adoption must still succeed and
    // fall back to the stored fit.
    writeFile(fitFile, "{\"kind\": \"quillory-fit\"");
    EXPECT_EQ(backend->adopt("photo", photo, false).at("remembered"), recalled);
    json moved = {{1, 1}, {3, 1}, {3, 2}, {1, 2}};
    // Built with the photo's own key and size, which is why the match below is "exact" and the
    // corners come back unscaled.
    writeFile(fitFile, qlcore::FitFile::build(moved, {0.1, 0.1, 0.2, 0.2}, std::nullopt, photo, {4, 3}, key).dump());
    json fromFile = backend->adopt("photo", photo, false).at("remembered");
    EXPECT_EQ(fromFile, json({{"corners", moved},
                              {"radius_frac", {0.1, 0.1, 0.2, 0.2}},
                              {"device", nullptr},
                              {"source", "file"},
                              {"name", "a.fit.json"},
                              {"path", fitFile},
                              {"match", "exact"},
                              {"message", "This is the photograph the fit was made for."}}));

    // An upload in the data folder has no folder of its own to look in.
    std::string upload = png(qlcore::Paths::root() + "/sessions/s/photo-1-a.png");
    // The copied fit is valid and named to fit the upload, so only its location can make it be
    // ignored. The upload has the same default pixels as the photo, hence the same key, and the
    // stored fit is recalled.
    writeFile(qlcore::Paths::root() + "/sessions/s/photo-1-a.fit.json", readFile(fitFile));
    EXPECT_EQ(backend->adopt("photo", upload, false).at("remembered"), recalled);
}

TEST_F(SourcesTest, AVideoScreenSourceGetsAPosterTiedToItsFile) {
    ClipSpec clipShape;
    clipShape.frames = 12;
    std::string first = root + "/one/clip.MOV";   // the extension counts in any case
    std::string second = root + "/two/clip.mov";
    for (const auto& p : {first, second}) {
        fs::create_directories(fs::path(p).parent_path());
        // Both clips are made alike under one temporary name and then moved, so they differ in
        // folder and in the case of the extension. The target folder must exist before the rename.
        makeClip(root + "/made.mov", clipShape);
        fs::rename(root + "/made.mov", p);
    }
    json record = backend->adopt("screenshot", first, true);
    EXPECT_EQ(record.at("video"), true);
    EXPECT_EQ(record.at("frames"), 12);
    EXPECT_EQ(record.at("fps"), 24.0);
    EXPECT_EQ(record.at("size"), json({64, 48}));
    EXPECT_EQ(record.at("ffmpeg"), true);
    std::string poster = record.at("poster");
    EXPECT_EQ(fs::path(poster).parent_path(), backend->sessionDir());
    EXPECT_TRUE(fs::path(poster).filename().string().starts_with("poster-clip-"));
    EXPECT_EQ(qlcore::loadImage(poster).width, 64);
    // Adopting the same file again reuses its poster; another clip of the same name gets its own.
    EXPECT_EQ(backend->adopt("screenshot", first, false).at("poster"), poster);
    // Both files have the stem "clip", so the poster has to be tied to more than the name.
    EXPECT_NE(backend->adopt("screenshot", second, false).at("poster"), poster);

    // Without an index the fitting frame (back to 0 after the adopt) is read; decoded frames are cached.
    backend->adopt("screenshot", first, false);
    // Points at row 24, column 48 of a frame with 4 bytes per pixel. For a width of 64 that is
    // pixel 24 * 64 + 48 = 1584, or byte 6336.
    auto middle = [](const qlcore::RGBAImage& frame) { return frame.data() + (24 * frame.width + 48) * 4; };
    qlcore::RGBAImage fitting = backend->sourceFrame(first);
    // The colour index at this point equals the frame number, so it tells which frame was decoded.
    EXPECT_EQ(colourIndex(middle(fitting)), 0);
    EXPECT_EQ(colourIndex(middle(backend->sourceFrame(first, 5))), 5);
    // Asking for frame 0 and asking without an index must lead to the same cached pixels, not to
    // two equal decodes.
    EXPECT_TRUE(backend->sourceFrame(first, 0).sharesPixelsWith(fitting));
}

// A photo beyond the image cache's 128 MiB is held for the workbench instead, so previews and
// saves do not decode it again; only while it is the photo and its file is unchanged.
TEST_F(SourcesTest, APhotoTooLargeForTheImageCacheIsDecodedOncePerModificationTime) {
    // The limit is 134,217,728 bytes, so 4097 rows exceed it by exactly one row of 8192 * 4 =
    // 32,768 bytes.
    const std::string big = png("big.png", 8192, 4097, 90);   // 134,250,496 pixel bytes
    const std::string small = png("small.png");
    backend->adopt("photo", big, false);
    qlcore::RGBAImage held = backend->image(big);
    // Shared pixels prove that nothing was decoded again; comparing pixel values could not show
    // that.
    EXPECT_TRUE(backend->image(big).sharesPixelsWith(held));

    // Only the times are changed, to a fixed value, so the pixels stay equal and a new decode can
    // come only from the modification time.
    timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), later, 0), 0);
    qlcore::RGBAImage changed = backend->image(big);
    EXPECT_FALSE(changed.sharesPixelsWith(held));
    EXPECT_TRUE(backend->image(big).sharesPixelsWith(changed));

    // Two ways in which the big picture stops being the photo. Each must end the holding of its
    // pixels.
    struct {
        const char* name;
        std::function<void()> release;
    } releases[] = {{"another photo", [&] { backend->adopt("photo", small, false); }},
                    {"the photo removed", [&] { EXPECT_EQ(post("/api/clear", {{"role", "photo"}}).status, 200); }}};
    for (const auto& r : releases) {
        SCOPED_TRACE(r.name);
        // Adopted afresh for each row, because the row before has released it.
        backend->adopt("photo", big, false);
        held = backend->image(big);
        r.release();
        // The variable still owns the old pixels, so a new decode cannot reuse their memory and
        // look shared by chance.
        EXPECT_FALSE(backend->image(big).sharesPixelsWith(held));
    }

    // A photo that fails to open leaves the workbench's photo, which is held again once decoded.
    backend->adopt("photo", big, false);
    const std::string broken = root + "/files/broken.png";
    std::ofstream(broken) << "not an image";
    EXPECT_THROW(backend->adopt("photo", broken, false), QLError);
    // This first read may decode again after the failed adoption. The rule is only that the next
    // read shares its pixels.
    held = backend->image(big);
    EXPECT_TRUE(backend->image(big).sharesPixelsWith(held));
}

TEST_F(SourcesTest, StampNamesTheFileItsSizeAndItsTime) {
    std::string p = png("s.png");
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    // The stamp is inode, size and modification time joined by colons. Changing the times alters
    // neither of the first two, so one prefix serves every row.
    std::string prefix = std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":";
    // Whole seconds keep a ".0", and 250,000,000 nanoseconds become ".25".
    struct {
        timespec when;
        const char* text;
    } cases[] = {{{1700000000, 0}, "1700000000.0"}, {{1700000000, 250000000}, "1700000000.25"}, {{0, 0}, "0.0"}};
    for (const auto& c : cases) {
        timespec times[2] = {c.when, c.when};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        EXPECT_EQ(qlcore::Backend::workbenchFileStamp(p), prefix + c.text);
    }

    std::string link = root + "/link.png";
    fs::create_symlink(p, link);
    // The link's target is a good file, so the refusal shows that the link itself is examined.
    EXPECT_EQ(errorOf([&] { qlcore::Backend::workbenchFileStamp(link); }), "A source is no longer available for updating.");
    fs::remove(p);
    fs::create_directories(p);   // replaced by a folder of the same name
    EXPECT_EQ(errorOf([&] { qlcore::Backend::workbenchFileStamp(p); }), "A source is no longer available for updating.");
    // A missing file is reported as std::system_error, which errorOf would not catch, hence the
    // direct check.
    EXPECT_THROW(qlcore::Backend::workbenchFileStamp(root + "/missing"), std::system_error);
}

TEST_F(SourcesTest, FitRouteAppliesADocumentWithoutChangingTheState) {
    // With no photo adopted there is nothing to apply a fit to, and this is reported before the
    // incomplete document is.
    EXPECT_EQ(post("/api/fit", {{"fit", {{"kind", "quillory-fit"}}}}).json,
              json({{"error", "choose the photo first, then drop the fit onto it"}}));

    std::string photo = png("desk/a.png");
    backend->adopt("photo", photo, false);
    json corners = {{1, 1}, {3, 1}, {3, 2}, {1, 2}};
    // Made for an 8x6 photo with a foreign key, so it cannot match exactly and has to be scaled to
    // the 4x3 photo.
    json document = qlcore::FitFile::build(corners, 0.25, json("tablet"), root + "/other/z.png", {8, 6}, "not-this");
    std::string own = root + "/files/desk/a.fit.json";
    writeFile(own, document.dump());
    std::string stray = root + "/elsewhere/b.fit.json";
    writeFile(stray, document.dump());
    // The folder is granted but the file is never created, which separates a failed read from a
    // refused path.
    std::string grantedMissing = root + "/granted/none.fit.json";
    fs::create_directories(root + "/granted");
    backend->access().grantDir(root + "/granted");
    // The scale is 4 / 8 = 0.5, so the corner (3, 2) becomes (1.5, 1.0). The radius is a fraction
    // and stays 0.25.
    json scaled = {{"corners", {{0.5, 0.5}, {1.5, 0.5}, {1.5, 1.0}, {0.5, 1.0}}},
                   {"match", "scaled"},
                   {"message", "z.png was 8x6 and this is 4x3 \u2014 corners scaled by 0.500. Worth checking at a corner."},
                   {"radius_frac", 0.25},
                   {"device", "tablet"},
                   {"from", "z.png"}};
    const char* choose = "choose the fit file with Choose Fit File\u2026 or drop it on the window";
    // A fit may arrive as an object, as JSON text or by path, and a null fit counts as absent, so
    // the path is used. With neither given, the reply says that there is no fit.
    struct Case {
        json body;
        int status;
        json reply;
    } cases[] = {
        {{{"fit", document}}, 200, scaled},
        {{{"fit", document.dump()}}, 200, scaled},
        {{{"fit", nullptr}, {"path", own}}, 200, scaled},   // the photo's own fit file needs no grant
        {{{"path", stray}}, 400, {{"error", choose}, {"path", stray}}},
        {{{"path", grantedMissing}}, 400, {{"error", "could not read that file"}, {"path", grantedMissing}}},
        {json::object(), 400, {{"error", "that file does not contain a fit"}}},
        {{{"fit", "{"}}, 400, {{"error", "that file is not JSON"}}},
        {{{"fit", {{"kind", "other"}}}}, 400,
         {{"error", "that file is not a quillory fit \u2014 a fit is the .fit.json written next to a mockup you saved"}}},
    };
    // Taken after the adoption, so any difference at the end would come from the fit route,
    // including its refusals.
    std::uint64_t revision = backend->compositionRevision();
    for (const auto& c : cases) {
        Reply r = post("/api/fit", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.json, c.reply) << c.body.dump();
    }
    EXPECT_EQ(backend->compositionRevision(), revision);
}

}  // namespace qltest
