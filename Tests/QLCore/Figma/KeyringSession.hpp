// The real keyring daemon on a private session bus, for the credential tests: dbus-daemon with a
// configuration of our own (no service activation, so nothing else starts on it), then
// gnome-keyring-daemon with its secrets component, unlocked by a password on its standard input,
// with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR in a temporary folder. Started once per test
// process (the bus connection and the Secret Service proxy of a process are singletons) and
// stopped when the process exits; both daemons die with the test process even if it crashes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Support/AppDriver.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

namespace qltest {

class KeyringSession {
public:
    static constexpr const char* kPassword = "keyring-test-password";

    // The one session of this process; empty error() when it runs.
    static KeyringSession& shared() {
        static KeyringSession session;
        return session;
    }

    const std::string& error() const { return error_; }

    ~KeyringSession() {
        stopGroup(keyring_);
        stopGroup(bus_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The session bus of this process (the one libsecret uses).
    static GDBusConnection* bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

    // Locks the login collection over D-Bus, as the desktop does when the session locks.
    static void lockLogin() {
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
             g_variant_new_parsed("([objectpath '/org/freedesktop/secrets/collection/login'],)"));
    }

    // Unlocks it with the password, through the daemon's own interface (no prompt).
    static void unlockLogin() {
        GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* master = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1), "text/plain");
        call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
             "UnlockWithMasterPassword",
             g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", master));
        g_variant_unref(output);
        g_variant_unref(opened);
    }

private:
    static GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", path, interface, method, args,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            std::string text = error ? error->message : "no reply";
            if (error) g_error_free(error);
            throw std::runtime_error(std::string(method) + ": " + text);
        }
        return reply;
    }

    // Forks a daemon into a process group of its own that dies with this process; its standard
    // input is the given text, its output goes to log.
    static pid_t spawn(std::vector<std::string> argv, const std::string& input, const std::string& log,
                       int reportFD = -1) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in[0], 0);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(out, 2);
            ::dup2(reportFD >= 0 ? reportFD : out, 1);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        return pid;
    }

    KeyringSession() {
        root_ = makeTempDir("keyring");
        std::string home = root_ + "/home", data = root_ + "/data", runtime = root_ + "/run";
        for (const auto& dir : {home, data, runtime}) std::filesystem::create_directories(dir);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::string config = root_ + "/bus.conf";
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
                  "<listen>unix:dir=" + runtime + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                  "</policy></busconfig>\n");
        std::string log = root_ + "/daemons.log";

        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            error_ = "pipe";
            return;
        }
        bus_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, "",
                     log, report[1]);
        ::close(report[1]);
        std::string address;
        char c;
        while (::read(report[0], &c, 1) == 1 && c != '\n') address.push_back(c);
        ::close(report[0]);
        if (address.empty()) {
            error_ = "dbus-daemon did not start: " + readFile(log);
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, kPassword, log);

        // Ready once the login collection answers as the default.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                GVariant* alias = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                       g_variant_new("(s)", "default"));
                const char* path = nullptr;
                g_variant_get(alias, "(&o)", &path);
                bool ready = std::string(path) != "/";
                g_variant_unref(alias);
                if (ready) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ = "gnome-keyring-daemon did not start: " + readFile(log);
    }

    std::string root_;
    std::string error_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace qltest
