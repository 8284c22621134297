// The loopback automation endpoint: a local driver (a test harness, a script) runs page scripts,
// reports drops, walks and triggers menus and takes snapshots through it. It exists only when
// QL_AUTOMATION_PORT is set, listens on 127.0.0.1 only and serves only the user the program runs as.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

namespace quillory {

class Automation {
public:
    using DropHandler = std::function<void(const std::vector<std::string>&)>;
    // A route of a build's own beside the six: the request body in, the answer's JSON object out.
    using Route = std::function<nlohmann::json(const std::string& body)>;

    // Listens on 127.0.0.1:port; nothing when the port cannot be bound.
    static std::unique_ptr<Automation> make(std::uint16_t port, WebKitWebView* web, DropHandler onDrop,
                                            std::map<std::string, Route> extraRoutes = {});
    ~Automation();
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;

    // Set by the window: the menu walk and a command by id.
    std::function<nlohmann::json()> menuSnapshot;
    std::function<bool(const std::string&)> menuAction;

    std::uint16_t port() const;

    // Any script result made fit for JSON: null for no value, the value itself when JSON can hold it,
    // else its text.
    static nlohmann::json jsonable(JSCValue* value);

    struct State;

private:
    explicit Automation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quillory
