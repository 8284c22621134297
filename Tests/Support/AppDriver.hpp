// Drives the real program for end-to-end tests: starts the bundle's quillory on a virtual display
// of its own (Xvfb) and a private session bus, with a free QL_AUTOMATION_PORT and temporary data,
// config and download folders, and talks to it through its automation endpoint.
//
//   qltest::AppDriver app({.webRoot = QL_TEST_WEB_ROOT});
//   ASSERT_TRUE(app.started()) << app.log();
//   EXPECT_EQ(app.evalValue("return 1 + 2"), 3);
//
// Header-only, so any test program that defines QL_TEST_BUNDLE_DIR can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace qltest {

// Starts a helper in a process group of its own that reports one line (a display number, a bus
// address) on descriptor 3, written "@fd" in its arguments; the line, or nothing.
inline std::optional<std::string> startReporting(std::vector<std::string> argv, pid_t& pid) {
    const std::string placeholder = "@fd";
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
    for (auto& arg : argv) {
        if (auto at = arg.find(placeholder); at != std::string::npos) arg.replace(at, placeholder.size(), "3");
    }
    pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (pipefd[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(pipefd[1], 3);  // dup2 clears close-on-exec
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{pipefd[0], POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) continue;
        if (::read(pipefd[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    ::close(pipefd[0]);
    if (line.empty()) return std::nullopt;
    return line;
}

// A child's exit status once it ends within the timeout (128 when a signal ended it), else -1.
inline int waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Ends a process group we started: politely, then firmly.
inline void stopGroup(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever of the group outlived its leader (the page's processes).
    ::kill(-pid, SIGKILL);
    pid = -1;
}

struct AppOptions {
    // Served instead of the bundle's web folder when set (QL_WEB_ROOT).
    std::string webRoot;
    // Further environment for the program (replacing inherited values).
    std::map<std::string, std::string> env{};
    int screenWidth = 1600, screenHeight = 1000;
    // Wait until the application page has loaded before started() is true.
    bool waitForPage = true;
    std::chrono::seconds startTimeout{60};
    // The program; the bundle's own by default.
    std::string program{};
};

class AppDriver {
public:
    using Options = AppOptions;

    // True once the application page (not the view's first blank document) has loaded.
    static constexpr const char* pageLoaded =
        "return location.href.startsWith('ql://app/') && document.readyState === 'complete'";

    struct Response {
        int status = 0;          // 0: the connection closed without an answer
        std::string head;
        std::string body;
        nlohmann::json json;     // the body parsed, or discarded when it is not JSON
    };

    explicit AppDriver(Options options = {}) : options_(std::move(options)) {
        char pattern[] = "/tmp/ql-app-XXXXXX";
        if (!mkdtemp(pattern)) {
            fail("no temporary folder");
            return;
        }
        folder_ = pattern;
        for (const char* sub : {"data", "config", "share", "out", "runtime"}) std::filesystem::create_directories(folder_ + "/" + sub);
        std::filesystem::permissions(folder_ + "/runtime", std::filesystem::perms::owner_all);
        if (!startDisplay() || !startBus()) return;
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            if (!startProgram()) return;
            switch (waitForEndpoint()) {
            case Endpoint::listening:
                started_ = !options_.waitForPage || waitFor(pageLoaded,
                                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                options_.startTimeout));
                if (!started_) fail("the page did not finish loading");
                return;
            case Endpoint::portTaken:
                // Another process bound the free port between our check and the program's bind.
                std::fprintf(stderr, "AppDriver: port %u was taken before the program could listen on it; "
                                     "starting the program again on another port\n", unsigned(port_));
                stopProgram();
                break;
            case Endpoint::ended:
                fail("the program ended during start-up");
                return;
            case Endpoint::timedOut:
                fail("the automation endpoint did not start listening");
                return;
            }
        }
    }

    ~AppDriver() {
        stopProgram();
        // The program leaves on the quit signal, so in the sanitizer build its leak check runs at its
        // exit; a report there or of any error on the way is a failure of the test that drove it.
        const std::string said = log();
        for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "})
            if (said.find(report) != std::string::npos) {
                ADD_FAILURE() << "the program reported a sanitizer error:\n" << said;
                break;
            }
        stopGroup(bus_);
        stopGroup(display_);
        if (!folder_.empty() && !std::getenv("QL_KEEP_APP_FOLDER")) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    AppDriver(const AppDriver&) = delete;
    AppDriver& operator=(const AppDriver&) = delete;

    bool started() const { return started_; }
    std::uint16_t port() const { return port_; }
    // The program's temporary folders: QL_DATA_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, QL_OUT_DIR.
    std::string dataDir() const { return folder_ + "/data"; }
    std::string configDir() const { return folder_ + "/config"; }
    std::string shareDir() const { return folder_ + "/share"; }
    std::string outDir() const { return folder_ + "/out"; }
    std::string folder() const { return folder_; }
    // DISPLAY and DBUS_SESSION_BUS_ADDRESS of the program.
    std::string display() const { return displayName_; }
    std::string busAddress() const { return busAddress_; }
    pid_t pid() const { return program_; }

    // Why start-up failed, and what the program wrote to its standard output and error.
    std::string log() const {
        std::ifstream file(folder_ + "/program.log");
        std::stringstream text;
        text << file.rdbuf();
        return error_ + (error_.empty() ? "" : "\n") + text.str();
    }

    // One whole request, as bytes; the answer as it came (empty when closed without one).
    std::string exchange(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        int fd = connectEndpoint();
        if (fd < 0) return "";
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        std::string answer = readAll(fd, timeout);
        ::close(fd);
        return answer;
    }

    // A well-formed POST to a route.
    Response post(const std::string& route, const std::string& body = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::string request = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + decimal(port_) +
                              "\r\nContent-Length: " + decimal(body.size()) + "\r\n\r\n" + body;
        return parse(exchange(request, timeout));
    }

    // The endpoint's replies, whole ({"ok": ..., ...}).
    nlohmann::json eval(const std::string& script) const { return post("/eval", script).json; }
    nlohmann::json drop(const std::vector<std::string>& paths) const { return post("/drop", nlohmann::json(paths).dump()).json; }
    nlohmann::json menus() const { return post("/menus").json; }
    nlohmann::json finish() const { return post("/finish").json; }
    bool menu(const std::string& id) const {
        nlohmann::json reply = post("/menu", nlohmann::json{{"id", id}}.dump()).json;
        return reply.is_object() && reply.value("ok", false);
    }

    // The script's value; null when it failed (the error is in lastError()).
    nlohmann::json evalValue(const std::string& script) {
        nlohmann::json reply = eval(script);
        if (reply.is_object() && reply.value("ok", false)) {
            lastError_.clear();
            return reply.value("value", nlohmann::json());
        }
        lastError_ = reply.is_object() ? reply.value("error", std::string("no answer"))
                                       : "no answer (the connection was refused or closed without one)";
        return nullptr;
    }
    const std::string& lastError() const { return lastError_; }

    // The PNG of the page's visible content; empty when it failed.
    std::string snapshotPNG() const {
        nlohmann::json reply = post("/snapshot").json;
        if (!reply.is_object() || !reply.value("ok", false)) return "";
        return base64Decode(reply.value("png", std::string()));
    }

    // Polls a script until it answers true.
    bool waitFor(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            // No answer (the program gone or stuck) is not true; throwing here would leave a
            // program started by the constructor running.
            nlohmann::json reply = eval(script);
            if (reply.is_object() && reply.value("value", nlohmann::json()) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Width and height of a PNG, from its header.
    static std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& png) {
        if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
        auto word = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
                   std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
        };
        return std::make_pair(word(16), word(20));
    }

    static Response parse(const std::string& answer) {
        Response response;
        std::size_t end = answer.find("\r\n\r\n");
        if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return response;
        response.status = std::atoi(answer.substr(9, 3).c_str());
        response.head = answer.substr(0, end);
        response.body = answer.substr(end + 4);
        response.json = nlohmann::json::parse(response.body, nullptr, false);
        return response;
    }

private:
    void fail(const std::string& why) {
        if (error_.empty()) error_ = why;
    }

    static std::string decimal(std::size_t value) {
        char text[24];
        return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
    }

    static std::string base64Decode(const std::string& text) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::uint32_t buffer = 0;
        int bits = 0;
        for (char c : text) {
            if (c == '=') break;
            std::size_t value = alphabet.find(c);
            if (value == std::string::npos) continue;
            buffer = buffer << 6 | std::uint32_t(value);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(char((buffer >> bits) & 0xff));
            }
        }
        return out;
    }

    static std::string readAll(int fd, std::chrono::milliseconds timeout) {
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, int(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, std::size_t(n));
        }
        return answer;
    }

    int connectEndpoint() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static std::uint16_t freePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Xvfb and dbus-daemon report their display number and bus address as one line on a descriptor.
    bool startDisplay() {
        std::string size = decimal(options_.screenWidth) + "x" + decimal(options_.screenHeight) + "x24";
        auto number = startReporting({"Xvfb", "-displayfd", "@fd", "-screen", "0", size, "-nolisten", "tcp", "-noreset"},
                                     display_);
        if (!number) {
            fail("Xvfb did not start");
            return false;
        }
        displayName_ = ":" + *number;
        return true;
    }

    bool startBus() {
        auto address = startReporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@fd"}, bus_);
        if (!address) {
            fail("dbus-daemon did not start");
            return false;
        }
        busAddress_ = *address;
        return true;
    }

    bool startProgram() {
        port_ = freePort();
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env.erase("WAYLAND_DISPLAY");
        env["DISPLAY"] = displayName_;
        env["GDK_BACKEND"] = "x11";
        env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
        env["QL_AUTOMATION_PORT"] = decimal(port_);
        env["QL_DATA_DIR"] = dataDir();
        env["QL_OUT_DIR"] = outDir();
        env["XDG_CONFIG_HOME"] = configDir();
        env["XDG_DATA_HOME"] = shareDir();
        env["XDG_RUNTIME_DIR"] = folder_ + "/runtime";
        env["GSETTINGS_BACKEND"] = "memory";
        env["NO_AT_BRIDGE"] = "1";
        if (!options_.webRoot.empty()) env["QL_WEB_ROOT"] = options_.webRoot;
        for (const auto& [key, value] : options_.env) env[key] = value;

        std::string program = options_.program.empty() ? std::string(QL_TEST_BUNDLE_DIR) + "/bin/quillory" : options_.program;
        std::string logPath = folder_ + "/program.log";
        std::error_code noLog;
        auto logSize = std::filesystem::file_size(logPath, noLog);
        logStart_ = noLog ? 0 : logSize;
        program_ = ::fork();
        if (program_ == 0) {
            ::setpgid(0, 0);
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::vector<std::string> entries;
            for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
            std::vector<char*> envp;
            for (auto& entry : entries) envp.push_back(entry.data());
            envp.push_back(nullptr);
            char* argv[] = {program.data(), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        return program_ > 0;
    }

    bool programRunning() {
        if (program_ <= 0) return false;
        int status = 0;
        if (::waitpid(program_, &status, WNOHANG) == program_) {
            program_ = -1;
            return false;
        }
        return true;
    }

    enum class Endpoint { listening, portTaken, ended, timedOut };

    // What the program said about its endpoint in this attempt's part of the log. Connecting alone
    // cannot tell our program's listener from another process's on the same port.
    Endpoint waitForEndpoint() {
        const std::string address = "127.0.0.1:" + decimal(port_);
        const std::string listening = "quillory automation on " + address + "\n";
        const std::string taken = "quillory automation could not listen on " + address;
        auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(folder_ + "/program.log");
            file.seekg(std::streamoff(logStart_));
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (text.find(listening) != std::string::npos) return Endpoint::listening;
            if (text.find(taken) != std::string::npos) return Endpoint::portTaken;
            if (!programRunning()) return Endpoint::ended;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Endpoint::timedOut;
    }

    void stopProgram() {
        if (program_ > 0) stopGroup(program_, std::chrono::seconds(10));
        program_ = -1;
    }

    Options options_;
    std::string folder_, error_, lastError_;
    std::string displayName_, busAddress_;
    pid_t display_ = -1, bus_ = -1, program_ = -1;
    std::uint16_t port_ = 0;
    std::uintmax_t logStart_ = 0;
    bool started_ = false;
};

}  // namespace qltest
