/*
 * Answers one request per loopback connection, driven by GLib callbacks on the main loop. A new
 * connection first passes the user check, then its reads are fed to an intake until that has a
 * whole request, refuses it or asks for a close. The request is dispatched by route, and its
 * answer, at once or after the web view has finished, is written before the connection closes.
 * Connections and the signal handler hold the shared state only weakly, so destroying the endpoint
 * ends the listening even while clients are connected.
 */
#include "Quillory/Automation.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Quillory/AutomationPeer.hpp"
#include "Quillory/AutomationProtocol.hpp"
#include "Quillory/Menus.hpp"

namespace quillory {

using nlohmann::json;

// What the connections share. The Automation holds the lasting reference; callbacks lock a weak
// one just for their own duration.
struct Automation::State {
    Automation* owner = nullptr;
    std::uint16_t port = 0;
    GSocketService* service = nullptr;
    GWeakRef web;
    DropHandler onDrop;
    std::map<std::string, Route> extraRoutes;
    std::vector<std::string> extraRouteNames;

    // This may run after "/finish" has already made the same stop and close calls on the service.
    // Clearing the weak reference relies on make() having initialised it before its first return.
    ~State() {
        if (service) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
        }
        g_clear_object(&service);
        g_weak_ref_clear(&web);
    }

    // Null once the view is gone. The result is borrowed, because the strong reference taken here
    // is dropped on return, so callers use it at once and do not store it.
    WebKitWebView* view() {
        // The window keeps the view; the reference is only the lifetime check.
        g_autoptr(GObject) object = static_cast<GObject*>(g_weak_ref_get(&web));
        return object ? WEBKIT_WEB_VIEW(object) : nullptr;
    }
};

namespace {

// The size of one read, not a limit on a request: received() starts another read as long as the
// intake asks for more.
constexpr gsize receiveSize = 65536;

// One accepted connection, from acceptance until it is answered or closed. Its one owner is the
// pending read or write: each step hands it on with release() and the completion takes it back
// with adopt(); the request timer only borrows it (the destructor removes the timer).
struct Connection {
    std::weak_ptr<Automation::State> owner;
    GSocketConnection* stream;
    // Given to the reads only; a write that has begun is not cancelled by the timer.
    GCancellable* cancel;
    AutomationIntake intake;
    guint timeout = 0;
    std::string answer;
    // Part of the heap object because an asynchronous read fills it after receive() has returned.
    char buffer[receiveSize];

    // Takes its own reference on the stream, which must outlive the "incoming" signal that
    // delivered it. The intake's clock starts here.
    Connection(std::weak_ptr<Automation::State> state, GSocketConnection* connection, std::uint16_t port,
               std::vector<std::string> extraRoutes)
        : owner(std::move(state)),
          stream(G_SOCKET_CONNECTION(g_object_ref(connection))),
          cancel(g_cancellable_new()),
          intake(port, AutomationIntake::Clock::now(), std::move(extraRoutes)) {}

    // Every path ends a connection by letting its owner go, so the close belongs here. The timer
    // goes first, since its callback holds a plain pointer to this object.
    ~Connection() {
        if (timeout) g_source_remove(timeout);
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        g_clear_object(&stream);
        g_clear_object(&cancel);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Zeroing the id makes a second call, and the destructor after it, harmless: a handled request
    // stops the timer in received() and again in send().
    void stopTimer() {
        if (timeout) g_source_remove(timeout);
        timeout = 0;
    }
};

using OwnedConnection = std::unique_ptr<Connection>;

// Takes back the connection that a completed operation was given.
OwnedConnection adopt(gpointer data) { return OwnedConnection(static_cast<Connection*>(data)); }

void receive(OwnedConnection connection);

// Sends the whole message, then closes the connection.
void send(OwnedConnection connection, std::string message) {
    // A refused request comes here with its timer still running; the limit covers the arrival of a
    // request, not the sending of the answer.
    connection->stopTimer();
    // The asynchronous write does not copy its bytes, so they are kept in the connection, which
    // lives until the completion.
    connection->answer = std::move(message);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->stream));
    const std::string& answer = connection->answer;
    g_output_stream_write_all_async(
        out, answer.data(), answer.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Whether the write succeeded or failed, the connection closes when this goes out of
            // scope.
            OwnedConnection done = adopt(data);
            g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
        },
        connection.release());
}

void respond(OwnedConnection connection, const json& value) {
    std::string body;
    // dump() throws on text that is not valid UTF-8; the client then still gets a well-formed
    // answer, an empty object.
    try {
        body = value.dump();
    } catch (const json::exception&) {
        body = "{}";
    }
    send(std::move(connection), automationResponse(body));
}

// A missing or non-IPv4 address leaves the family at zero, which peerIsOurUser() refuses.
sockaddr_in nativeAddress(GSocketAddress* address) {
    sockaddr_in native{};
    if (address && g_socket_address_get_family(address) == G_SOCKET_FAMILY_IPV4) {
        g_socket_address_to_native(address, &native, sizeof native, nullptr);
    }
    return native;
}

// Whether the process at the other end runs as our user: the endpoint runs scripts in the page and
// grants files, which no other local user may do.
bool peerIsOurUser(GSocketConnection* stream) {
    g_autoptr(GSocketAddress) remote = g_socket_connection_get_remote_address(stream, nullptr);
    g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(stream, nullptr);
    sockaddr_in peer = nativeAddress(remote), self = nativeAddress(local);
    if (peer.sin_family != AF_INET || self.sin_family != AF_INET) return false;
    // The order matters: the client's end comes first, so that the owner of the client's socket is
    // looked up. Swapped, the lookup would describe our own end and its user would match ours. An
    // unknown owner counts as a refusal.
    auto uid = loopbackPeerUid(peer, self);
    return uid && *uid == getuid();
}

// The script runs as the body of an async function, so it needs a return statement to deliver a
// value: "return 1 + 1" yields the sum, while "1 + 1" yields undefined, which is answered as null.
void evaluate(OwnedConnection connection, WebKitWebView* web, const std::string& script) {
    webkit_web_view_call_async_javascript_function(
        web, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            OwnedConnection connection = adopt(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) respond(std::move(connection), {{"ok", true}, {"value", Automation::jsonable(value)}});
            else respond(std::move(connection), {{"ok", false}, {"error", error ? error->message : "script failed"}});
        },
        connection.release());
}

void snapshot(OwnedConnection connection, WebKitWebView* web) {
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            OwnedConnection connection = adopt(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GdkTexture) texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!texture)
                return respond(std::move(connection),
                               {{"ok", false}, {"error", error ? error->message : "snapshot unavailable"}});
            g_autoptr(GBytes) png = gdk_texture_save_to_png_bytes(texture);
            if (!png) return respond(std::move(connection), {{"ok", false}, {"error", "snapshot unavailable"}});
            // The PNG bytes travel as base64 because the answer is JSON text.
            gsize size = 0;
            auto* bytes = static_cast<const guchar*>(g_bytes_get_data(png, &size));
            g_autofree char* base64 = g_base64_encode(bytes, size);
            respond(std::move(connection), {{"ok", true}, {"png", base64}});
        },
        connection.release());
}

// Each branch hands the connection on and returns; the request lives inside that connection and
// must not be used afterwards. Whatever matches no branch ends in the snapshot code, so a new
// route needs its branch before that. The extra routes are looked up after the first four, so an
// extra route of the same name as one of those is not reached.
void handle(OwnedConnection connection, Automation::State& state, const AutomationRequest& request) {
    const std::string& route = request.route;
    if (route == "/eval") {
        WebKitWebView* web = state.view();
        // A body with invalid UTF-8 or a NUL byte gets the same answer as a missing view.
        if (!web || !g_utf8_validate(request.body.data(), gssize(request.body.size()), nullptr)) {
            return respond(std::move(connection), {{"ok", false}, {"error", "no page"}});
        }
        return evaluate(std::move(connection), web, request.body);
    }
    if (route == "/drop") {
        // With exceptions off, malformed JSON becomes a discarded value, which is not an array.
        json list = json::parse(request.body, nullptr, false);
        std::vector<std::string> paths;
        bool texts = list.is_array();
        if (texts) {
            for (const auto& path : list) {
                // One entry that is not text rejects the whole list: for ["/a", 3] the handler is
                // called with no paths.
                if (!path.is_string()) texts = false;
            }
        }
        if (texts) paths = list.get<std::vector<std::string>>();
        if (state.onDrop) state.onDrop(paths);
        return respond(std::move(connection), {{"ok", true}});
    }
    if (route == "/finish") {
        // No further connections; this one is still answered.
        g_socket_service_stop(state.service);
        g_socket_listener_close(G_SOCKET_LISTENER(state.service));
        return respond(std::move(connection), {{"ok", true}});
    }
    if (route == "/menu") {
        json body = json::parse(request.body, nullptr, false);
        std::string id;
        if (body.is_object()) {
            bool texts = true;
            for (const auto& value : body) {
                // Every member has to be text, not just the id: {"id": "x", "n": 1} leaves the id
                // empty, and the action is called with "".
                if (!value.is_string()) texts = false;
            }
            if (texts && body.contains("id")) id = body["id"].get<std::string>();
        }
        bool ok = state.owner->menuAction ? state.owner->menuAction(id) : false;
        return respond(std::move(connection), {{"ok", ok}});
    }
    if (auto extra = state.extraRoutes.find(route); extra != state.extraRoutes.end()) {
        json answer = extra->second(request.body);
        // A route's answer must be an object with an "ok" member; a bare list or {"value": 1} is
        // replaced by this error.
        if (!answer.is_object() || !answer.contains("ok")) answer = {{"ok", false}, {"error", "no answer"}};
        return respond(std::move(connection), answer);
    }
    if (route == "/menus") {
        json walk = state.owner->menuSnapshot ? state.owner->menuSnapshot() : json::array();
        return respond(std::move(connection), {{"ok", true}, {"value", walk}});
    }
    // "/snapshot"
    WebKitWebView* web = state.view();
    if (!web) return respond(std::move(connection), {{"ok", false}, {"error", "no page"}});
    snapshot(std::move(connection), web);
}

void received(GObject* source, GAsyncResult* result, gpointer data) {
    OwnedConnection connection = adopt(data);
    // The count is 0 at the end of the stream and -1 on an error or a cancelled read; the intake
    // is told of both as an end without bytes.
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    // The lock also keeps the state alive while handle() works with it. If the state is gone,
    // returning closes the connection unanswered.
    auto state = connection->owner.lock();
    if (!state) return;
    std::string_view bytes(connection->buffer, count > 0 ? std::size_t(count) : 0);
    switch (connection->intake.receive(bytes, count <= 0)) {
    case AutomationIntake::Step::more: return receive(std::move(connection));
    case AutomationIntake::Step::refused: return send(std::move(connection), std::string(automationBadRequest));
    case AutomationIntake::Step::close: return;
    case AutomationIntake::Step::request: {
        // The request is complete, so a slow script or snapshot is not held to the arrival limit.
        connection->stopTimer();
        const AutomationRequest& request = connection->intake.request();   // lives with the connection
        return handle(std::move(connection), *state, request);
    }
    }
}

void receive(OwnedConnection connection) {
    // Taken before release(), because the order in which the call's arguments are evaluated is
    // unspecified and the pointer may already be empty.
    Connection& reading = *connection;
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(reading.stream));
    g_input_stream_read_async(in, reading.buffer, receiveSize, G_PRIORITY_DEFAULT, reading.cancel, received,
                              connection.release());
}

void accept(const std::shared_ptr<Automation::State>& state, GSocketConnection* stream) {
    if (!peerIsOurUser(stream)) {
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        return;
    }
    auto connection = std::make_unique<Connection>(state, stream, state->port, state->extraRouteNames);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(AutomationIntake::requestTimeout).count();
    // A request that has not arrived whole by then is dropped without an answer: cancelling the
    // pending read ends it, and its completion closes the connection.
    connection->timeout = g_timeout_add_seconds(guint(seconds), [](gpointer data) -> gboolean {
        auto* connection = static_cast<Connection*>(data);
        // The source ends itself by returning G_SOURCE_REMOVE; a remembered id would make the
        // destructor remove a source that no longer exists.
        connection->timeout = 0;
        g_cancellable_cancel(connection->cancel);
        return G_SOURCE_REMOVE;
    }, connection.get());
    receive(std::move(connection));
}

}  // namespace

std::unique_ptr<Automation> Automation::make(std::uint16_t port, WebKitWebView* web, DropHandler onDrop,
                                             std::map<std::string, Route> extraRoutes) {
    auto state = std::make_shared<State>();
    // The names are copied before the next statement moves the map away.
    for (const auto& [name, route] : extraRoutes) state->extraRouteNames.push_back(name);
    state->extraRoutes = std::move(extraRoutes);
    g_weak_ref_init(&state->web, web);
    state->port = port;
    state->onDrop = std::move(onDrop);
    state->service = g_socket_service_new();
    g_autoptr(GInetAddress) loopback = g_inet_address_new_from_string("127.0.0.1");
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, port);
    g_autoptr(GError) error = nullptr;
    gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(state->service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
    // A port has at most five digits, so eight bytes suffice; to_chars() writes no terminator,
    // hence the one added by hand.
    char digits[8];
    *std::to_chars(digits, digits + sizeof digits - 1, port).ptr = '\0';
    if (!bound) {
        // A driver waiting for the endpoint reads this line to tell a taken port from a slow start.
        std::fprintf(stderr, "quillory automation could not listen on 127.0.0.1:%s: %s\n", digits,
                     error ? error->message : "unknown error");
        return nullptr;
    }

    // A strong reference here would form a cycle: the state owns the service, and the service's
    // handler would own the state. The closure's destroy function frees this pointer.
    auto* weak = new std::weak_ptr<State>(state);
    g_signal_connect_data(state->service, "incoming",
                          G_CALLBACK(+[](GSocketService*, GSocketConnection* stream, GObject*, gpointer data) -> gboolean {
                              if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) accept(state, stream);
                              return TRUE;
                          }),
                          weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
                          GConnectFlags(0));
    g_socket_service_start(state->service);

    std::unique_ptr<Automation> automation(new Automation(state));
    // Early enough although the service has started: connections are delivered by the main loop,
    // after make() has returned.
    state->owner = automation.get();
    std::fprintf(stderr, "quillory automation on 127.0.0.1:%s\n", digits);
    return automation;
}

// Releasing the state closes the listener. Connections still reading then close unanswered, while
// a script or snapshot under way can still answer, since its completion does not use the state.
Automation::~Automation() = default;

// The port that was asked for; it is not read back from the socket.
std::uint16_t Automation::port() const { return state_->port; }

json Automation::jsonable(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    // JSON has no NaN or infinities, so these go out as text: 1/0 becomes "Infinity".
    if (jsc_value_is_number(value) && !std::isfinite(jsc_value_to_double(value))) {
        g_autofree char* text = jsc_value_to_string(value);
        return text ? text : "";
    }
    if (auto converted = jsonOf(value)) return *converted;
    g_autofree char* text = jsc_value_to_string(value);
    // Turning a value into text can run the page's own toString(), which may throw; the exception
    // is cleared so that it does not stay pending in the context.
    JSCContext* context = jsc_value_get_context(value);
    if (context && jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    return text ? json(text) : json(nullptr);
}

}  // namespace quillory
