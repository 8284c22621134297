// The real program under Xvfb, driven through its automation endpoint.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Support/AppDriver.hpp"

using nlohmann::json;
using qltest::AppDriver;

namespace {

// QL_TEST_SOURCE_DIR must be a string literal, because it is joined to the folder name at compile
// time.
AppDriver::Options testPage() {
    AppDriver::Options options;
    options.webRoot = QL_TEST_SOURCE_DIR "/Tests/Quillory/web-automation";
    return options;
}

// Looks at one level only and returns the first match, or nullptr; callers go deeper by passing an
// item's "children". The pointer leads into the walk it was given, so it is valid only while that
// walk is alive and unchanged.
const json* find(const json& walk, const std::string& title) {
    for (const auto& item : walk) {
        if (item["title"] == title) return &item;
    }
    return nullptr;
}

// Every command item of the walk (items with an id), depth first.
void commands(const json& walk, std::vector<json>& found) {
    for (const auto& item : walk) {
        // Submenus are searched whether or not they carry an id themselves. Items with an empty
        // id, such as the "No Recent Files" placeholder, are not commands and are left out.
        if (!item["id"].get<std::string>().empty()) found.push_back(item);
        commands(item["children"], found);
    }
}

TEST(AutomationEndToEnd, EvaluatesScriptsAndTakesSnapshots) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();

    EXPECT_EQ(app.eval("return 1 + 2"), (json{{"ok", true}, {"value", 3}}));
    // The promise resolves only after 50 ms, so the answer has to wait for the script to finish
    // rather than for its first return to the event loop.
    EXPECT_EQ(app.evalValue("return await new Promise(r => setTimeout(() => r({a: [1, 'x']}), 50))"),
              (json{{"a", json::array({1, "x"})}}));
    // JSON has no undefined; it arrives as null, with ok still true.
    EXPECT_EQ(app.eval("return undefined"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(app.eval("return NaN"), (json{{"ok", true}, {"value", "NaN"}}))
        << "a value JSON cannot hold comes back as its text";
    json thrown = app.eval("throw new Error('broken on purpose')");
    EXPECT_EQ(thrown["ok"], false);
    EXPECT_NE(thrown["error"].get<std::string>().find("broken on purpose"), std::string::npos) << thrown;
    // The byte 0xff never occurs in valid UTF-8, so this body is not text. The request itself is
    // well formed, which is why an error object comes back and not a 400.
    EXPECT_EQ(app.post("/eval", "return '\xff'").json, (json{{"ok", false}, {"error", "no page"}}));

    std::string png = app.snapshotPNG();
    auto size = AppDriver::pngSize(png);
    ASSERT_TRUE(size) << "no PNG";
    // innerWidth counts CSS pixels while the PNG holds device pixels: a page 1200 wide at a ratio
    // of 2 must give an image 2400 wide.
    json view = app.evalValue("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]");
    EXPECT_EQ(json::array({size->first, size->second}), view);
}

TEST(AutomationEndToEnd, SpeaksOnlyItsNarrowProtocol) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();
    std::string host = "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n";

    // A request that never completes is dropped after ten seconds; measured alongside the rest.
    std::string slowAnswer = "unset";
    auto slowStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowTook{};
    // Ten body bytes are announced and three sent. The client waits up to 20 seconds, longer than
    // the server's limit, so it is the server that ends the exchange. The thread writes slowAnswer
    // and slowTook, which may be read only after the join below.
    std::thread slow([&] {
        slowAnswer = app.exchange("POST /eval HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nret", std::chrono::seconds(20));
        slowTook = std::chrono::steady_clock::now() - slowStart;
    });

    const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Each of these four requests breaks one rule: the host's name, an Origin header, the method,
    // a transfer encoding. The whole answer is compared, so an added header or a body would fail
    // too.
    EXPECT_EQ(app.exchange("POST /eval HTTP/1.1\r\nHost: localhost:" + std::to_string(app.port()) + "\r\n\r\n"), badRequest);
    EXPECT_EQ(app.exchange("POST /eval HTTP/1.1\r\n" + host + "Origin: ql://app\r\n\r\n"), badRequest);
    EXPECT_EQ(app.exchange("GET /eval HTTP/1.1\r\n" + host + "\r\n"), badRequest);
    EXPECT_EQ(app.exchange("POST /eval HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), badRequest);

    // Byte by byte, answered like a whole request.
    std::string request = "POST /eval HTTP/1.1\r\n" + host + "Content-Length: 12\r\n\r\nreturn 6 * 7";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(app.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int one = 1;
    // Without this the kernel may gather the small sends into larger segments, and the server
    // would not see single bytes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : request) {
        // MSG_NOSIGNAL turns a connection closed early into a failed send; otherwise SIGPIPE would
        // end the whole test process.
        ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection, so an answer that left it open would hang
    // here.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    close(fd);
    AppDriver::Response parsed = AppDriver::parse(answer);
    EXPECT_EQ(parsed.status, 200) << answer;
    EXPECT_EQ(parsed.json, (json{{"ok", true}, {"value", 42}}));
    EXPECT_NE(parsed.head.find("Content-Type: application/json"), std::string::npos);

    slow.join();
    EXPECT_EQ(slowAnswer, "") << "closed without an answer";
    // The clock started before the request was sent, and half a second is allowed below the limit.
    // The upper bound stays under the client's own 20 seconds, which shows that the server closed
    // the connection and the client did not give up.
    EXPECT_GE(slowTook, std::chrono::milliseconds(9500));
    EXPECT_LT(slowTook, std::chrono::seconds(15));
}

TEST(AutomationEndToEnd, MenusFollowThePageState) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();

    // Before the page reports, every command is disabled and there are no recent files.
    json walk = app.menus()["value"];
    std::vector<json> items;
    commands(walk, items);
    // Guards the loop below, which would pass without checking anything if the walk came back
    // empty.
    EXPECT_GT(items.size(), 50u);
    for (const json& item : items) EXPECT_FALSE(item["enabled"].get<bool>()) << item["id"];
    // A reference into walk; it must not be used once walk is assigned again further down, which
    // is why fileNow is looked up afresh.
    const json& file = find(walk, "File")->at("children");
    for (const char* recent : {"Recent Photos", "Recent Screens"}) {
        EXPECT_EQ(find(file, recent)->at("children"), json::parse(R"([{"title": "No Recent Files", "id": "",
            "enabled": false, "checked": false, "key": "", "children": []}])"))
            << recent;
    }
    EXPECT_EQ(find(file, "Open Photo…")->at("key"), "o");
    // Enabled while every item with an id is disabled, so it does not depend on the page.
    EXPECT_TRUE(find(file, "Close Window")->at("enabled").get<bool>());
    EXPECT_FALSE(app.menu("openPhoto"));

    // The page pushes its state; a state of another version changes nothing.
    app.evalValue(R"(pushCommands({version: 2, items: {openPhoto: {enabled: true}}}))");
    EXPECT_FALSE(app.menu("openPhoto"));
    // The sidebar item also gets a new title and a check mark, and is found by that title below.
    // The recent file's state is keyed by "recent.photo.0", its kind and its position counted from
    // zero.
    app.evalValue(R"(pushCommands({version: 1, source: "menu", items: {
        openPhoto: {enabled: true}, save: {enabled: false}, sidebar: {enabled: true, checked: true,
        title: "Show Settings Sidebar"}, "recent.photo.0": {enabled: true}},
        recents: {photo: [{name: "desk.jpg", path: "/photos/desk.jpg"}], screenshot: []}}))");
    ASSERT_TRUE(app.waitFor("return true"));  // the push arrives before the next script's answer

    walk = app.menus()["value"];
    const json& fileNow = find(walk, "File")->at("children");
    EXPECT_TRUE(find(fileNow, "Open Photo…")->at("enabled").get<bool>());
    EXPECT_EQ(find(fileNow, "Recent Photos")->at("children")[0]["id"], "recent.photo.0");
    // The menu shows the entry's name, not its path.
    EXPECT_EQ(find(fileNow, "Recent Photos")->at("children")[0]["title"], "desk.jpg");
    const json* sidebar = find(find(walk, "View")->at("children"), "Show Settings Sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_TRUE(sidebar->at("checked").get<bool>());

    EXPECT_TRUE(app.menu("openPhoto"));
    // An accepted menu call does not yet mean that the page has run the command, so its record is
    // polled.
    EXPECT_TRUE(app.waitFor("return executed.length === 1"));
    EXPECT_EQ(app.evalValue("return executed"), json::parse(R"([["openPhoto", "menu"]])"));
    EXPECT_FALSE(app.menu("save")) << "disabled";
    EXPECT_FALSE(app.menu("noSuchCommand"));
    // A well-formed request with an id of the wrong type gets a JSON answer, not a 400.
    EXPECT_EQ(app.post("/menu", R"({"id": 5})").json, (json{{"ok", false}}));
    EXPECT_TRUE(app.menu("recent.photo.0"));
    // A length of exactly two also shows that the three rejected calls before it never reached the
    // page.
    EXPECT_TRUE(app.waitFor("return executed.length === 2 && executed[1][0] === 'recent.photo.0'"));
}

// Each answer is turned into values of the window's own JavaScript heap, so large answers make it
// collect often; a collection that cannot suspend the window's threads stalls every later request.
TEST(AutomationEndToEnd, StaysResponsiveThroughManyPageCommands) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();
    app.evalValue(R"(pushCommands({version: 1, source: "menu", items: {openPhoto: {enabled: true}}}))");
    ASSERT_TRUE(app.waitFor("return true"));

    // Sixty rounds of 5000 rows make 300,000 objects.
    constexpr int rounds = 60;
    for (int i = 0; i < rounds; ++i) {
        json rows = app.evalValue("return Array.from({length: 5000}, (_, k) => ({k, text: 'row ' + k}))");
        ASSERT_TRUE(rows.is_array()) << "round " << i << ": " << app.lastError();
        ASSERT_EQ(rows.size(), 5000u);
        // The last row is compared because a cut-off answer would show there first.
        ASSERT_EQ(rows[4999], (json{{"k", 4999}, {"text", "row 4999"}}));
        ASSERT_TRUE(app.menu("openPhoto")) << "round " << i;
    }
    // Every accepted call must have run exactly once: a lost or doubled one keeps the count from
    // settling at 60.
    EXPECT_TRUE(app.waitFor("return executed.length === " + std::to_string(rounds)));
    EXPECT_EQ(app.evalValue("return 6 * 7"), 42);
}

TEST(AutomationEndToEnd, DropGrantsFilesThePageMayRead) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();
    std::string path = app.folder() + "/dropped photo.txt";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the page asks for them.
    std::ofstream(path) << "dropped bytes";

    // dump() quotes the path as a string literal for the script, and encodeURIComponent then takes
    // care of the blank in the file name. The same script runs before and after the drop, so only
    // the drop can change the result.
    std::string fetch = "const r = await fetch('ql://app/file?path=' + encodeURIComponent(" + json(path).dump() +
                        ")); return [r.status, r.ok ? await r.text() : ''];";
    EXPECT_EQ(app.evalValue(fetch), json::parse(R"([403, ""])")) << app.lastError();
    EXPECT_EQ(app.drop({path}), (json{{"ok", true}}));
    EXPECT_EQ(app.evalValue(fetch), json::parse(R"([200, "dropped bytes"])"));
    EXPECT_EQ(app.post("/drop", R"({"not": "a list"})").json, (json{{"ok", true}}));
}

// Sends a request as another user; what came back.
std::string exchangeAs(uid_t uid, std::uint16_t port, const std::string& request) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) (void)!write(pipefd[1], buffer, std::size_t(n));
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // process.
        _exit(0);
    }
    // The parent's copy of the write end has to be closed, or the read loop would never see the
    // end of the pipe.
    close(pipefd[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(pipefd[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
    close(pipefd[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client failed";
    return answer;
}

TEST(AutomationEndToEnd, ServesOnlyItsOwnUserAndStopsOnFinish) {
    AppDriver app(testPage());
    ASSERT_TRUE(app.started()) << app.log();
    std::string request = "POST /eval HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                          "\r\nContent-Length: 8\r\n\r\nreturn 1";
    // Only root can switch to another user; for others this check is left out.
    if (geteuid() == 0) {
        EXPECT_EQ(exchangeAs(65534, app.port(), request), "") << "another user's connection is closed unanswered";
    }
    EXPECT_EQ(AppDriver::parse(app.exchange(request)).json, (json{{"ok", true}, {"value", 1}}));

    EXPECT_EQ(app.finish(), (json{{"ok", true}}));
    EXPECT_EQ(app.exchange(request), "");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(app.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // exchange() also returns an empty string when a connection is accepted and then dropped, so a
    // plain connect is needed to show that nothing listens any more.
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "refused by the system";
    close(fd);
}

}  // namespace
