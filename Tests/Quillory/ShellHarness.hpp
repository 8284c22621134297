// Runs the shell's real start-up, window and page in the test process, on a private virtual
// display, and lets a test drive the page with scripts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "Quillory/AppDelegate.hpp"
#include "Support/VirtualDisplay.hpp"

namespace qltest {


// A fresh temporary folder per call, removed at process exit.
std::string scratchFolder(const std::string& label);

// Prepares the environment of one run: the test bundle, QL_WEB_ROOT at the test page, and a fresh
// data folder, home and XDG folders.
void prepareShellEnvironment();

// Runs the application until body returns (body runs on the main thread once start-up is over,
// and may spin the main loop); then quits as the user's quit would. Returns after the main loop
// has ended and the delegate has finished its work.
void runShell(const std::function<void(quillory::AppDelegate&)>& body, quillory::ShellVariant variant = {});

// Runs the main loop until done() or the timeout; whether done() became true.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits until the view shows a finished load of uri.
bool waitForLoad(WebKitWebView* web, const std::string& uri = "ql://app/");

// Runs start (which begins a load: a reload, a navigation, the page's process ending) and waits
// until the next load of the view has finished at uri.
bool loadAfter(WebKitWebView* web, const std::function<void()>& start, const std::string& uri = "ql://app/");

// Runs the body of an async function in the page's main frame and answers its awaited result as
// JSON ({"exception": text} when it threw).
nlohmann::json js(WebKitWebView* web, const std::string& body);

}  // namespace qltest
