// The real start-up, window, scheme and bridge in WebKit under a virtual display, driven by scripts
// in the page.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "QLCore/Workbench/WorkbenchFixture.hpp"
#include "Quillory/Alerts.hpp"
#include "ShellHarness.hpp"

using nlohmann::json;
using quillory::AppDelegate;
using Quit = quillory::AppDelegate::TerminateReply;

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override { qltest::prepareShellEnvironment(); }
    // Tests install responders that capture their own locals by reference, so none may outlive its
    // test.
    void TearDown() override { quillory::setAlertResponder(nullptr); }
};

// Posts one message to the bridge from the main frame; the reply's status and parsed body, or the
// refusal's text under "error".
const char* kPost = R"JS(
  try {
    const reply = await window.webkit.messageHandlers.ql.postMessage(message);
    return { status: reply.status, body: JSON.parse(reply.body) };
  } catch (e) {
    return { error: String(e && e.message || e) };
  })JS";

// Serialized JSON is also a valid JavaScript expression, so the message is pasted in as a constant
// for kPost to send. The bridge's reply body is itself JSON text, which kPost parses.
json post(WebKitWebView* web, const json& message) {
    return qltest::js(web, "const message = " + message.dump() + ";" + kPost);
}

}  // namespace

// Follows a message from the page to the backend and back. An error status is still an ordinary
// reply, while a malformed message rejects the promise and so arrives under "error".
TEST_F(ShellTest, PageLoadsAndTheBridgeReachesTheBackend) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // The proving page's own two calls.
        json checks = qltest::js(d.web(), "return await window.shellCheck;");
        // Asserted before indexing, because js answers a failed script with an object holding
        // "exception" and not with an array.
        ASSERT_TRUE(checks.is_array()) << checks.dump();
        EXPECT_EQ(checks[0]["path"], "/api/ping");
        EXPECT_EQ(checks[0]["status"], 200) << checks.dump();
        EXPECT_EQ(checks[1]["status"], 200) << checks.dump();
        EXPECT_TRUE(checks[1]["body"].is_object());

        json figma = post(d.web(), {{"path", "/api/figma/status"}, {"method", "POST"}, {"body", "{}"}});
        EXPECT_EQ(figma, (json{{"status", 400}, {"body", {{"error", "Figma connection coming soon"}}}}));
        // Only a path is sent, which shows that method and body may be left out.
        json unknown = post(d.web(), {{"path", "/api/nothing?x=1"}});
        EXPECT_EQ(unknown["status"], 404);

        // A message that is not an object, a path that is not a string, and no path at all.
        // Comparing the whole reply also proves that no status came with the refusal.
        for (const char* bad : {R"("just text")", R"({"path": 5})", R"({"method": "GET"})"})
            EXPECT_EQ(qltest::js(d.web(), std::string("const message = ") + bad + ";" + kPost),
                      (json{{"error", "bad message"}}))
                << bad;
    });
}

TEST_F(ShellTest, FigmaAvailabilityGlobalIsFalseAndStaysFalse) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // Tries the three ways a page could change the value: assignment, deletion and
        // redefinition. The first two may fail silently or throw, so their errors are dropped and
        // the value read afterwards decides. The TypeError from defineProperty shows that the
        // property is locked and does not merely hold false at the moment.
        json seen = qltest::js(d.web(), R"JS(
            const before = window.QLMacFigmaImportAvailable;
            try { window.QLMacFigmaImportAvailable = true; } catch (e) {}
            try { delete window.QLMacFigmaImportAvailable; } catch (e) {}
            let redefined = 'no error';
            try { Object.defineProperty(window, 'QLMacFigmaImportAvailable', { value: true }); }
            catch (e) { redefined = e.name; }
            return { before, after: window.QLMacFigmaImportAvailable, redefined };)JS");
        EXPECT_EQ(seen, (json{{"before", false}, {"after", false}, {"redefined", "TypeError"}}));
    });
}

TEST_F(ShellTest, BridgeRefusesSubframesAndOtherOrigins) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // frame.html is loaded relative to the page and so shares its origin. The refusal
        // therefore comes from being a subframe. Waiting for onload makes sure the message is sent
        // from that document and not from the empty one the frame starts with.
        json framed = qltest::js(d.web(), R"JS(
            const frame = document.createElement('iframe');
            await new Promise((resolve) => { frame.onload = resolve; frame.src = 'frame.html'; document.body.append(frame); });
            try {
              await frame.contentWindow.webkit.messageHandlers.ql.postMessage({ path: '/api/ping' });
              return 'answered';
            } catch (e) { return String(e.message); })JS");
        EXPECT_EQ(framed, "not allowed");

        ASSERT_TRUE(qltest::loadAfter(d.web(), [&] { webkit_web_view_load_uri(d.web(), "about:blank"); }, "about:blank"));
        // A document of another origin is refused, or (when WebKit gave it a fresh process before
        // the extension saw its window) has no bridge at all: either way nothing reaches the backend.
        json other = post(d.web(), {{"path", "/api/ping"}});
        EXPECT_FALSE(other.contains("status")) << other.dump();
        // "not allowed" is the bridge's own refusal. The other accepted text is the script error
        // raised when messageHandlers does not exist, which names that property.
        EXPECT_TRUE(other == json({{"error", "not allowed"}}) ||
                    other["error"].get<std::string>().find("messageHandlers") != std::string::npos)
            << other.dump();
    });
}

// Fetches the same file before and after its grant, through WebKit's own network path, so that the
// headers are checked as the page sees them.
TEST_F(ShellTest, SchemeServesGrantedFilesInRangesAndAssetsWithTheirTypes) {
    std::string folder = qltest::scratchFolder("files");
    std::string file = folder + "/clip.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        // Written before the application starts, and the inner block closes the stream so that all
        // 5000 bytes are on disk.
        for (int i = 0; i < 5000; ++i) out.put(char(i % 251));
    }
    qltest::runShell([&](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        std::string fetch = R"JS(
            const answer = async (url, range) => {
              const reply = await fetch(url, range ? { headers: { Range: range } } : {});
              const bytes = (await reply.arrayBuffer()).byteLength;
              return { status: reply.status, bytes, range: reply.headers.get('Content-Range'),
                       type: reply.headers.get('Content-Type'), cache: reply.headers.get('Cache-Control') };
            };
            const file = 'ql://app/file?path=' + encodeURIComponent(path);)JS";
        // The path goes through two encodings: json(...).dump() makes it a quoted JavaScript
        // string, and encodeURIComponent in the script makes it fit for a query.
        json before = qltest::js(d.web(), "const path = " + json(file).dump() + ";" + fetch +
                                              "return await answer(file);");
        EXPECT_EQ(before["status"], 403) << before.dump();
        // The refusal must not be cached either, because the same address is expected to succeed
        // once the file is granted.
        EXPECT_EQ(before["cache"], "no-store");

        // Grants the file without sending the page a drop event; deliverDrop is the call that does
        // both.
        d.noteDrops({file});
        json after = qltest::js(d.web(), "const path = " + json(file).dump() + ";" + fetch + R"JS(
            return [await answer(file, 'bytes=0-99'), await answer(file, 'bytes=5-3'),
                    await answer('ql://app/style.css'), await answer('ql://app/..%2FCMakeLists.txt')];)JS");
        ASSERT_TRUE(after.is_array()) << after.dump();
        EXPECT_EQ(after[0], (json{{"status", 206}, {"bytes", 100}, {"range", "bytes 0-99/5000"}, {"type", "video/mp4"},
                                  {"cache", "no-store"}}));
        EXPECT_EQ(after[1]["status"], 200);
        EXPECT_EQ(after[1]["bytes"], 5000);
        // The script's headers.get answers null for an absent header, and that arrives here as
        // JSON null: the backwards range was ignored and the whole file sent.
        EXPECT_EQ(after[1]["range"], nullptr);
        EXPECT_EQ(after[2]["status"], 200);
        EXPECT_EQ(after[2]["type"], "text/css");
        // The encoded slash must not lead up and out of the web root.
        EXPECT_EQ(after[3]["status"], 404);
        EXPECT_EQ(after[3]["cache"], "no-store");
    });
}

TEST_F(ShellTest, NavigationStaysOnThePageAndItsProcessComesBack) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // The script returns at once and the navigation, if it were allowed, would follow later.
        // That is why the address is checked only after a wait.
        qltest::js(d.web(), "location.href = 'data:text/html,elsewhere'; return true;");
        qltest::js(d.web(), "window.open('ql://app/frame.html'); return true;");
        // The condition never holds, so this turns the main loop for the full half second. It
        // gives a forbidden navigation or new window time to show itself, and the result is
        // ignored on purpose.
        qltest::spinUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_STREQ(webkit_web_view_get_uri(d.web()), "ql://app/");
        // Still one window, so window.open made none.
        EXPECT_EQ(g_list_length(gtk_application_get_windows(d.app())), 1u);

        // Nothing here asks for a reload. The wait can succeed only if the shell loads the page
        // again by itself after its process ends.
        ASSERT_TRUE(qltest::loadAfter(d.web(), [&] { webkit_web_view_terminate_web_process(d.web()); }));
        // The fresh page has made its calls anew, so a 200 shows that the bridge works in the new
        // process too.
        json checks = qltest::js(d.web(), "return await window.shellCheck;");
        EXPECT_EQ(checks[0]["status"], 200) << checks.dump();
    });
}

TEST_F(ShellTest, QuitAndCloseAskOnceWhileAnExportRuns) {
    qltest::runShell([](AppDelegate& d) {
        std::vector<quillory::Alert> asked;
        int answer = 0;
        // The responder stands in for the dialog and returns the index of the chosen button. It
        // reads answer by reference, so changing that variable later changes the reply without
        // installing it again.
        quillory::setAlertResponder([&](const quillory::Alert& alert) {
            asked.push_back(alert);
            return answer;
        });
        EXPECT_EQ(d.applicationShouldTerminate(), Quit::now) << "nothing running: no question";
        EXPECT_TRUE(asked.empty());

        // Sets the state directly, so the question can be tested without running a real export.
        qlcore::BackendProbe::setExportState(*d.backend(), "rendering");
        EXPECT_EQ(d.applicationShouldTerminate(), Quit::cancel);   // "Keep Exporting"
        EXPECT_FALSE(d.windowShouldClose());
        // One question from the quit and one from the close: a refusal is not remembered, so each
        // new attempt asks again.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].message, "An export is still in progress");
        EXPECT_EQ(asked[0].detail, "Quitting now stops this export. Any previously saved file stays unchanged.");
        EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Keep Exporting", "Stop and Quit"}));

        answer = 1;   // "Stop and Quit"
        // The count ends at three: two refusals, then this agreement. The quit that follows goes
        // through without asking, although the export state is still "rendering".
        EXPECT_TRUE(d.windowShouldClose());
        EXPECT_EQ(d.applicationShouldTerminate(), Quit::now);
        EXPECT_EQ(asked.size(), 3u) << "once agreed, never asked again";
        // Set back before the body returns, because runShell then terminates the delegate and
        // waits for its work to finish.
        qlcore::BackendProbe::setExportState(*d.backend(), "idle");
    });
}

// The quit question goes away by itself when the render it asks about ends, and the quit goes on.
TEST_F(ShellTest, QuitQuestionWithdrawsWhenTheRenderEnds) {
    // No responder is installed here, so the real dialog opens and has to close by itself.
    qltest::runShell([](AppDelegate& d) {
        qlcore::BackendProbe::setRender(*d.backend(), {{"state", "running"}, {"kind", "render"}});
        auto* backend = d.backend().get();
        // Fires while the next call is waiting on the open question, which works only because that
        // wait keeps the main loop turning. The bare pointer is enough, as the delegate holds the
        // backend and the call does not return before the render ends.
        g_timeout_add(600, G_SOURCE_FUNC(+[](gpointer b) -> gboolean {
                          qlcore::BackendProbe::setRender(*static_cast<qlcore::Backend*>(b), {{"state", "done"}, {"kind", "render"}});
                          return G_SOURCE_REMOVE;
                      }),
                      backend);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(d.applicationShouldTerminate(), Quit::now) << "nothing left to stop once the export is done";
        // The render ends after 0.6 seconds, so ten leaves ample room for a slow machine and still
        // catches a question that stays open.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        bool dialogLeft = false;
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
            // g_list_model_get_item hands over a reference, which is released at the end of each
            // pass.
            auto* w = GTK_WINDOW(g_list_model_get_item(windows, i));
            const char* title = gtk_window_get_title(w);
            // A closed dialog may still be listed among the top-level windows, so only a visible
            // one counts as left over.
            if (title && std::string(title) == "An export is still in progress" && gtk_widget_get_visible(GTK_WIDGET(w))) dialogLeft = true;
            g_object_unref(w);
        }
        EXPECT_FALSE(dialogLeft);
    });
}

// The variable is set after SetUp, which clears it. Start-up then shows one alert and leaves no
// backend, so runShell returns without calling the body.
TEST_F(ShellTest, UnsupportedServiceConfigurationStopsStartUp) {
    ::setenv("QL_FIGMA_API", "", 1);   // present, even empty
    std::vector<quillory::Alert> asked;
    quillory::setAlertResponder([&](const quillory::Alert& alert) {
        asked.push_back(alert);
        // Answers the alert at once; a real dialog would wait for a user who is not there.
        return 0;
    });
    bool bodyRan = false;
    std::shared_ptr<qlcore::Backend> backend;
    qltest::runShell([&](AppDelegate&) { bodyRan = true; });
    EXPECT_FALSE(bodyRan) << "start-up ended at the check";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Quillory could not start");
    EXPECT_EQ(asked[0].detail, "This build has an unsupported service configuration.");
}

// Needs neither a display nor a running application, so it does without the fixture.
TEST(ShellVersion, FromInfoOrZero) {
    std::string bundle = qltest::scratchFolder("bundle");
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the version is read.
        std::ofstream(bundle + "/Info.json") << R"({"CFBundleShortVersionString": "2.5.1"})";
    }
    qlcore::bundle::setRoot(bundle);
    EXPECT_EQ(AppDelegate::version(), "2.5.1");
    {
        // A number in place of the string counts as no version, giving "0.0.0" and not "3".
        std::ofstream(bundle + "/Info.json") << R"({"CFBundleShortVersionString": 3})";
    }
    qlcore::bundle::setRoot(bundle);
    EXPECT_EQ(AppDelegate::version(), "0.0.0");
    // The bundle root is shared by the whole process, so this test's folder must not stay behind
    // as the root.
    qlcore::bundle::setRoot(std::nullopt);
}

// Dropping a file both grants it and tells the page. The grant has to come first, or the page
// could ask for a file it has just been given and be refused.
TEST_F(ShellTest, DroppedFilesReachTheBackendBeforeThePage) {
    std::string folder = qltest::scratchFolder("drops");
    std::string a = folder + "/photo one.png", b = folder + "/clip.mp4", shots = folder + "/shots";
    std::ofstream(a, std::ios::binary) << "12345";
    std::ofstream(b, std::ios::binary) << "1234567890";
    std::filesystem::create_directories(shots);
    qltest::runShell([&](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // The listener has to be in place before the drop, so this script only stores the promise
        // and returns. Awaiting it here would wait for an event that is sent only after this call.
        qltest::js(d.web(), R"JS(
            window.dropped = new Promise((resolve) => window.addEventListener('drop', (e) => {
              resolve([...e.dataTransfer.files].map((f) => ({ name: f.name, size: f.size, folder: f.type === 'inode/directory' })));
            }, { once: true }));
            return true;)JS");
        EXPECT_FALSE(d.backend()->mayServe(a));
        // The folder is placed between the two files so that the comparison below also checks that
        // the order is kept. The first name has a space, which must survive the trip to the page.
        d.deliverDrop({a, shots, b}, 100, 100);
        // Checked straight after the call, before any script is run to ask about the drop.
        EXPECT_TRUE(d.backend()->mayServe(a) && d.backend()->mayServe(b)) << "granted before the page runs";
        json files = qltest::js(d.web(), "return await window.dropped;");
        // A folder reaches the page as what it is, so the page can say it cannot use it.
        EXPECT_EQ(files, (json{{{"name", "photo one.png"}, {"size", 5}, {"folder", false}},
                               {{"name", "shots"}, {"size", 0}, {"folder", true}},
                               {{"name", "clip.mp4"}, {"size", 10}, {"folder", false}}}));
    });
}

// Both runs share one data folder, because the environment is prepared once in SetUp. That is how
// the second run can find what the first one left.
TEST_F(ShellTest, WindowFrameIsRememberedAcrossLaunches) {
    // Where the mapped window's content stands, or {-1, -1}.
    auto origin = [](GtkWindow* window) {
        std::optional<quillory::ScreenPoint> at;
        // A window can be mapped before its position is known, so both are awaited. The assignment
        // inside the condition keeps the position that ended the wait; after ten seconds without
        // one, the caller gets {-1, -1}, which matches no expected place.
        qltest::spinUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && (at = quillory::windowOrigin(window)); },
                          std::chrono::seconds(10));
        return at.value_or(quillory::ScreenPoint{-1, -1});
    };
    qltest::runShell([&](AppDelegate& d) {
        int width = 0, height = 0;
        gtk_window_get_default_size(d.window(), &width, &height);
        EXPECT_EQ(width, 1440);   // 90% of the 1600 by 1000 display
        EXPECT_EQ(height, 900);
        // Half of what the window leaves free: (1600 - 1440) / 2 = 80 and (1000 - 900) / 2 = 50.
        EXPECT_EQ(origin(d.window()), (quillory::ScreenPoint{80, 50}));   // centred
        gtk_window_set_default_size(d.window(), 1234, 777);
        quillory::placeWindow(d.window(), quillory::ScreenPoint{120, 90});
        // Moving a window takes effect some time after the request, so the run may not end before
        // the new place is seen.
        EXPECT_TRUE(qltest::spinUntil([&] { return origin(d.window()) == quillory::ScreenPoint{120, 90}; },
                                      std::chrono::seconds(10)));
    });
    qltest::runShell([&](AppDelegate& d) {
        int width = 0, height = 0;
        gtk_window_get_default_size(d.window(), &width, &height);
        EXPECT_EQ(width, 1234);
        EXPECT_EQ(height, 777);
        EXPECT_EQ(origin(d.window()), (quillory::ScreenPoint{120, 90}));
        // 5000 lies far right of the 1600-wide display, so the window is centred at its present
        // size instead: (1600 - 1234) / 2 = 183, and (1000 - 777) / 2 = 111.5, cut to 111.
        quillory::placeWindow(d.window(), quillory::ScreenPoint{5000, 90});   // a screen no longer there
        EXPECT_TRUE(qltest::spinUntil([&] { return origin(d.window()) == quillory::ScreenPoint{183, 111}; },
                                      std::chrono::seconds(10)));
    });
}

TEST_F(ShellTest, BridgeLivesBesideTheViewsOwnMessageHandlers) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        // One-way handlers of the window's side (the menus and title band use such) make WebKit
        // create window.webkit.messageHandlers itself; "ql" must still be there, beside them.
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(d.web());
        ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(content, "qlprobe", nullptr));
        // The reload gives a page that starts with the new handler already registered. waitForLoad
        // would not do here, since the address stays the same and the old load could satisfy it.
        ASSERT_TRUE(qltest::loadAfter(d.web(), [&] { webkit_web_view_reload(d.web()); }));
        // WebKit makes that object anew after a collection; "ql" must survive it. Enough garbage
        // for several collections of the page's heap.
        json seen = qltest::js(d.web(), R"JS(
            let made = 0;
            for (let i = 0; i < 300; ++i) made += new Array(200000).fill(i).length;
            await new Promise((resolve) => setTimeout(resolve, 500));
            for (let i = 0; i < 300; ++i) made += Array.from({ length: 20000 }, (_, k) => ({ k })).length;
            const handlers = window.webkit.messageHandlers;
            const reply = await handlers.ql.postMessage({ path: '/api/ping' });
            return { probe: typeof handlers.qlprobe.postMessage, menus: typeof handlers.qlmenus.postMessage,
                     status: reply.status };)JS");
        // The types show that the one-way handlers are present, and the status that "ql" still
        // gets an answer from the backend and is not just a name. qlmenus is not registered by
        // this test, so it comes from the shell.
        EXPECT_EQ(seen, (json{{"probe", "function"}, {"menus", "function"}, {"status", 200}}));
    });
}
