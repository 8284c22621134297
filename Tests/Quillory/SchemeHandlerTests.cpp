// The ql: scheme's routing and answers, without WebKit: what each request is answered with.
#include <unistd.h>

#include <gtest/gtest.h>

#include "QLCore/Workbench/WorkbenchFixture.hpp"
#include "Quillory/SchemeHandler.hpp"

using namespace qltest;
using quillory::SchemeAnswer;
using quillory::SchemeHandler;

namespace {

// The bytes an answer would stream.
std::string body(const SchemeAnswer& answer) {
    // An answer carries its body in one of three forms: an open descriptor (fd of 0 or more),
    // shared pixels, or a plain byte string. The descriptor is looked at first, then the pixels,
    // and the string is what remains.
    if (answer.fd < 0) return answer.pixels ? std::string(answer.pixels->pixels().begin(), answer.pixels->pixels().end())
                                            : answer.bytes;
    std::string out(std::size_t(answer.length), '\0');
    // pread reads at the answer's own offset and leaves the descriptor's position alone, so a test
    // can call this several times on one answer. A failed read gives an empty string and a short
    // one a shorter string, which then fails the comparison.
    ssize_t n = ::pread(answer.fd, out.data(), out.size(), answer.offset);
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

// Gives each test a small tree under root. secret.txt lies beside the web folder rather than in
// it, and clip.mp4 starts without a grant, so a test has to allow it first.
class SchemeTest : public WorkbenchTest {
protected:
    std::string web, secret, file;
    std::shared_ptr<qlcore::Backend> backend;
    qlcore::JobThreads threads;
    // Declared after the backend and the threads it is built with, so it is destroyed before them.
    std::unique_ptr<SchemeHandler> handler;

    void SetUp() override {
        WorkbenchTest::SetUp();
        web = root + "/web";
        writeFile(web + "/index.html", "<p>hi</p>");
        writeFile(web + "/js/app.js", "let a;");
        writeFile(root + "/secret.txt", "secret");
        file = root + "/files/clip.mp4";
        std::string bytes;
        // The letters repeat every 26 bytes, so a slice taken at a wrong offset usually shows:
        // byte 900 is 'q', as 900 % 26 is 16.
        for (int i = 0; i < 1000; ++i) bytes.push_back(char('a' + i % 26));
        writeFile(file, bytes);
        backend = makeBackend();
        handler = std::make_unique<SchemeHandler>(backend, web, threads);
    }

    // Serves a request that must have a route and checks the two headers expected of every answer,
    // refusals included. With no route it records a failure and returns an empty answer, so the
    // caller's own checks still run.
    SchemeAnswer get(const std::string& uri, std::optional<std::string> range = std::nullopt) {
        auto answer = handler->serve(uri, range);
        EXPECT_TRUE(answer) << uri;
        if (!answer) return {};
        EXPECT_EQ(answer->header("Cache-Control"), "no-store") << uri;
        EXPECT_EQ(answer->header("Content-Length"), std::to_string(answer->bodyLength())) << uri;
        return std::move(*answer);
    }
    std::string fileURI(const std::string& path) { return "ql://app/file?path=" + path; }
};

}  // namespace

// Without a path the request is malformed (400); with one it is refused (403) until the drop
// grants that file.
TEST_F(SchemeTest, FileRouteNeedsAGrantAndServesRanges) {
    EXPECT_EQ(get("ql://app/file").status, 400);
    EXPECT_EQ(get(fileURI(file)).status, 403);
    backend->noteDrops({file});

    auto whole = get(fileURI(file));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.bodyLength(), 1000);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_FALSE(whole.header("Content-Range"));

    // Both ends of a range count, so 0-99 is 100 bytes.
    auto first = get(fileURI(file), "bytes=0-99");
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(body(first), body(whole).substr(0, 100));

    // A range with no start asks for the last bytes: 1000 - 100 = 900, up to 999.
    auto tail = get(fileURI(file), "bytes=-100");
    EXPECT_EQ(tail.header("Content-Range"), "bytes 900-999/1000");
    EXPECT_EQ(body(tail), body(whole).substr(900));

    // A range that ends before it starts is ignored, and the whole file comes back with 200
    // instead of an error.
    auto backwards = get(fileURI(file), "bytes=5-3");
    EXPECT_EQ(backwards.status, 200);
    EXPECT_EQ(backwards.bodyLength(), 1000);

    // The first "path" wins; a missing file that is allowed is 404.
    EXPECT_EQ(get("ql://app/file?path=" + file + "&path=" + root + "/secret.txt").status, 200);
    backend->noteDrops({root + "/gone.png"});
    EXPECT_EQ(get(fileURI(root + "/gone.png")).status, 404);
}

TEST_F(SchemeTest, FileIsCheckedAgainWhereTheOpenedPathLeads) {
    // Granted by name, then replaced by a link to a file that was never granted.
    std::string granted = root + "/files/photo.png";
    writeFile(granted, "png");
    backend->noteDrops({granted});
    fs::remove(granted);
    fs::create_symlink(root + "/secret.txt", granted);
    EXPECT_EQ(get(fileURI(granted)).status, 403);

    // Only regular files are served: a FIFO in a granted folder neither blocks nor answers.
    backend->access().grantDir(root + "/files");
    std::string fifo = root + "/files/pipe.mp4";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(get(fileURI(fifo)).status, 404);
}

TEST_F(SchemeTest, AssetsFromTheWebRootOnly) {
    auto index = get("ql://app/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(body(index), "<p>hi</p>");
    EXPECT_EQ(get("ql://app").status, 200);   // an empty path is "/"
    auto script = get("ql://other/js/app.js");   // any host is served alike
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript");

    // secret.txt exists, so the 404 for its four spellings means refusal and not absence. The last
    // entries show that route names are matched exactly, and that raw without a path is 404,
    // unlike file.
    for (const char* uri : {"ql://app/../secret.txt", "ql://app/%2e%2e/secret.txt", "ql://app/..%2Fsecret.txt",
                            "ql://app/js/../../secret.txt", "ql://app/missing.js", "ql://app/FILE", "ql://app/file/",
                            "ql://app/raw"})
        EXPECT_EQ(get(uri).status, 404) << uri;
    // Calls serve directly, because get would record a failure for a request without a route.
    EXPECT_FALSE(handler->serve("ql://app/a b", std::nullopt)) << "not a URL: no route";
}

TEST_F(SchemeTest, RawServesOnlyTheCurrentPhotograph) {
    std::string photo = root + "/photo.png";
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(3, 2, 200), photo, 0.9));
    // The file is already on disk, but it is not the project's photo until the update below.
    EXPECT_EQ(get("ql://app/raw?path=" + photo).status, 404);
    backend->update({{"photo", photo}});
    auto raw = get("ql://app/raw?path=" + photo);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(raw.header("X-Width"), "3");
    EXPECT_EQ(raw.header("X-Height"), "2");
    // Four bytes for each pixel: 3 * 2 * 4 = 24.
    EXPECT_EQ(raw.bodyLength(), 3 * 2 * 4);
}
