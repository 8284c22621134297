/*
 * Runs the real application inside the test process and turns its asynchronous work into calls
 * that return a result. prepareShellEnvironment must come before runShell, as it sets the display,
 * folders and variables that start-up reads. runShell starts the GTK application, hands the
 * delegate to the test's body from an idle callback, then quits and waits for outstanding work.
 * Inside the body, the helpers for loads and scripts go through spinUntil, which turns the same
 * main loop by hand until a condition holds or time runs out.
 */
#include "ShellHarness.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Workbench/Store.hpp"

namespace fs = std::filesystem;

namespace qltest {

namespace {

// The list lives in a function-local static, so its destructor removes the folders at process
// exit. Errors are swallowed there, because an exception leaving a destructor would end the
// process.
std::vector<std::string>& scratch() {
    static struct Folders {
        std::vector<std::string> list;
        ~Folders() {
            for (const auto& f : list) {
                std::error_code ignored;
                fs::remove_all(f, ignored);
            }
        }
    } folders;
    return folders.list;
}

}  // namespace

std::string scratchFolder(const std::string& label) {
    std::string pattern = (fs::temp_directory_path() / ("ql-shell-" + label + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer with its
    // own terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    std::string folder = fs::canonical(buffer.data()).string();
    scratch().push_back(folder);
    return folder;
}

// Changes variables of the whole process. It clears QL_FIGMA_API, so a test that wants it set must
// do so after this call.
void prepareShellEnvironment() {
    ensureDisplay();
    // The GPU warm-up at start-up compiles the kernels; keep PoCL's cache of them across runs.
    if (!std::getenv("POCL_CACHE_DIR")) {
        // Read before HOME and XDG_CACHE_HOME are pointed at the scratch folder below, or the
        // kernel cache would be deleted with it. With HOME=/home/u and no absolute XDG_CACHE_HOME,
        // the result is /home/u/.cache/pocl. Later calls find the variable set and keep it.
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* realHome = std::getenv("HOME");
        std::string folder = cache && *cache == '/' ? std::string(cache) : std::string(realHome ? realHome : "/tmp") + "/.cache";
        ::setenv("POCL_CACHE_DIR", (folder + "/pocl").c_str(), 1);
    }
    std::string home = scratchFolder("home");
    for (const char* name : {"data", ".config", ".local/share", ".cache"}) fs::create_directories(home + "/" + name);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("QL_DATA_DIR", (home + "/data").c_str(), 1);
    ::setenv("QL_WEB_ROOT", QL_TEST_WEB_ROOT, 1);
    ::unsetenv("QL_FIGMA_API");
    ::unsetenv("QL_AUTOMATION_PORT");
    qlcore::Paths::setRoot(home + "/data");
    qlcore::bundle::setRoot(std::string(QL_TEST_BUNDLE_DIR));
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds without turning
    // the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, as a blocking one could sleep past the deadline when no
        // event arrives. The short sleep keeps an idle wait from using a whole core.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Looks at the view's present state, so a page that has already loaded passes at once. To wait for
// a reload of the same address use loadAfter, which counts only a finish seen after it began.
bool waitForLoad(WebKitWebView* web, const std::string& uri) {
    return spinUntil([&] {
        const char* now = webkit_web_view_get_uri(web);
        return now && uri == now && !webkit_web_view_is_loading(web);
    });
}

bool loadAfter(WebKitWebView* web, const std::function<void()>& start, const std::string& uri) {
    struct Seen {
        std::string uri;
        bool finished = false;
    } seen{uri};
    // Connected before start runs, so a quick load is not missed. The handler points at a local,
    // so it is disconnected before returning, also after a timeout.
    gulong id = g_signal_connect(web, "load-changed", G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent event, gpointer data) {
                                     auto* s = static_cast<Seen*>(data);
                                     const char* now = webkit_web_view_get_uri(w);
                                     if (event == WEBKIT_LOAD_FINISHED && now && s->uri == now) s->finished = true;
                                 }),
                                 &seen);
    start();
    bool done = spinUntil([&] { return seen.finished; });
    g_signal_handler_disconnect(web, id);
    return done;
}

nlohmann::json js(WebKitWebView* web, const std::string& body) {
    struct State {
        bool done = false;
        nlohmann::json result;
    } state;
    // The null world name selects the page's own script world, so bodies can use globals the page
    // has set, such as window.shellCheck.
    webkit_web_view_call_async_javascript_function(
        web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                s->result = {{"exception", error ? error->message : "unknown"}};
                if (error) g_error_free(error);
            } else {
                char* text = jsc_value_to_json(value, 0);
                // A result with no JSON form, such as undefined, becomes null. Parsing is told not
                // to throw, since an exception must not travel through the C code that called this
                // callback.
                s->result = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
                g_free(text);
                g_object_unref(value);
            }
            s->done = true;
        },
        &state);
    if (!spinUntil([&] { return state.done; }, std::chrono::seconds(60))) return {{"exception", "timed out"}};
    return state.result;
}

void runShell(const std::function<void(quillory::AppDelegate&)>& body, quillory::ShellVariant variant) {
    // Non-unique, so that activation stays in this process even if another instance with the same
    // id is running.
    GtkApplication* app = gtk_application_new("app.quillory.QuilloryTests", G_APPLICATION_NON_UNIQUE);
    auto delegate = std::make_shared<quillory::AppDelegate>(app, std::move(variant));
    quillory::AppDelegate::setShared(delegate);
    // Lives on this stack frame, which is sound because g_application_run does not return until
    // the application has ended.
    struct Context {
        const std::function<void(quillory::AppDelegate&)>* body;
        std::shared_ptr<quillory::AppDelegate> delegate;
    } context{&body, delegate};
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                         auto* c = static_cast<Context*>(data);
                         c->delegate->applicationDidFinishLaunching();
                         if (!c->delegate->backend()) return;   // start-up refused and quit
                         // The hold keeps the application running between activation and the end
                         // of the body, even if no window is left. The idle callback lets
                         // activation return before the body starts turning the loop itself.
                         g_application_hold(g_application_get_default());
                         g_idle_add_once(+[](gpointer data) {
                                             auto* c = static_cast<Context*>(data);
                                             (*c->body)(*c->delegate);
                                             g_application_release(g_application_get_default());
                                             c->delegate->terminate();
                                         },
                                         data);
                     }),
                     &context);
    g_application_run(G_APPLICATION(app), 0, nullptr);
    // Generous: the GPU warm-up may still be compiling on a loaded machine.
    EXPECT_TRUE(delegate->finishWork(std::chrono::seconds(60)));
    // The shared, context and local references are given up before the application the delegate
    // was built on.
    quillory::AppDelegate::setShared(nullptr);
    context.delegate.reset();
    delegate.reset();
    g_object_unref(app);
}

}  // namespace qltest
