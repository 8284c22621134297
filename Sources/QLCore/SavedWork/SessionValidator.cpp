/*
 * Decides whether a saved model is acceptable by running a bundled schema script in
 * JavaScriptCore. The constructor reads the script once, accepts it only if its digest and the one
 * in the manifest both equal the expected digest, and keeps the text in memory. validate() then
 * evaluates that text in a new context, hands the model over as a string and demands a strict
 * answer. Any doubt along the way ends in the same "not supported" error.
 */
#include "QLCore/SavedWork/SessionValidator.hpp"

#include <memory>

#include <fcntl.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/ResumeFiles.hpp"
#include "QLCore/Support/Path.hpp"
#include "QLCore/Support/Sha256.hpp"

namespace qlcore {

namespace {

// unique_ptr does not call its deleter for a null pointer, so g_object_unref is not reached with
// null.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Stops once the result is longer than cap, so the result can exceed it by up to one piece and the
// caller must test the size. With a cap of 65536, a first full read gives exactly 65536 and the
// loop goes on; the next byte read takes it over.
std::string readWhole(const std::string& file, std::size_t cap) {
    resume::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) resume::throwErrno(file);
    std::string out;
    char piece[65536];
    while (out.size() <= cap) {
        ssize_t got = ::read(fd.get(), piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            resume::throwErrno(file);
        }
        if (got == 0) break;
        out.append(piece, std::size_t(got));
    }
    return out;
}

// The length-based check also refuses a text with a zero byte inside.
bool isUTF8(const std::string& text) { return g_utf8_validate_len(text.data(), text.size(), nullptr); }

}  // namespace

WorkbenchSessionValidator::WorkbenchSessionValidator(const std::string& resourceRoot)
    : WorkbenchSessionValidator(resourceRoot, resourceSHA256) {}

WorkbenchSessionValidator::WorkbenchSessionValidator(const std::string& resourceRoot, const std::string& expectedSHA256) {
    const QLError mismatch = QLError::message("The saved-work validator does not match this build.");
    // One byte past the cap is enough to refuse a script; a larger file is not read further.
    std::string script = readWhole(path::appending(resourceRoot, "QLWorkbenchSessionSchema.v1.js"), kScriptCap);
    if (script.size() > kScriptCap || sha256Hex(script) != expectedSHA256 || !isUTF8(script)) throw mismatch;
    nlohmann::json manifest = nlohmann::json::parse(readWhole(path::appending(resourceRoot, "manifest.json"), SIZE_MAX - 1));
    if (!manifest.is_object()) throw mismatch;
    auto digest = manifest.find("sha256");
    // The manifest must name the expected digest too, so a matching script beside a manifest for
    // another one is refused.
    if (digest == manifest.end() || !digest->is_string() || digest->get<std::string>() != expectedSHA256) throw mismatch;
    // Later calls run this copy, so changing the file on disk after construction has no effect on
    // them.
    source_ = std::move(script);
}

void WorkbenchSessionValidator::validate(const std::string& model) const {
    const QLError unsupported = QLError::message("The saved work is not supported by this build.");
    if (model.size() > kModelCap || !isUTF8(model)) throw unsupported;

    // A new context for each call keeps globals left by one model's run from reaching the next. It
    // is declared before the values, so it is released after them.
    Ref<JSCContext> context(jsc_context_new());
    if (!context) throw unsupported;
    JSCContext* ctx = context.get();
    // An exception stays set in the context until it is cleared, and nothing here clears it, so
    // one test can cover several calls before it.
    auto fails = [ctx] { return jsc_context_get_exception(ctx) != nullptr; };

    Ref<JSCValue> evaluated(jsc_context_evaluate(ctx, source_.data(), gssize(source_.size())));
    if (fails()) throw unsupported;
    Ref<JSCValue> schema(jsc_context_get_value(ctx, "QLWorkbenchSessionSchema"));
    if (fails() || !schema || !jsc_value_is_object(schema.get())) throw unsupported;
    Ref<JSCValue> function(jsc_value_object_get_property(schema.get(), "validateJSON"));
    if (fails() || !function || !jsc_value_is_function(function.get())) throw unsupported;

    // The model travels as a string value and not as part of the script text, so its quotes and
    // line breaks need no escaping.
    GBytes* bytes = g_bytes_new(model.data(), model.size());
    Ref<JSCValue> text(jsc_value_new_string_from_bytes(ctx, bytes));
    g_bytes_unref(bytes);
    JSCValue* arguments[] = {text.get()};
    Ref<JSCValue> answer(jsc_value_function_callv(function.get(), 1, arguments));
    // In JavaScript an array is an object as well, so it needs its own test.
    if (fails() || !answer || !jsc_value_is_object(answer.get()) || jsc_value_is_array(answer.get())) throw unsupported;

    Ref<JSCValue> valid(jsc_value_object_get_property(answer.get(), "valid"));
    Ref<JSCValue> version(jsc_value_object_get_property(answer.get(), "schemaVersion"));
    if (fails() || !valid || !version) throw unsupported;
    // No truthiness: an answer whose "valid" is 1 or "true" is refused, as is a "schemaVersion"
    // given as the string "1".
    if (!jsc_value_is_boolean(valid.get()) || !jsc_value_to_boolean(valid.get())) throw unsupported;
    if (!jsc_value_is_number(version.get()) || jsc_value_to_double(version.get()) != 1.0) throw unsupported;
}

}  // namespace qlcore
