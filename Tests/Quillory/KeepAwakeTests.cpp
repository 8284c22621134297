// Renders and exports keep the desktop awake: the real start-up's inhibitor, against a session
// manager stand-in on a private session bus (no desktop session runs here).
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "QLCore/Workbench/Activity.hpp"
#include "ShellHarness.hpp"
#include "Support/AppDriver.hpp"

namespace {

// The argument types here must agree with the format strings in the handler: Inhibit takes (susu)
// and returns (u).
const char* kManagerXML = R"XML(
<node>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/><arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/><arg type="u" name="flags" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" name="cookie" direction="in"/></method>
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
  </interface>
</node>)XML";

// A private dbus-daemon for this process, and on its own thread and main context a stand-in for the
// session manager that records the calls it gets.
class SessionManagerStandIn {
public:
    // The address goes into the environment before the thread starts, so bus clients created later
    // in this process find the private bus. Without an address no thread is started and running()
    // stays false.
    SessionManagerStandIn() {
        auto address = qltest::startReporting(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=@fd"}, daemon_);
        if (!address) return;
        address_ = *address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        std::mutex m;
        std::unique_lock wait(m);
        std::condition_variable ready;
        thread_ = std::thread([this, &m, &ready] { serve(m, ready); });
        // The lock is held since before the thread started, so its result cannot slip in between
        // the check and the wait. Either flag ends the wait, so a failed set-up does not hang.
        ready.wait(wait, [this] { return owned_ || failed_; });
    }
    // The thread is joined before the daemon is stopped, so it lets go of its connection while the
    // bus is still there, and before the members it uses are destroyed.
    ~SessionManagerStandIn() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        qltest::stopGroup(daemon_);
    }
    bool running() const { return owned_; }
    // Returns a copy made under the lock, because the service thread may add a call at any moment.
    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void serve(std::mutex& m, std::condition_variable& ready) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's method calls to the context that was the thread's default at
        // registration. This line must therefore come before the registration, or the calls would
        // not reach the loop run here.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXML, nullptr);
        // Static because GDBus uses the table for as long as the object is registered. The handler
        // captures nothing and gets its object through the data pointer.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<SessionManagerStandIn*>(data);
                std::string call = method;
                if (call == "Inhibit") {
                    const char* reason = nullptr;
                    guint flags = 0;
                    // The ampersand borrows the string from parameters without a copy, so there is
                    // nothing to free; the two null pointers skip the application id and the
                    // window id.
                    g_variant_get(parameters, "(&su&su)", nullptr, nullptr, &reason, &flags);
                    call += std::string(" ") + reason + " " + std::to_string(flags);
                    // The fixed cookie 41 lets the test recognise the matching release as
                    // "Uninhibit 41".
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 41u));
                } else if (call == "Uninhibit") {
                    guint cookie = 0;
                    g_variant_get(parameters, "(u)", &cookie);
                    call += " " + std::to_string(cookie);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                } else {
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/gnome/SessionManager/Client1"));
                }
                // The call is recorded after its reply has been handed over, so a caller may have
                // its answer slightly before calls() shows it.
                std::lock_guard guard(self->lock_);
                self->calls_.push_back(call);
            },
            nullptr, nullptr, {}};
        bool ok = bus && node &&
                  g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", node->interfaces[0], &vtable, this,
                                                    nullptr, nullptr) > 0;
        if (ok) {
            // The name is requested only after the object is registered, so whoever sees the name
            // also finds the object behind it.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.gnome.SessionManager", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard guard(m);
            owned_ = ok;
            failed_ = !ok;
        }
        ready.notify_all();
        if (ok) g_main_loop_run(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    pid_t daemon_ = -1;
    std::string address_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool owned_ = false, failed_ = false;
    std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace

TEST(KeepAwake, AJobInhibitsIdleAndSuspendUntilItEnds) {
    // The order matters: the manager must own its name on the private bus before the shell starts
    // and looks for one.
    qltest::prepareShellEnvironment();
    SessionManagerStandIn manager;
    ASSERT_TRUE(manager.running()) << "no private session bus";
    qltest::runShell([&](quillory::AppDelegate&) {
        auto inhibits = [&] {
            int n = 0;
            // Matches only at the start of the text, so "Uninhibit 41" is not counted; each match
            // adds one.
            for (const auto& call : manager.calls()) n += call.rfind("Inhibit ", 0) == 0;
            return n;
        };
        // Calls made during start-up are taken off, so only the job's own call counts.
        int before = inhibits();
        // A job's activity begins and ends on its own thread, as a render's does.
        auto activity = std::make_unique<qlcore::Activity>("Rendering video");
        std::thread([&] { activity.reset(); }).join();
        // The release has to carry the cookie handed out for the inhibit, and be the last call
        // seen.
        ASSERT_TRUE(qltest::spinUntil([&] { return !manager.calls().empty() && manager.calls().back() == "Uninhibit 41"; },
                                      std::chrono::seconds(10)));
        EXPECT_EQ(inhibits(), before + 1);
        // Idle (8) and suspend (4).
        auto calls = manager.calls();
        // The entry just before the final release is the job's inhibit, with its title as the
        // reason and 8 + 4 = 12 as the flags.
        EXPECT_EQ(calls[calls.size() - 2], "Inhibit Rendering video 12");
    });
}
