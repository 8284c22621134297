/*
 * Checks the session validator in two stages: building it from a folder, where the script's size,
 * encoding and digests decide, and judging a model, where the script's answer decides. The fixture
 * writes a small folder with a script and its manifest, so that one thing at a time can be made
 * wrong, while other tests use the shipped folder to pin the real schema. A folder that does not
 * fit gives kMismatch or the file system's or parser's own exception; a refused model gives
 * kUnsupported. The last test sends the same models through a backend.
 */
#include <thread>

#include "QLCore/SavedWork/ResumeFixture.hpp"
#include "QLCore/SavedWork/SessionValidator.hpp"

using nlohmann::json;
using qlcore::WorkbenchSessionValidator;

namespace qltest {

namespace {
const char* kMismatch = "The saved-work validator does not match this build.";
const char* kUnsupported = "The saved work is not supported by this build.";

// A model as the page writes it.
json goodModel() {
    // nlohmann::json reads a braced list as an object when every element is a pair led by a
    // string, otherwise as an array. So size stays an array, and so does corners, whose points
    // begin with numbers.
    return {{"schemaVersion", 1},
            {"compositionRevision", 12},
            {"sourceRevision", "0123456789ABCDEF0123456789ABCDEF"},
            {"sources",
             {{"photo", {{"ref", "photo-1"}, {"size", {4000, 3000}}, {"kind", "image"}}},
              {"screenshot", {{"ref", "shot-2"}, {"size", {1170, 2532}}, {"kind", "video"}}}}},
            {"fit", {{"corners", {{10, 20}, {300.5, 20}, {300, 600}, {10, 600}}}, {"frac", 0.12}, {"type", "iphone-15"}}},
            {"video", {{"fitFrame", 3}}},
            {"view", {{"scale", 1.5}, {"scroll", {0, 0}}, {"center", {1, 2}}, {"viewport", {800, 600}}}}};
}
}  // namespace

class SessionValidatorTest : public ResumeTest {
protected:
    // A folder with this script and a manifest of its digest; answers the digest.
    std::string folder;
    // Each call counts made_ up, so the first writes session-1 and the next session-2, and folder
    // names the latest one. The digest returned is the script's even when a manifest is passed in,
    // which lets a test break the manifest while the expected digest stays right. The default
    // manifest has a second key, so an accepted folder also shows that extra keys do no harm.
    std::string withScript(const std::string& script, std::optional<std::string> manifest = std::nullopt) {
        folder = temp + "/session-" + std::to_string(++made_);
        writeFile(folder + "/QLWorkbenchSessionSchema.v1.js", script);
        const std::string digest = qlcore::sha256Hex(script);
        writeFile(folder + "/manifest.json", manifest ? *manifest : json{{"sha256", digest}, {"other", 1}}.dump());
        return digest;
    }
    // withScript needs a statement of its own because it sets folder; within the constructor's
    // argument list the order of evaluation would not be fixed.
    WorkbenchSessionValidator validatorFor(const std::string& script) {
        const std::string digest = withScript(script);
        return WorkbenchSessionValidator(folder, digest);
    }

private:
    int made_ = 0;
};

TEST_F(SessionValidatorTest, ShipsTheScriptItWasBuiltWith) {
    const std::string script = readFile(std::string(QL_TEST_SOURCE_DIR) + "/Resources/workbench-session/QLWorkbenchSessionSchema.v1.js");
    // The constant, the manifest and the packaged copy must all agree with the script in the
    // source tree, so an edit to the script needs a new digest in both places.
    EXPECT_EQ(std::string(WorkbenchSessionValidator::resourceSHA256), qlcore::sha256Hex(script));
    EXPECT_EQ(readJSON(shippedFolder() + "/manifest.json")["sha256"], qlcore::sha256Hex(script));
    WorkbenchSessionValidator shipped(shippedFolder());
    EXPECT_EQ(shipped.source(), script);
    EXPECT_NO_THROW(shipped.validate(goodModel().dump()));

    // Any other script is refused by the shipped digest, whatever its manifest says.
    withScript(script + " ");
    // withScript wrote a manifest that matches the altered script, so the built-in digest alone
    // can refuse it. Braces matter here: as a statement, WorkbenchSessionValidator(folder); would
    // declare a variable named folder.
    EXPECT_QLERROR(WorkbenchSessionValidator{folder}, kMismatch);
}

TEST_F(SessionValidatorTest, CreationRules) {
    const std::string accept = "var QLWorkbenchSessionSchema={validateJSON:function(){return {valid:true,schemaVersion:1}}};";
    // Pads with trailing spaces, which leave the script's meaning alone. size must be at least
    // accept.size(), as the unsigned subtraction would otherwise wrap to a huge count.
    auto padded = [&](std::size_t size) { return accept + std::string(size - accept.size(), ' '); };
    {
        // 65536 bytes (64 KiB) is the largest script taken; one byte more is refused although its
        // digest matches too.
        const std::string digest = withScript(padded(65536));
        EXPECT_NO_THROW(WorkbenchSessionValidator(folder, digest));
    }
    {
        const std::string digest = withScript(padded(65537));
        EXPECT_QLERROR(WorkbenchSessionValidator(folder, digest), kMismatch);
    }
    {
        // The bytes 0xFF and 0xFE occur nowhere in UTF-8. They sit in a line comment and are
        // covered by the digest, so only the encoding explains the refusal.
        const std::string script = accept + "// \xff\xfe";
        const std::string digest = withScript(script);
        EXPECT_QLERROR(WorkbenchSessionValidator(folder, digest), kMismatch);
    }
    std::string upper = qlcore::sha256Hex(accept);
    for (char& c : upper) c = char(std::toupper(c));
    struct Case {
        const char* name;
        std::string manifest;
    } manifests[] = {
        {"upper-case digest", json{{"sha256", upper}}.dump()},
        {"no digest", json{{"digest", qlcore::sha256Hex(accept)}}.dump()},
        {"digest not text", json{{"sha256", 1}}.dump()},
        {"not an object", json::array({qlcore::sha256Hex(accept)}).dump()},
    };
    for (const auto& c : manifests) {
        SCOPED_TRACE(c.name);
        // The digest is right for the script in each case, which leaves the manifest as the sole
        // reason for kMismatch. The upper-case one shows that the text is compared exactly.
        const std::string digest = withScript(accept, c.manifest);
        EXPECT_QLERROR(WorkbenchSessionValidator(folder, digest), kMismatch);
    }
    // Read and parse errors are the file system's and the parser's own.
    std::string digest = withScript(accept, "{");
    EXPECT_THROW(WorkbenchSessionValidator(folder, digest), json::parse_error);
    // The manifest goes first and the script second, so the last check runs with both files gone.
    fs::remove(folder + "/manifest.json");
    EXPECT_THROW(WorkbenchSessionValidator(folder, digest), std::system_error);
    fs::remove(folder + "/QLWorkbenchSessionSchema.v1.js");
    EXPECT_THROW(WorkbenchSessionValidator(folder, digest), std::system_error);
}

TEST_F(SessionValidatorTest, AnswersOfTheScript) {
    auto answering = [](const std::string& answer) {
        return "var QLWorkbenchSessionSchema={validateJSON:function(text){" + answer + "}};";
    };
    // script is a whole source, since some cases break the code around the function. In "throws
    // while evaluated" the schema object already exists when the error comes, so finding it is not
    // enough; in the getter case the call has returned and reading the answer throws.
    struct Case {
        const char* name;
        std::string script;
        bool accepted;
    } cases[] = {
        {"valid, version 1", answering("return {valid:true,schemaVersion:1};"), true},
        {"valid, version 2", answering("return {valid:true,schemaVersion:2};"), false},
        {"not valid, version 1", answering("return {valid:false,schemaVersion:1};"), false},
        {"valid as a number", answering("return {valid:1,schemaVersion:1};"), false},
        {"version as text", answering("return {valid:true,schemaVersion:'1'};"), false},
        {"no version", answering("return {valid:true};"), false},
        {"an array", answering("return [true,1];"), false},
        {"text", answering("return 'valid';"), false},
        {"nothing", answering("return;"), false},
        {"throws when called", answering("throw new Error('no');"), false},
        {"getter that throws", answering("return {valid:true,get schemaVersion(){throw 1}};"), false},
        {"throws while evaluated", "var QLWorkbenchSessionSchema={validateJSON:function(){return {valid:true,schemaVersion:1}}};"
                                   "throw new Error('broken');",
         false},
        {"no schema object", "var Other={validateJSON:function(){return {valid:true,schemaVersion:1}}};", false},
        {"no function", "var QLWorkbenchSessionSchema={validate:function(){return {valid:true,schemaVersion:1}}};", false},
        {"syntax error", "var QLWorkbenchSessionSchema={", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the expectations, so even a script that does not parse must construct; it
        // is refused when a model is validated. Asking twice shows that the first verdict does not
        // change the second.
        auto v = validatorFor(c.script);
        for (int i = 0; i < 2; ++i) {
            if (c.accepted) {
                EXPECT_NO_THROW(v.validate("{}"));
            } else {
                EXPECT_QLERROR(v.validate("{}"), kUnsupported);
            }
        }
    }
}

TEST_F(SessionValidatorTest, ModelSizeAndEncodingComeFirst) {
    // Accepts exactly the text it is handed when it is 262,144 characters long.
    auto v = validatorFor(
        "var QLWorkbenchSessionSchema={validateJSON:function(t){return {valid:t.length===262144&&t[0]==='{',schemaVersion:1}}};");
    // 1 + 262142 + 1 = 262144 bytes, all ASCII and so as many characters, which is the length the
    // script compares with.
    const std::string exact = "{" + std::string(262142, ' ') + "}";
    EXPECT_NO_THROW(v.validate(exact));
    // This script accepts whatever reaches it, so the refusals below are the validator's own.
    auto all = validatorFor("var QLWorkbenchSessionSchema={validateJSON:function(){return {valid:true,schemaVersion:1}}};");
    EXPECT_QLERROR(all.validate(exact + " "), kUnsupported);
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it; 0xA9 on the next line can.
    EXPECT_QLERROR(all.validate("{\"a\":\"\xc3\x28\"}"), kUnsupported);
    EXPECT_NO_THROW(all.validate("{\"a\":\"\xc3\xa9\"}"));
}

TEST_F(SessionValidatorTest, NoStateIsSharedBetweenValidations) {
    // The first call marks the global object, and a call that finds the mark answers invalid. If
    // globals outlived a call, the second pass of the loop would throw.
    auto v = validatorFor(
        "var QLWorkbenchSessionSchema={validateJSON:function(){var seen=typeof globalThis.marker!=='undefined';"
        "globalThis.marker=1;return {valid:!seen,schemaVersion:1}}};");
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(v.validate("{}"));
}

// The shipped schema: exactly the page's model, each key of its kind.
TEST_F(SessionValidatorTest, ShippedSchemaIsStrict) {
    WorkbenchSessionValidator shipped(shippedFolder());
    struct Case {
        const char* name;
        // Changes one aspect of a good model. A null photo is accepted where a missing key is not,
        // and 9007199254740992 is one above JavaScript's largest safe integer.
        std::function<void(json&)> edit;
        bool accepted;
    } cases[] = {
        {"as written", [](json&) {}, true},
        {"no sources bound, no fit yet",
         [](json& m) {
             m["sources"] = {{"photo", nullptr}, {"screenshot", nullptr}};
             m["fit"] = {{"corners", nullptr}, {"frac", nullptr}, {"type", nullptr}};
         },
         true},
        {"view empty", [](json& m) { m["view"] = json::object(); }, true},
        {"a key added", [](json& m) { m["extra"] = 1; }, false},
        {"view missing", [](json& m) { m.erase("view"); }, false},
        {"view an array", [](json& m) { m["view"] = json::array(); }, false},
        {"view null", [](json& m) { m["view"] = nullptr; }, false},
        {"schema version 2", [](json& m) { m["schemaVersion"] = 2; }, false},
        {"revision negative", [](json& m) { m["compositionRevision"] = -1; }, false},
        {"revision fractional", [](json& m) { m["compositionRevision"] = 1.5; }, false},
        {"revision 2^53", [](json& m) { m["compositionRevision"] = 9007199254740992; }, false},
        {"source revision lower case", [](json& m) { m["sourceRevision"] = "0123456789abcdef0123456789abcdef"; }, false},
        {"source revision a number", [](json& m) { m["sourceRevision"] = 1; }, false},
        {"sources without screenshot", [](json& m) { m["sources"].erase("screenshot"); }, false},
        {"source with a path", [](json& m) { m["sources"]["photo"]["path"] = "/x.jpg"; }, false},
        {"source without kind", [](json& m) { m["sources"]["photo"].erase("kind"); }, false},
        {"source of another kind", [](json& m) { m["sources"]["photo"]["kind"] = "audio"; }, false},
        {"source size of three", [](json& m) { m["sources"]["photo"]["size"] = {1, 2, 3}; }, false},
        {"source size fractional", [](json& m) { m["sources"]["photo"]["size"] = {1.5, 2}; }, false},
        {"source ref empty", [](json& m) { m["sources"]["photo"]["ref"] = ""; }, false},
        {"fit without type", [](json& m) { m["fit"].erase("type"); }, false},
        {"three corners", [](json& m) { m["fit"]["corners"].erase(0); }, false},
        {"corner not a point", [](json& m) { m["fit"]["corners"][0] = {1, "2"}; }, false},
        {"frac above 1", [](json& m) { m["fit"]["frac"] = 1.5; }, false},
        {"fit frame negative", [](json& m) { m["video"]["fitFrame"] = -1; }, false},
        {"video with another key", [](json& m) { m["video"]["fps"] = 30; }, false},
        {"not an object", [](json& m) { m = json::array({m}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model keeps the edits from piling up, while the shared validator shows that a
        // refusal does not spoil the cases after it.
        json model = goodModel();
        c.edit(model);
        if (c.accepted) {
            EXPECT_NO_THROW(shipped.validate(model.dump()));
        } else {
            EXPECT_QLERROR(shipped.validate(model.dump()), kUnsupported);
        }
    }
    // Broken JSON in a model gives kUnsupported, unlike a broken manifest, whose parse_error
    // reaches the caller.
    EXPECT_QLERROR(shipped.validate("{not json"), kUnsupported);
}

TEST_F(SessionValidatorTest, ValidatesOnSeveralThreadsAtOnce) {
    WorkbenchSessionValidator shipped(shippedFolder());
    std::atomic<int> accepted = 0, refused = 0;
    std::vector<std::thread> threads;
    // t is copied because the loop goes on changing it; the other locals are shared by reference
    // and outlive the threads thanks to the joins. An exception other than QLError would leave the
    // thread and end the program through std::terminate.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                json model = goodModel();
                // An even t spoils i = 1 and 3, an odd t spoils i = 0, 2 and 4: 3 * 2 + 3 * 3 = 15
                // of the 30 calls refused, 15 accepted.
                if ((t + i) % 2) model["extra"] = true;
                try {
                    shipped.validate(model.dump());
                    ++accepted;
                } catch (const qlcore::QLError&) {
                    ++refused;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted, 15);
    EXPECT_EQ(refused, 15);
}

class BackendValidationTest : public WorkbenchTest {};

TEST_F(BackendValidationTest, ValidatesWithTheBackendsValidator) {
    auto backend = makeBackend();
    // Has to come before setRecoveryValidator, while the backend still has no validator.
    // Afterwards the validator's own message comes through.
    EXPECT_QLERROR(backend->validateUpdateModel(goodModel().dump()), "Recovery validation is unavailable.");
    qlcore::BackendProbe::setRecoveryValidator(*backend, std::make_shared<WorkbenchSessionValidator>(shippedFolder()));
    EXPECT_NO_THROW(backend->validateUpdateModel(goodModel().dump()));
    EXPECT_QLERROR(backend->validateUpdateModel("{}"), kUnsupported);
}

}  // namespace qltest
