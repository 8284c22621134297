// The frame import against a fake web service of the tests' own on http://127.0.0.1 (an origin the
// import supports), which also plays the image-export storage: the test's transfer sends requests
// for the storage's https hosts to it, and everything else goes through the real client unchanged.
// The stored connection uses the import's own loader and saver in place of the keyring.
#include <sys/stat.h>

#include <png.h>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Figma/ErrorText.hpp"
#include "QLCore/Figma/FigmaImport.hpp"
#include "QLCore/Figma/MacFigmaAvailability.hpp"
#include "QLCore/Figma/LocalServer.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/URL.hpp"
#include "QLCore/Workbench/FigmaRoutes.hpp"
#include "QLCore/Workbench/Store.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using namespace qlcore;
using nlohmann::json;
using Stored = FigmaImport::Stored;
namespace fs = std::filesystem;

namespace {

// Used where the storage's answer is refused, whether for its status, format, size or undecodable
// pixels. The apostrophe is U+2019, so a plain ASCII one in the import's text would fail the
// comparison.
constexpr const char* kBadImage = "Figma\u2019s image is missing or too large. Try a smaller frame or export scale.";
constexpr const char* kLink = "https://www.figma.com/design/AbC123/Mockups?node-id=12-34";

// A greyscale PNG of one bit per pixel: large frames stay small files.
std::string pngBytes(std::uint32_t width, std::uint32_t height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The lambda captures nothing, as a C callback requires, so it finds the output string through
    // libpng's io pointer and appends each piece as it is written.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Eight pixels share a byte, rounded up: width 3 needs 1 byte, and 16385 needs 2049. One
    // zeroed row serves for the whole image, which is why 16384 by 3906 pixels compress to little.
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

using qltest::errorText;

// Records the address it is asked to open before giving its answer, so a failed opening is also on
// the list. Setting answer to false plays a browser that could not be started.
struct BrowserUI : qltest::RecordingUI {
    bool answer = true;
    std::vector<std::string> opened;
    bool openBrowser(const std::string& url) override {
        opened.push_back(url);
        return answer;
    }
};

// A test prepares stored and answers, calls a route body, and then checks the reply, the stored
// connection, the opened addresses and the requests the server received. The import talks real
// HTTP to the server, so headers and bodies are checked as sent.
class FigmaImportTest : public qltest::WorkbenchTest {
protected:
    // The fake service's answers by request path; anything else is a 404 without a body.
    std::map<std::string, std::string> answers;
    // The server's handler reads the map while serving, and tests replace entries between calls,
    // so both sides take this lock.
    std::mutex answersLock;
    // Declared after the map and the lock its handler uses. Members are destroyed in reverse
    // order, so the server goes first and the handler does not outlive what it reads.
    qltest::LocalHTTPServer server{[this](const qltest::HTTPRequest& request) -> std::optional<std::string> {
        std::lock_guard guard(answersLock);
        auto it = answers.find(request.target);
        return it != answers.end() ? it->second : qltest::httpResponse(404, "");
    }};
    // What the import's loader returns and its saver overwrites. Empty means disconnected, so
    // tests can see a deletion directly here.
    std::optional<Stored> stored;
    std::shared_ptr<FigmaImport> figma;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<BrowserUI> browser = std::make_shared<BrowserUI>();

    // The order matters: the base fixture comes first, and the backend must exist before
    // makeImport can install the import on it.
    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = makeBackend();
        backend->setUI(browser);
        makeImport();
    }

    // A new import (with an empty cache) on the backend.
    void makeImport() {
        figma = std::make_shared<FigmaImport>(
            server.origin(),
            [this](TransferRequest request, std::size_t limit) {
                if (FigmaImport::isExportURL(request.url)) {
                    auto parts = url::split(request.url);
                    request.url = server.origin() + parts->path + (parts->query ? "?" + *parts->query : "");
                }
                return NativeTransfer::run(request, limit);
            },
            [this] { return stored; }, [this](const std::optional<Stored>& value) { stored = value; });
        // The routes reach the import through the backend, so without this they would go on using
        // the previous one and its cache.
        BackendProbe::setFigma(*backend, figma);
    }

    // Replaces an earlier answer for the same path. A null body is sent as no body at all; dumping
    // it would send the text "null", which is valid JSON and a different case.
    void answer(const std::string& path, int status, const json& body) {
        std::lock_guard guard(answersLock);
        answers[path] = qltest::httpResponse(status, body.is_null() ? "" : body.dump(),
                                             {{"Content-Type", "application/json"}});
    }
    // Prepares both steps of an import: the export answer that names the storage address, and the
    // image found there. The status applies to the image only. The frame name holds a direction
    // override and a line break, and the file name is a number, to exercise the label cleaning.
    void serveFrame(const std::string& bytes, int status = 200) {
        answer("/figma-import/export", 200,
               {{"url", "https://s3-alpha.figma.com/render/frame.png"}, {"frame_name", " Home\u202e screen\n"},
                {"file_name", 7}});
        // Taken only now because answer() locks the same mutex itself, and std::mutex is not
        // recursive: holding it across that call would deadlock.
        std::lock_guard guard(answersLock);
        answers["/render/frame.png"] = qltest::httpResponse(status, bytes);
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.target);
        return out;
    }
    // Goes through the backend's normal dispatch, gate included, unlike route().
    Reply post(const std::string& path, const json& body = json::object()) { return backend->handle("POST", path, {}, body.dump()); }
    // The route body itself: the shipped gate in Backend::post refuses every Figma path.
    Reply route(Reply (*body)(Backend&, const json&), const json& request = json::object()) {
        // Turns a thrown QLError into a 400 reply with its text under "error", so tests read
        // failures and successes the same way.
        try {
            return body(*backend, request);
        } catch (const QLError& error) {
            return {400, {{"error", error.errorDescription()}}};
        }
    }
    // A connection stored before the import first reads it.
    void connect() {
        // Set before makeImport because the import caches what it loads; one that had already read
        // an empty store might not notice the change.
        stored = Stored{"cred-1", "", server.origin() + "/figma-import/authorize", 100};
        makeImport();
    }
};

}  // namespace

TEST(FigmaLinks, FrameSourceAcceptsOnlyFrameLinksOfTheWebApp) {
    struct Case {
        const char* link;
        const char* canonical;   // nullptr: refused
        // File key, node id with a colon, then the version, joined by colons. Without a version
        // the last part is empty, so key AbC123 and node 12-34 give "AbC123:12:34:".
        const char* sourceID;
    };
    // A branch key replaces the main key only directly after it: Main1/branch/Br2 gives Br2, while
    // Main1/T/branch/Br2 stays Main1. Of two version-id values the first counts, and an empty one
    // is dropped. The host must match exactly, so capitals, user info and even an explicit port
    // 443 are refused.
    const Case cases[] = {
        {"https://www.figma.com/design/AbC123/Title?node-id=12-34", "https://www.figma.com/design/AbC123?node-id=12-34",
         "AbC123:12:34:"},
        {"https://figma.com/file/AbC123/Title?node-id=12%3A34&t=x", "https://www.figma.com/design/AbC123?node-id=12-34",
         "AbC123:12:34:"},
        {"https://figma.com/design/AbC123?node-id=12:34", "https://www.figma.com/design/AbC123?node-id=12-34",
         "AbC123:12:34:"},
        {"https://www.figma.com/design/Main1/branch/Br2/T?node-id=1-2", "https://www.figma.com/design/Br2?node-id=1-2",
         "Br2:1:2:"},
        {"https://www.figma.com/design/Main1/branch/Br2?node-id=1-2", "https://www.figma.com/design/Br2?node-id=1-2",
         "Br2:1:2:"},
        {"https://www.figma.com/design/Main1/T/branch/Br2/T?node-id=1-2",
         "https://www.figma.com/design/Main1?node-id=1-2", "Main1:1:2:"},
        {"https://www.figma.com/design/K1?node-id=1-2&version-id=99&version-id=x",
         "https://www.figma.com/design/K1?node-id=1-2&version-id=99", "K1:1:2:99"},
        {"https://www.figma.com/design/K1?version-id=&node-id=1-2", "https://www.figma.com/design/K1?node-id=1-2",
         "K1:1:2:"},
        {"https://www.figma.com/design?node-id=1-2", nullptr, nullptr},
        {"https://www.figma.com/proto/K1/T?node-id=1-2", nullptr, nullptr},
        {"https://www.figma.com:443/design/K1?node-id=1-2", nullptr, nullptr},
        {"https://me@www.figma.com/design/K1?node-id=1-2", nullptr, nullptr},
        {"http://www.figma.com/design/K1?node-id=1-2", nullptr, nullptr},
        {"https://WWW.figma.com/design/K1?node-id=1-2", nullptr, nullptr},
        {"https://api.figma.com/design/K1?node-id=1-2", nullptr, nullptr},
        {"https://www.figma.com/design/K1?node-id=12", nullptr, nullptr},
        {"https://www.figma.com/design/K-1?node-id=1-2", nullptr, nullptr},
        {"https://www.figma.com/design/K1?node-id=1-2&version-id=9a", nullptr, nullptr},
        {"https://www.figma.com/design/K1", nullptr, nullptr},
        {"not a link", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto source = FigmaImport::frameSource(c.link);
        if (!c.canonical) {
            EXPECT_EQ(source, std::nullopt) << c.link;
            continue;
        }
        // Stops the test before the dereference below if an expected link was refused.
        ASSERT_TRUE(source) << c.link;
        // Compares the whole object, so an additional or missing key fails as well as a wrong
        // value.
        EXPECT_EQ(*source, (json{{"source", "figma"}, {"url", c.canonical}, {"source_id", c.sourceID}})) << c.link;
    }
}

TEST(FigmaLinks, ExportAddressesAndLabels) {
    // Host matching is looser here than for frame links: capitals and an explicit port 443 pass.
    // Accepted hosts are figma.com, its subdomains, and the figma-alpha-api bucket host with or
    // without a prefix.
    for (const char* good : {"https://s3-alpha.figma.com/x.png", "https://figma.com/x", "https://FIGMA.com:443/x",
                             "https://figma-alpha-api.s3.us-west-2.amazonaws.com/images/1",
                             "https://b.Figma-Alpha-API.s3.us-west-2.amazonaws.com/i"})
        EXPECT_TRUE(FigmaImport::isExportURL(good)) << good;
    // The near misses show that the host is matched at a dot boundary and to its end:
    // evilfigma.com merely ends with the name, and figma.com.evil.example merely starts with it.
    // The shared S3 host without the bucket name is refused too.
    for (const char* bad : {"http://s3-alpha.figma.com/x.png", "https://s3-alpha.figma.com:8443/x.png",
                            "https://evilfigma.com/x", "https://figma.com.evil.example/x", "https://u:p@figma.com/x",
                            "https://s3.us-west-2.amazonaws.com/x", "figma.com/x"})
        EXPECT_FALSE(FigmaImport::isExportURL(bad)) << bad;

    const json long300 = std::string(300, 'a');
    // The limit is 240 characters, not bytes: 239 b's and two é's keep one é, which makes 241
    // bytes. The cut comes before the trim, so two spaces and 240 c's are cut to 240 characters
    // and then lose the spaces, leaving 238. Text with nothing visible left, or a value that is
    // not text, gives the fallback.
    const json cases[][2] = {
        {" \n Home\u202e screen\u0007\t", "Home screen"},
        {"\u2066\u00a0\u2028", "fallback"},
        {long300, std::string(240, 'a')},
        {std::string(239, 'b') + "\u00e9\u00e9", std::string(239, 'b') + "\u00e9"},
        {"  " + std::string(240, 'c'), std::string(238, 'c')},
        {7, "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(FigmaImport::label(&c[0], "fallback"), c[1].get<std::string>()) << c[0];
    // A null pointer stands for a field the service left out.
    EXPECT_EQ(FigmaImport::label(nullptr, "fallback"), "fallback");
}

TEST_F(FigmaImportTest, ConnectStatusAndDisconnect) {
    answer("/figma-import/start", 200,
           {{"credential", "cred-new"}, {"url", server.origin() + "/figma-import/authorize?s=1"}, {"expires_at", 500}});
    // The expiry differs from the 500 in the start answer, so the check of the stored value below
    // tells which of the two was kept.
    answer("/figma-import/status", 200, {{"status", "connected"}, {"expires_at", 900}, {"user", "Ann"}});
    answer("/figma-import/disconnect", 200, json::object());

    EXPECT_EQ(route(FigmaRoutes::status).json, (json{{"status", "disconnected"}}));
    EXPECT_TRUE(targets().empty());   // nothing stored: no service call

    Reply connected = route(FigmaRoutes::connect);
    EXPECT_EQ(connected.json, (json{{"status", "pending"}}));
    ASSERT_EQ(browser->opened.size(), 1u);
    EXPECT_EQ(browser->opened[0], server.origin() + "/figma-import/authorize?s=1");
    // Connecting saves the credential, address and expiry from the start answer while the state is
    // still pending; status needs that credential for its call.
    EXPECT_EQ(stored, (Stored{"cred-new", "", server.origin() + "/figma-import/authorize?s=1", 500}));

    EXPECT_EQ(route(FigmaRoutes::status, {{"retry_access", true}}).json,
              (json{{"status", "connected"}, {"expires_at", 900}, {"user", "Ann"}}));
    EXPECT_EQ(stored->expires, 900);   // the service's expiry is kept

    // Connecting again ends the stored connection first.
    route(FigmaRoutes::connect);
    EXPECT_EQ(route(FigmaRoutes::disconnect).json, (json{{"status", "disconnected"}}));
    EXPECT_EQ(stored, std::nullopt);
    auto requests = server.requests();
    std::vector<std::string> seen;
    for (const auto& request : requests) {
        // A dash marks a request without an authorization header, so one string comparison covers
        // order, path and credential together.
        seen.push_back(request.target + " " + (request.headers.count("authorization") ? request.headers.at("authorization") : "-"));
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
    }
    // The first status is absent because nothing was stored. The second connect accounts for the
    // disconnect and start in the middle: the old credential is ended before a new one is
    // requested, and start itself carries no credential.
    EXPECT_EQ(seen, (std::vector<std::string>{"/figma-import/start -", "/figma-import/status Bearer cred-new",
                                              "/figma-import/disconnect Bearer cred-new", "/figma-import/start -",
                                              "/figma-import/disconnect Bearer cred-new"}));
    EXPECT_EQ(json::parse(requests[0].body), (json{{"flow", "mac_callback"}}));
    // The retry_access flag given to the route is for the import itself and is not passed on to
    // the service.
    EXPECT_EQ(json::parse(requests[1].body), json::object());
}

TEST_F(FigmaImportTest, ConnectFailures) {
    const std::string authorize = server.origin() + "/figma-import/authorize";
    // Each entry breaks one thing: no credential, an expiry given as text, a longer path, another
    // port, another scheme, another host name. The address must therefore lie on the service's own
    // origin at exactly this path; the previous test shows that a query is allowed.
    const json invalid[] = {
        {{"url", authorize}, {"expires_at", 1}},
        {{"credential", "c"}, {"url", authorize}, {"expires_at", "1"}},
        {{"credential", "c"}, {"url", authorize + "/more"}, {"expires_at", 1}},
        {{"credential", "c"}, {"url", "http://127.0.0.1:1/figma-import/authorize"}, {"expires_at", 1}},
        {{"credential", "c"}, {"url", "https://127.0.0.1:" + std::to_string(server.port()) + "/figma-import/authorize"},
         {"expires_at", 1}},
        {{"credential", "c"}, {"url", "http://localhost:" + std::to_string(server.port()) + "/figma-import/authorize"},
         {"expires_at", 1}},
    };
    for (const auto& body : invalid) {
        answer("/figma-import/start", 200, body);
        EXPECT_EQ(route(FigmaRoutes::connect).json["error"], "The server returned an invalid Figma connection.") << body;
        // Nothing may be saved from a refused answer. It also keeps the next round free of a
        // disconnect call, since there is no connection to end.
        EXPECT_EQ(stored, std::nullopt);
    }

    answer("/figma-import/start", 200, {{"credential", "c"}, {"url", authorize}, {"expires_at", 1}});
    browser->answer = false;
    EXPECT_EQ(route(FigmaRoutes::connect).json["error"], "Your browser could not be opened. Try connecting again.");
    EXPECT_EQ(stored->credential, "c");   // the new connection stays

    // A disconnect the service refuses while the connection stays stored ends the connect.
    answer("/figma-import/disconnect", 500, {{"message", "Service busy."}});
    // Connecting has to end the stored connection first, so the failed disconnect surfaces here
    // with the service's own message, and no new connection is started.
    EXPECT_EQ(route(FigmaRoutes::connect).json["error"], "Service busy.");
    EXPECT_EQ(route(FigmaRoutes::disconnect).json["error"], "Service busy.");
    EXPECT_EQ(stored->credential, "c");
    // A 401 has deleted it already: the disconnect is over, and connecting goes on.
    answer("/figma-import/disconnect", 401, nullptr);
    browser->answer = true;
    EXPECT_EQ(route(FigmaRoutes::connect).json, (json{{"status", "pending"}}));

    // Without a UI there is nothing to open the browser with, so connecting is refused with a
    // message of its own.
    backend->setUI(nullptr);
    EXPECT_EQ(route(FigmaRoutes::connect).json["error"], "Connect Figma from the desktop app.");
}

TEST_F(FigmaImportTest, ServiceErrors) {
    connect();
    answer("/figma-import/status", 404, nullptr);
    EXPECT_EQ(route(FigmaRoutes::status).json["error"], "Figma import is not enabled on this server yet.");
    // An array has no "message" to show, so the general text is used. Unlike a 401, a 500 leaves
    // the stored connection in place.
    answer("/figma-import/status", 500, json::array({"not", "an object"}));
    EXPECT_EQ(route(FigmaRoutes::status).json["error"], "The Figma connection could not be completed. Try again.");
    EXPECT_TRUE(stored);

    // A 401 deletes the stored connection; then status answers without calling the service.
    answer("/figma-import/export", 401, {{"message", "Your Figma access expired."}});
    EXPECT_EQ(route(FigmaRoutes::importFrame, {{"url", kLink}}).json["error"], "Your Figma access expired.");
    EXPECT_EQ(stored, std::nullopt);
    // Taken after the 401, so an unchanged count proves that the next status made no request.
    std::size_t calls = server.requests().size();
    EXPECT_EQ(route(FigmaRoutes::status).json, (json{{"status", "disconnected"}}));
    EXPECT_EQ(server.requests().size(), calls);
    connect();
    // A 401 without a body still deletes the connection; only the message falls back to the
    // general one.
    answer("/figma-import/status", 401, nullptr);
    EXPECT_EQ(route(FigmaRoutes::status).json["error"], "The Figma connection could not be completed. Try again.");
    EXPECT_EQ(stored, std::nullopt);
    EXPECT_EQ(route(FigmaRoutes::importFrame, {{"url", kLink}}).json["error"], "Connect Figma first.");

    // The constructor accepts the origin; the refusal comes on first use, so building the import
    // with a bad configuration does not throw.
    FigmaImport unsupported("http://example.com");
    EXPECT_EQ(errorText([&] { unsupported.status(false); }), "This build has an unsupported Figma API configuration.");
}

TEST_F(FigmaImportTest, ImportChecksLinkScaleAddressAndImage) {
    connect();
    EXPECT_EQ(route(FigmaRoutes::importFrame).json["error"], "Paste a Figma frame link.");
    // Values on both sides of the accepted range; scales 2 and 3 are used successfully further on.
    for (const json& scale : {json(0), json(5), json(-1)})
        EXPECT_EQ(route(FigmaRoutes::importFrame, {{"url", kLink}, {"scale", scale}}).json["error"],
                  "Paste a Figma frame link and choose an import scale.");
    EXPECT_EQ(route(FigmaRoutes::importFrame, {{"url", "https://www.figma.com/design/K1"}}).json["error"],
              "Paste a Figma frame link and choose an import scale.");
    // Link and scale are checked before the service is asked, so bad input costs no request even
    // with a stored connection.
    EXPECT_TRUE(targets().empty());

    // Wrong scheme, wrong port and foreign host, each with the same path as a valid address, so
    // the refusal rests on the address alone.
    for (const char* address : {"http://s3-alpha.figma.com/render/frame.png", "https://s3-alpha.figma.com:8443/render/frame.png",
                                "https://images.example.com/render/frame.png"}) {
        answer("/figma-import/export", 200, {{"url", address}});
        EXPECT_EQ(route(FigmaRoutes::importFrame, {{"url", kLink}}).json["error"],
                  "Figma returned an unsupported image address.")
            << address;
    }
    for (const auto& target : targets()) EXPECT_EQ(target, "/figma-import/export");   // no download was tried

    std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(100, '\0');
    std::string corrupt = pngBytes(64, 64);
    // Counted from the end, 12 bytes are the IEND chunk and 4 the checksum of the data chunk, so
    // 20 back falls in the last 4 bytes of compressed data. The chunk checksum no longer matches
    // either.
    corrupt[corrupt.size() - 20] ^= 0x55;   // inside the image data: header fine, pixels do not decode
    struct Case {
        std::string bytes;
        int status;
        bool accepted;
    };
    // The first two rows bracket the pixel limit: 63,995,904 pass and 64,012,288 do not. The third
    // has few pixels but a side over 16384, so sides are limited separately. The 404 row carries a
    // valid image, so the status alone refuses it. Cutting at 40 bytes keeps the signature and
    // header chunk, 8 + 25 = 33 bytes, and loses the pixels.
    const Case cases[] = {
        {pngBytes(16384, 3906), 200, true},   // 63,995,904 pixels
        {pngBytes(16384, 3907), 200, false},
        {pngBytes(16385, 1), 200, false},
        {pngBytes(3, 2), 404, false},
        {jpeg, 200, false},
        {corrupt, 200, false},
        {pngBytes(3, 2).substr(0, 40), 200, false},
    };
    for (const auto& c : cases) {
        serveFrame(c.bytes, c.status);
        Reply reply = route(FigmaRoutes::importFrame, {{"url", kLink}, {"scale", 2.0}});
        if (!c.accepted) {
            EXPECT_EQ(reply.json["error"], kBadImage) << c.bytes.size();
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.json;
        std::string path = reply.json["path"];
        EXPECT_EQ(qlcore::path::deletingLastComponent(path), backend->sessionDir());
        std::string name = qlcore::path::lastComponent(path);
        EXPECT_TRUE(name.starts_with("screenshot-") && name.ends_with(".png") && name.find("-Figma-") != std::string::npos)
            << name;
        // The file holds the downloaded bytes as they came; the image is checked but not encoded
        // again.
        EXPECT_EQ(qltest::readFile(path), c.bytes);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Readable and writable by the owner alone, whatever else the session folder allows.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(server.requests().back().method, "GET");
        EXPECT_EQ(server.requests().back().body, "");
    }
    auto requests = server.requests();
    for (const auto& request : requests)
        if (request.target == "/figma-import/export") {
            // Also covers the three address cases above, which gave no scale: a missing scale is
            // sent as 2. The JSON comparison treats 2 and 2.0 as equal.
            EXPECT_EQ(json::parse(request.body), (json{{"url", kLink}, {"scale", 2}}));
            EXPECT_EQ(request.headers.at("authorization"), "Bearer cred-1");
        } else {
            EXPECT_EQ(request.method, "GET");
            // The credential belongs to the service and must not go along to the image storage,
            // which is a different host.
            EXPECT_EQ(request.headers.count("authorization"), 0u);
        }
}

TEST_F(FigmaImportTest, AdoptAndDiscard) {
    connect();
    serveFrame(pngBytes(6, 4));
    std::string first = route(FigmaRoutes::importFrame, {{"url", kLink}, {"scale", 3}}).json["path"];
    Reply adopted = route(FigmaRoutes::adopt, {{"path", first}});
    ASSERT_EQ(adopted.status, 200) << adopted.json;
    // Width first, then height, matching the 6 by 4 image served above.
    EXPECT_EQ(adopted.json["size"], json::array({6, 4}));
    EXPECT_EQ(adopted.json["source"], "figma");
    EXPECT_EQ(adopted.json["url"], "https://www.figma.com/design/AbC123?node-id=12-34");
    EXPECT_EQ(adopted.json["source_id"], "AbC123:12:34:");
    EXPECT_EQ(adopted.json["scale"], 3);
    EXPECT_EQ(adopted.json["name"], "Home screen");
    // The service sent the number 7 as the file name, which is not text, so the fallback label
    // appears.
    EXPECT_EQ(adopted.json["file_name"], "Figma");
    EXPECT_EQ(backend->stateValue("screenshot"), json(first));
    json recent = FigmaRoutes::recent(*backend, {}).json["items"];
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["path"], first);
    EXPECT_EQ(recent[0]["source_id"], "AbC123:12:34:");

    // Adoption uses up the pending import, so the same path cannot be adopted twice, although its
    // file is still there.
    EXPECT_EQ(route(FigmaRoutes::adopt, {{"path", first}}).json["error"],
              "That Figma import is no longer available. Import it again.");
    EXPECT_EQ(route(FigmaRoutes::adopt).json["error"], "Import a frame first.");

    // The screen source changes between the import and its adoption.
    std::string second = route(FigmaRoutes::importFrame, {{"url", kLink}}).json["path"];
    // Importing another frame leaves the earlier one pending. Otherwise the refusal below would
    // say that it is no longer available instead of that the screenshot changed.
    std::string other = route(FigmaRoutes::importFrame, {{"url", kLink}}).json["path"];
    ASSERT_EQ(route(FigmaRoutes::adopt, {{"path", other}}).status, 200);
    EXPECT_EQ(route(FigmaRoutes::adopt, {{"path", second}}).json["error"],
              "The screenshot changed while Figma was exporting. Import again to replace it.");
    // A refused adoption also removes the exported file, so stale imports do not pile up in the
    // session folder.
    EXPECT_FALSE(fs::exists(second));

    std::string pending = route(FigmaRoutes::importFrame, {{"url", kLink}}).json["path"];
    EXPECT_EQ(route(FigmaRoutes::discard).json, (json{{"discarded", true}}));
    // Discarding answers the same whether or not the path is pending, so the reply alone does not
    // tell whether a file was deleted.
    EXPECT_EQ(route(FigmaRoutes::discard, {{"path", first}}).json, (json{{"discarded", true}}));
    EXPECT_TRUE(fs::exists(first));   // never pending now: nothing is deleted
    EXPECT_EQ(route(FigmaRoutes::discard, {{"path", pending}}).json, (json{{"discarded", true}}));
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(route(FigmaRoutes::adopt, {{"path", pending}}).json["error"],
              "That Figma import is no longer available. Import it again.");
}

TEST_F(FigmaImportTest, ShippedGateRefusesBeforeTheRoutes) {
    // The rest of the test holds only while the feature is switched off; enabling it stops the
    // test here instead of giving a list of confusing failures.
    ASSERT_FALSE(MacFigmaAvailability::enabled);
    // With a connection stored, the refusals below cannot come from a missing one.
    connect();
    for (const char* path : {"/api/figma", "/api/figma/status", "/api/figma/connect", "/api/figma/adopt",
                             "/api/figma/discard", "/api/figma/disconnect"})
        EXPECT_EQ(post(path, {{"url", kLink}}).json, (json{{"error", "Figma connection coming soon"}})) << path;
    EXPECT_EQ(backend->handle("GET", "/api/figma/recent", {}, std::nullopt).json,
              (json{{"error", "Figma connection coming soon"}}));
    EXPECT_TRUE(targets().empty());
    // The callback from the browser is refused as well, so a connection cannot be completed around
    // the closed routes.
    EXPECT_FALSE(backend->completeFigmaCallback("quillory://figma/callback?code=1"));
}
