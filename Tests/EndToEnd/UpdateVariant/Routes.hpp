// Automation routes that only the tests' builds of the program have: "/sheet" tells which sheet is
// on the main window and presses one of its buttons; "/dialog" does the same for the update
// framework's own dialogs; "/idle" tells whether nothing changes the workbench now. The program's
// own build has none of them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "QLUpdate/Updater.hpp"
#include "Quillory/AppDelegate.hpp"

namespace qltest {

// {"press": label} presses that button and answers whether there was one; any other body answers
// the one on screen as {"title", "detail", "buttons"}, or null.
template <typename Showing, typename Press>
nlohmann::json answerRoute(const std::string& body, Showing showing, Press press) {
    nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (request.is_object() && request.contains("press") && request["press"].is_string())
        return {{"ok", press(request["press"].get<std::string>())}};
    return {{"ok", true}, {"value", showing()}};
}

inline nlohmann::json sheetRoute(const std::string& body) {
    auto delegate = quillory::AppDelegate::shared();
    if (!delegate) return {{"ok", false}, {"error", "no delegate"}};
    return answerRoute(
        body,
        [&]() -> nlohmann::json {
            const quillory::Sheet* sheet = delegate->sheets().showing();
            if (!sheet) return nullptr;
            return {{"title", sheet->title}, {"detail", sheet->detail}, {"buttons", sheet->buttons}};
        },
        [&](const std::string& button) { return delegate->sheets().press(button); });
}

// The framework's dialog as {"title", "message", "detail", "buttons"}.
inline nlohmann::json dialogRoute(const std::string& body) {
    return answerRoute(
        body, [] { return qlupdate::currentDialog().value_or(nullptr); },
        [](const std::string& button) { return qlupdate::pressDialogButton(button); });
}

// {"value": true} while no source change, preview, render or export is under way.
inline nlohmann::json idleRoute(const std::string&) {
    auto delegate = quillory::AppDelegate::shared();
    return {{"ok", true}, {"value", delegate && delegate->backend() && delegate->backend()->isIdle()}};
}

}  // namespace qltest
