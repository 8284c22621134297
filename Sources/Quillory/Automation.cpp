#include "Quillory/Automation.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Quillory/AutomationPeer.hpp"
#include "Quillory/AutomationProtocol.hpp"
#include "Quillory/Menus.hpp"

namespace quillory {

using nlohmann::json;

struct Automation::State {
    Automation* owner = nullptr;
    std::uint16_t port = 0;
    GSocketService* service = nullptr;
    GWeakRef web;
    DropHandler onDrop;

    ~State() {
        if (service) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
        }
        g_weak_ref_clear(&web);
    }

    WebKitWebView* view() {
        GObject* object = static_cast<GObject*>(g_weak_ref_get(&web));
        if (!object) return nullptr;
        g_object_unref(object);  // the window keeps it; this was only the lifetime check
        return WEBKIT_WEB_VIEW(object);
    }
};

namespace {

constexpr gsize receiveSize = 65536;

// One accepted connection, from acceptance until it is answered or closed.
struct Connection {
    std::weak_ptr<Automation::State> owner;
    GSocketConnection* stream;
    GCancellable* cancel;
    AutomationIntake intake;
    guint timeout = 0;
    std::string answer;
    char buffer[receiveSize];

    Connection(std::weak_ptr<Automation::State> state, GSocketConnection* connection, std::uint16_t port)
        : owner(std::move(state)),
          stream(G_SOCKET_CONNECTION(g_object_ref(connection))),
          cancel(g_cancellable_new()),
          intake(port, AutomationIntake::Clock::now()) {}

    ~Connection() {
        if (timeout) g_source_remove(timeout);
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        g_object_unref(stream);
        g_object_unref(cancel);
    }

    void stopTimer() {
        if (timeout) g_source_remove(timeout);
        timeout = 0;
    }
};

void receive(Connection* connection);

// Sends the whole message, then closes the connection.
void send(Connection* connection, std::string message) {
    connection->stopTimer();
    connection->answer = std::move(message);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->stream));
    g_output_stream_write_all_async(
        out, connection->answer.data(), connection->answer.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
            delete static_cast<Connection*>(data);
        },
        connection);
}

void respond(Connection* connection, const json& value) {
    std::string body;
    try {
        body = value.dump();
    } catch (const json::exception&) {
        body = "{}";
    }
    send(connection, automationResponse(body));
}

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
    GSocketAddress* remote = g_socket_connection_get_remote_address(stream, nullptr);
    GSocketAddress* local = g_socket_connection_get_local_address(stream, nullptr);
    sockaddr_in peer = nativeAddress(remote), self = nativeAddress(local);
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);
    if (peer.sin_family != AF_INET || self.sin_family != AF_INET) return false;
    auto uid = loopbackPeerUid(peer, self);
    return uid && *uid == getuid();
}

void evaluate(Connection* connection, WebKitWebView* web, const std::string& script) {
    webkit_web_view_call_async_javascript_function(
        web, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* connection = static_cast<Connection*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                respond(connection, {{"ok", true}, {"value", Automation::jsonable(value)}});
                g_object_unref(value);
            } else {
                respond(connection, {{"ok", false}, {"error", error ? error->message : "script failed"}});
                if (error) g_error_free(error);
            }
        },
        connection);
}

void snapshot(Connection* connection, WebKitWebView* web) {
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* connection = static_cast<Connection*>(data);
            GError* error = nullptr;
            GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!texture) {
                respond(connection, {{"ok", false}, {"error", error ? error->message : "snapshot unavailable"}});
                if (error) g_error_free(error);
                return;
            }
            GBytes* png = gdk_texture_save_to_png_bytes(texture);
            g_object_unref(texture);
            if (!png) {
                respond(connection, {{"ok", false}, {"error", "snapshot unavailable"}});
                return;
            }
            gsize size = 0;
            auto* bytes = static_cast<const guchar*>(g_bytes_get_data(png, &size));
            char* base64 = g_base64_encode(bytes, size);
            g_bytes_unref(png);
            respond(connection, {{"ok", true}, {"png", base64}});
            g_free(base64);
        },
        connection);
}

void handle(Connection* connection, Automation::State& state, const AutomationRequest& request) {
    const std::string& route = request.route;
    if (route == "/eval") {
        WebKitWebView* web = state.view();
        if (!web || !g_utf8_validate(request.body.data(), gssize(request.body.size()), nullptr)) {
            return respond(connection, {{"ok", false}, {"error", "no page"}});
        }
        return evaluate(connection, web, request.body);
    }
    if (route == "/drop") {
        json list = json::parse(request.body, nullptr, false);
        std::vector<std::string> paths;
        bool texts = list.is_array();
        if (texts) {
            for (const auto& path : list) {
                if (!path.is_string()) texts = false;
            }
        }
        if (texts) paths = list.get<std::vector<std::string>>();
        if (state.onDrop) state.onDrop(paths);
        return respond(connection, {{"ok", true}});
    }
    if (route == "/finish") {
        // No further connections; this one is still answered.
        g_socket_service_stop(state.service);
        g_socket_listener_close(G_SOCKET_LISTENER(state.service));
        return respond(connection, {{"ok", true}});
    }
    if (route == "/menu") {
        json body = json::parse(request.body, nullptr, false);
        std::string id;
        if (body.is_object()) {
            bool texts = true;
            for (const auto& value : body) {
                if (!value.is_string()) texts = false;
            }
            if (texts && body.contains("id")) id = body["id"].get<std::string>();
        }
        bool ok = state.owner->menuAction ? state.owner->menuAction(id) : false;
        return respond(connection, {{"ok", ok}});
    }
    if (route == "/menus") {
        json walk = state.owner->menuSnapshot ? state.owner->menuSnapshot() : json::array();
        return respond(connection, {{"ok", true}, {"value", walk}});
    }
    // "/snapshot"
    WebKitWebView* web = state.view();
    if (!web) return respond(connection, {{"ok", false}, {"error", "no page"}});
    snapshot(connection, web);
}

void received(GObject* source, GAsyncResult* result, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    auto state = connection->owner.lock();
    if (!state) return delete connection;
    std::string_view bytes(connection->buffer, count > 0 ? std::size_t(count) : 0);
    switch (connection->intake.receive(bytes, count <= 0)) {
    case AutomationIntake::Step::more: return receive(connection);
    case AutomationIntake::Step::refused: return send(connection, std::string(automationBadRequest));
    case AutomationIntake::Step::close: return delete connection;
    case AutomationIntake::Step::request:
        connection->stopTimer();
        return handle(connection, *state, connection->intake.request());
    }
}

void receive(Connection* connection) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection->stream));
    g_input_stream_read_async(in, connection->buffer, receiveSize, G_PRIORITY_DEFAULT, connection->cancel, received,
                              connection);
}

void accept(const std::shared_ptr<Automation::State>& state, GSocketConnection* stream) {
    if (!peerIsOurUser(stream)) {
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
        return;
    }
    auto* connection = new Connection(state, stream, state->port);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(AutomationIntake::requestTimeout).count();
    // A request that has not arrived whole by then is dropped without an answer: cancelling the
    // pending read ends it, and its completion closes the connection.
    connection->timeout = g_timeout_add_seconds(guint(seconds), [](gpointer data) -> gboolean {
        auto* connection = static_cast<Connection*>(data);
        connection->timeout = 0;
        g_cancellable_cancel(connection->cancel);
        return G_SOURCE_REMOVE;
    }, connection);
    receive(connection);
}

}  // namespace

std::unique_ptr<Automation> Automation::make(std::uint16_t port, WebKitWebView* web, DropHandler onDrop) {
    auto state = std::make_shared<State>();
    g_weak_ref_init(&state->web, web);
    state->port = port;
    state->onDrop = std::move(onDrop);
    state->service = g_socket_service_new();
    GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    GError* error = nullptr;
    gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(state->service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
    g_object_unref(address);
    g_object_unref(loopback);
    char digits[8];
    *std::to_chars(digits, digits + sizeof digits - 1, port).ptr = '\0';
    if (!bound) {
        // A driver waiting for the endpoint reads this line to tell a taken port from a slow start.
        std::fprintf(stderr, "quillory automation could not listen on 127.0.0.1:%s: %s\n", digits,
                     error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return nullptr;
    }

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
    state->owner = automation.get();
    std::fprintf(stderr, "quillory automation on 127.0.0.1:%s\n", digits);
    return automation;
}

Automation::~Automation() = default;

std::uint16_t Automation::port() const { return state_->port; }

json Automation::jsonable(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
    if (jsc_value_is_number(value) && !std::isfinite(jsc_value_to_double(value))) {
        char* text = jsc_value_to_string(value);
        json description = text ? text : "";
        g_free(text);
        return description;
    }
    if (auto converted = jsonOf(value)) return *converted;
    char* text = jsc_value_to_string(value);
    JSCContext* context = jsc_value_get_context(value);
    if (context && jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    json description = text ? json(text) : json(nullptr);
    g_free(text);
    return description;
}

}  // namespace quillory
