// The saved-work bridge in WebKit: its scripts against stand-in pages that answer each call as a
// test needs, then against the real page, whose models the backend's validator must accept.
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/SessionValidator.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "Quillory/Update/UpdateWorkbenchBridge.hpp"
#include "ShellHarness.hpp"

using nlohmann::json;
using quillory::AppDelegate;
using quillory::UpdateLeaseResult;
using quillory::UpdateWorkbenchLease;

namespace {

class WorkbenchBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { qltest::prepareShellEnvironment(); }
};

qlcore::UpdateCaptureInventory inventory(json bindings = {{"photo", nullptr}, {"screenshot", nullptr}}) {
    return {"0F4C1E0A-8B5D-4E39-9C11-2B7A6D3E5F01", "0F4C1E0A8B5D4E399C112B7A6D3E5F01", std::move(bindings), {}};
}

// Runs one bridge call to its completion on the main loop; the completion must come exactly once.
// The answer lives on the heap, so a completion later than the wait harms nothing.
template <typename T>
std::optional<T> await(const std::function<void(std::function<void(T)>)>& call) {
    struct Answer {
        std::optional<T> value;
        int calls = 0;
    };
    auto answer = std::make_shared<Answer>();
    call([answer](T value) {
        ++answer->calls;
        answer->value = std::move(value);
    });
    EXPECT_TRUE(qltest::spinUntil([&] { return answer->calls > 0; }, std::chrono::seconds(20)));
    // Nothing more arrives for the same call.
    qltest::spinUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(answer->calls, 1);
    if (!answer->value) throw std::runtime_error("the bridge did not answer");
    return answer->value;
}

UpdateLeaseResult acquire(quillory::UpdateWorkbenchBridge& bridge, const qlcore::UpdateCaptureInventory& given) {
    return *await<UpdateLeaseResult>([&](auto done) { bridge.acquire(given, done); });
}

UpdateLeaseResult restore(quillory::UpdateWorkbenchBridge& bridge, const std::string& model,
                          const qlcore::UpdateCaptureInventory& given) {
    return *await<UpdateLeaseResult>([&](auto done) { bridge.restore(model, given, done); });
}

bool isCurrent(quillory::UpdateWorkbenchBridge& bridge, const UpdateWorkbenchLease& lease) {
    return *await<bool>([&](auto done) { bridge.isCurrent(lease, done); });
}

bool release(quillory::UpdateWorkbenchBridge& bridge, const UpdateWorkbenchLease& lease) {
    return *await<bool>([&](auto done) { bridge.release(lease, done); });
}

bool probe(WebKitWebView* web) {
    return *await<bool>([&](auto done) { quillory::probeUpdateWorkbench(web, done); });
}

std::string errorOf(const UpdateLeaseResult& result) {
    const auto* error = std::get_if<qlcore::QLError>(&result);
    return error ? error->errorDescription() : "(a lease)";
}

// A stand-in global whose every member answers what window.fake says, recording the calls.
const char* kFakeSession = R"JS(
  window.fake = { calls: [], answer: null, locked: false, current: true, releaseThrows: false };
  window.QLWorkbenchSession = {
    ready: Promise.resolve(),
    acquire(options) { fake.calls.push(['acquire', options]); return fake.answer; },
    restore(model, options) { fake.calls.push(['restore', model, options]); return fake.answer; },
    isCurrent(id, revision) { fake.calls.push(['isCurrent', id, revision]); return fake.current; },
    release(id) { fake.calls.push(['release', id]); if (fake.releaseThrows) throw Error('no lease'); },
    get locked() { return fake.locked; },
  };
  return true;)JS";

void installFake(WebKitWebView* web) { ASSERT_EQ(qltest::js(web, kFakeSession), true); }

// The program's own page, from the bundle.
class RealPageBridgeTest : public WorkbenchBridgeTest {
protected:
    void SetUp() override {
        WorkbenchBridgeTest::SetUp();
        ::unsetenv("QL_WEB_ROOT");
    }
};

// Runs a page command as the menu bar does; whether the page carried it out.
bool command(WebKitWebView* web, const std::string& id) {
    return qltest::js(web, "return await window.QLCommands.execute('" + id + "', 'menu');") == true;
}

// The banner the page shows while it is held, or "" when it shows none.
std::string heldBanner(WebKitWebView* web) {
    json text = qltest::js(web, "const b = document.getElementById('held'); return b.hidden ? '' : b.textContent;");
    return text.is_string() ? text.get<std::string>() : "(no banner)";
}

// Waits until the page has taken in its sources and no page request is changing the workbench.
bool settled(AppDelegate& d) {
    return qltest::spinUntil([&] {
        return d.backend()->sourceMutationCount() == 0 &&
               qltest::js(d.web(), "return QLCommands.snapshot().items.find.enabled;") == true;
    });
}

// The restore road's comparison: the revision keys and the view's placement left out.
json comparable(const std::string& model) {
    json m = json::parse(model);
    for (const char* key : {"schemaVersion", "compositionRevision", "sourceRevision"}) m.erase(key);
    for (const char* key : {"scale", "scroll", "center", "viewport"}) m["view"].erase(key);
    return m;
}

}  // namespace

TEST_F(WorkbenchBridgeTest, AcquireHandsThePageTheCaptureAndChecksItsAnswer) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        installFake(d.web());
        auto bridge = quillory::makeWebKitUpdateWorkbenchBridge(d.web());

        // The capture reaches the page as given: the source revision as text, unbound roles as null.
        json bindings = {{"photo", {{"ref", "r1"}, {"path", "/p/a.png"}, {"size", {40, 30}}, {"kind", "image"}}},
                         {"screenshot", nullptr}};
        qltest::js(d.web(), R"(fake.answer = {schemaVersion: 1, leaseID: 'lease_0001', revision: 7,
                                model: {zeta: [1, 0.5, null, true], compositionRevision: 7, alpha: {b: 'x', a: -2}}};
                               return true;)");
        UpdateLeaseResult result = acquire(*bridge, inventory(bindings));
        json calls = qltest::js(d.web(), "return fake.calls;");
        EXPECT_EQ(calls, json::array({json::array({"acquire", {{"reason", "update"},
                                                               {"sourceRevision", "0F4C1E0A8B5D4E399C112B7A6D3E5F01"},
                                                               {"sources", bindings}}})}));
        ASSERT_TRUE(std::holds_alternative<UpdateWorkbenchLease>(result)) << errorOf(result);
        EXPECT_EQ(std::get<UpdateWorkbenchLease>(result),
                  (UpdateWorkbenchLease{"lease_0001", 7,
                                        R"({"alpha":{"a":-2,"b":"x"},"compositionRevision":7,"zeta":[1,0.5,null,true]})"}));

        // Answers of the wrong shape, as the page's own values (numbers as the page holds them).
        const std::string invalid = "The workbench snapshot is invalid.";
        struct Case {
            const char* answer;
            std::string expected;   // the lease's id, or the error's text
        };
        const Case cases[] = {
            {"{schemaVersion: 1, leaseID: 'a'.repeat(8), revision: 0, model: {compositionRevision: 0}}", "aaaaaaaa"},
            {"{schemaVersion: 1, leaseID: 'b'.repeat(160), revision: 0, model: {compositionRevision: 0}}",
             std::string(160, 'b')},
            {"{schemaVersion: 1, leaseID: 'a'.repeat(7), revision: 0, model: {compositionRevision: 0}}", invalid},
            {"{schemaVersion: 1, leaseID: 'a'.repeat(161), revision: 0, model: {compositionRevision: 0}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease.0001', revision: 0, model: {compositionRevision: 0}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_max', revision: 2 ** 53 - 1, model: {compositionRevision: 2 ** 53 - 1}}",
             "lease_max"},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 2 ** 53, model: {compositionRevision: 2 ** 53}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: -1, model: {compositionRevision: -1}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 1.5, model: {compositionRevision: 1.5}}", invalid},
            {"{schemaVersion: 2, leaseID: 'lease_0001', revision: 0, model: {compositionRevision: 0}}", invalid},
            {"{schemaVersion: '1', leaseID: 'lease_0001', revision: 0, model: {compositionRevision: 0}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 0, model: {compositionRevision: 0}, extra: 1}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 0}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 3, model: {compositionRevision: 4}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 3, model: {}}", invalid},
            {"{schemaVersion: 1, leaseID: 'lease_0001', revision: 0, model: [0]}", invalid},
            {"'lease'", invalid},
            {"undefined", invalid},
            // The model's sorted text at exactly the limit, then one byte over it.
            {"{schemaVersion: 1, leaseID: 'lease_size', revision: 0, model: {compositionRevision: 0, pad: "
             "'x'.repeat(262144 - 34)}}",
             "lease_size"},
            {"{schemaVersion: 1, leaseID: 'lease_size', revision: 0, model: {compositionRevision: 0, pad: "
             "'x'.repeat(262144 - 33)}}",
             "The workbench snapshot is too large."},
            // A promise is awaited; a rejected one is the page's error.
            {"Promise.resolve({schemaVersion: 1, leaseID: 'lease_late', revision: 1, model: {compositionRevision: 1}})",
             "lease_late"},
        };
        for (const Case& c : cases) {
            ASSERT_EQ(qltest::js(d.web(), std::string("fake.answer = ") + c.answer + "; return true;"), true) << c.answer;
            UpdateLeaseResult answer = acquire(*bridge, inventory());
            if (const auto* lease = std::get_if<UpdateWorkbenchLease>(&answer)) {
                EXPECT_EQ(lease->id, c.expected) << c.answer;
                EXPECT_EQ(json::parse(lease->model)["compositionRevision"], lease->revision) << c.answer;
            } else {
                EXPECT_EQ(errorOf(answer), c.expected) << c.answer;
            }
        }
        qltest::js(d.web(), "fake.answer = Promise.reject(new Error('The page refused.')); return true;");
        EXPECT_NE(errorOf(acquire(*bridge, inventory())).find("The page refused."), std::string::npos);
    });
}

TEST_F(WorkbenchBridgeTest, RestoreIsCurrentAndReleaseAnswerAsThePageDoes) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        installFake(d.web());
        auto bridge = quillory::makeWebKitUpdateWorkbenchBridge(d.web());

        // The saved model reaches the page as the value it holds; the page's lease comes back.
        const std::string saved = R"({"compositionRevision":3,"list":[1,2.5,null,false,"x\u0000y"],"view":{"a":{}}})";
        qltest::js(d.web(), "fake.answer = {schemaVersion: 1, leaseID: 'restored1', revision: 9, "
                            "model: {compositionRevision: 9}}; return true;");
        UpdateLeaseResult restored = restore(*bridge, saved, inventory());
        ASSERT_TRUE(std::holds_alternative<UpdateWorkbenchLease>(restored)) << errorOf(restored);
        EXPECT_EQ(std::get<UpdateWorkbenchLease>(restored).revision, 9);
        json call = qltest::js(d.web(), "return fake.calls.at(-1);");
        EXPECT_EQ(call[0], "restore");
        EXPECT_EQ(call[1], json::parse(saved));
        EXPECT_EQ(call[2]["sources"], (json{{"photo", nullptr}, {"screenshot", nullptr}}));

        // A saved model that is not JSON fails at once, before any script runs.
        json before = qltest::js(d.web(), "return fake.calls.length;");
        std::optional<UpdateLeaseResult> unread;
        bridge->restore("{\"compositionRevision\":", inventory(), [&](UpdateLeaseResult r) { unread = std::move(r); });
        ASSERT_TRUE(unread.has_value());
        EXPECT_TRUE(std::holds_alternative<qlcore::QLError>(*unread));
        EXPECT_EQ(qltest::js(d.web(), "return fake.calls.length;"), before);

        // isCurrent: only the boolean true counts; the id and revision reach the page as given.
        const UpdateWorkbenchLease lease{"restored1", 9007199254740991, "{}"};
        struct Flag {
            const char* setup;
            bool current;
        };
        for (const Flag& f : {Flag{"fake.current = true", true}, Flag{"fake.current = 1", false},
                              Flag{"fake.current = Promise.resolve(true)", false},
                              Flag{"QLWorkbenchSession.isCurrent = () => { throw Error('x'); }", false}}) {
            qltest::js(d.web(), std::string(f.setup) + "; return true;");
            EXPECT_EQ(isCurrent(*bridge, lease), f.current) << f.setup;
        }
        installFake(d.web());
        EXPECT_TRUE(isCurrent(*bridge, lease));
        EXPECT_EQ(qltest::js(d.web(), "return fake.calls.at(-1);"),
                  json::array({"isCurrent", "restored1", 9007199254740991}));

        // release: a throw counts as released only while the page says it is exactly unlocked.
        struct Release {
            const char* setup;
            bool released;
        };
        for (const Release& r : {Release{"fake.releaseThrows = false; fake.locked = true", true},
                                 Release{"fake.releaseThrows = true; fake.locked = false", true},
                                 Release{"fake.releaseThrows = true; fake.locked = true", false},
                                 Release{"fake.releaseThrows = true; fake.locked = undefined", false},
                                 Release{"fake.releaseThrows = true; fake.locked = 0", false}}) {
            qltest::js(d.web(), std::string(r.setup) + "; return true;");
            EXPECT_EQ(release(*bridge, lease), r.released) << r.setup;
        }
        EXPECT_EQ(qltest::js(d.web(), "return fake.calls.at(-1);"), json::array({"release", "restored1"}));

        // Without the global: the lease calls fail with the page's error, the flags are false.
        qltest::js(d.web(), "delete window.QLWorkbenchSession; return true;");
        EXPECT_NE(errorOf(acquire(*bridge, inventory())).find("Saved-work API unavailable"), std::string::npos);
        EXPECT_NE(errorOf(restore(*bridge, saved, inventory())).find("Saved-work API unavailable"), std::string::npos);
        EXPECT_FALSE(isCurrent(*bridge, lease));
        EXPECT_FALSE(release(*bridge, lease));

        // A page whose calls throw hands its error on.
        installFake(d.web());
        qltest::js(d.web(), "QLWorkbenchSession.acquire = () => { throw Error('Locked elsewhere.'); }; return true;");
        EXPECT_NE(errorOf(acquire(*bridge, inventory())).find("Locked elsewhere."), std::string::npos);
    });
}

TEST_F(WorkbenchBridgeTest, ProbeWantsTheWholeInterfaceAndTheSameGlobalOnceReady) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        struct Case {
            const char* setup;
            bool ready;
        };
        const Case cases[] = {
            {"delete window.QLWorkbenchSession", false},
            {"", true},
            {"QLWorkbenchSession.ready = true", false},
            {"QLWorkbenchSession.ready = {then: 1}", false},
            {"QLWorkbenchSession.ready = {then: (ok) => ok()}", true},
            {"delete QLWorkbenchSession.release", false},
            {"QLWorkbenchSession.isCurrent = true", false},
            // Replaced while its readiness was awaited: the replacement happens when the probe
            // awaits, never before it starts, however slow the machine.
            {"QLWorkbenchSession.ready = {then: (ok) => { window.QLWorkbenchSession = "
             "{...window.QLWorkbenchSession}; ok(); }}",
             false},
            {"QLWorkbenchSession.ready = new Promise((ok) => setTimeout(ok, 10))", true},
        };
        for (const Case& c : cases) {
            installFake(d.web());
            qltest::js(d.web(), std::string(c.setup) + "; return true;");
            EXPECT_EQ(probe(d.web()), c.ready) << c.setup;
        }
        bool answer = true;
        quillory::probeUpdateWorkbench(nullptr, [&](bool ready) { answer = ready; });
        EXPECT_FALSE(answer);
    });
}

TEST_F(RealPageBridgeTest, ThePageLeasesAModelTheValidatorAcceptsAndRestoresItIntoAFreshPage) {
    const std::string photo = qltest::scratchFolder("bridge-photo") + "/desk.png";
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(320, 240, 90), photo, 0.9));
    const qlcore::WorkbenchSessionValidator validator(qlcore::bundle::resource("workbench-session"));
    qltest::runShell([&](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        EXPECT_TRUE(probe(d.web()));
        auto bridge = quillory::makeWebKitUpdateWorkbenchBridge(d.web());

        // A photo with a fit, an undo step, a changed look and a moved view.
        d.deliverDrop({photo}, 200, 200);
        ASSERT_TRUE(qltest::spinUntil([&] { return qltest::js(d.web(), "return QLCommands.snapshot().items.manual.enabled;") == true; }));
        ASSERT_TRUE(settled(d));
        ASSERT_TRUE(command(d.web(), "manual"));
        ASSERT_TRUE(command(d.web(), "moveRight10"));
        ASSERT_TRUE(command(d.web(), "dof"));
        ASSERT_TRUE(command(d.web(), "zoomIn"));
        ASSERT_TRUE(settled(d));

        qlcore::UpdateCaptureInventory captured = d.backend()->beginUpdateCapture();
        UpdateLeaseResult acquired = acquire(*bridge, captured);
        ASSERT_TRUE(std::holds_alternative<UpdateWorkbenchLease>(acquired)) << errorOf(acquired);
        const UpdateWorkbenchLease lease = std::get<UpdateWorkbenchLease>(acquired);
        EXPECT_NO_THROW(validator.validate(lease.model));
        json model = json::parse(lease.model);
        EXPECT_EQ(model["sourceRevision"], captured.sourceRevision);
        EXPECT_EQ(model["sources"]["photo"],
                  (json{{"ref", captured.bindings["photo"]["ref"]}, {"size", {320, 240}}, {"kind", "image"}}));
        EXPECT_EQ(model["sources"]["screenshot"], nullptr);
        EXPECT_TRUE(model["fit"]["corners"].is_array());
        EXPECT_EQ(model["view"]["look"]["dof"], true);
        EXPECT_EQ(model["view"]["history"]["past"].size(), 2u);

        // Held: the banner says why, commands and a second lease are refused, the lease stays current.
        EXPECT_EQ(heldBanner(d.web()), "Saving your work for the update. Changes are paused until it is saved.");
        EXPECT_FALSE(command(d.web(), "sidebar"));
        EXPECT_FALSE(command(d.web(), "moveLeft1"));
        EXPECT_EQ(qltest::js(d.web(), "return document.getElementById('main').inert;"), true);
        EXPECT_NE(errorOf(acquire(*bridge, captured)).find("already held"), std::string::npos);
        EXPECT_TRUE(isCurrent(*bridge, lease));
        EXPECT_FALSE(isCurrent(*bridge, UpdateWorkbenchLease{lease.id, lease.revision + 1, lease.model}));

        EXPECT_TRUE(release(*bridge, lease));
        EXPECT_FALSE(isCurrent(*bridge, lease));
        EXPECT_EQ(heldBanner(d.web()), "");
        EXPECT_TRUE(release(*bridge, lease)) << "given back already: the page says it is not locked";
        d.backend()->releaseUpdateCapture(captured.token);

        // A change after the lease: the next lease has a later revision, the old one is not current.
        ASSERT_TRUE(command(d.web(), "moveLeft1"));
        ASSERT_TRUE(settled(d));
        qlcore::UpdateCaptureInventory again = d.backend()->beginUpdateCapture();
        UpdateLeaseResult second = acquire(*bridge, again);
        ASSERT_TRUE(std::holds_alternative<UpdateWorkbenchLease>(second)) << errorOf(second);
        EXPECT_GT(std::get<UpdateWorkbenchLease>(second).revision, lease.revision);
        EXPECT_FALSE(isCurrent(*bridge, lease));
        EXPECT_TRUE(release(*bridge, std::get<UpdateWorkbenchLease>(second)));
        d.backend()->releaseUpdateCapture(again.token);

        // A fresh page: it takes the photo again from the backend (under a new ref, which the saved
        // model is given as the backend's restore would), then the saved model goes back into it.
        ASSERT_TRUE(qltest::loadAfter(d.web(), [&] { webkit_web_view_reload(d.web()); }));
        ASSERT_TRUE(settled(d));
        qlcore::UpdateCaptureInventory restoring = d.backend()->beginUpdateCapture();
        json saved = json::parse(lease.model);
        saved["sources"]["photo"]["ref"] = restoring.bindings["photo"]["ref"];
        UpdateLeaseResult restored = restore(*bridge, saved.dump(), restoring);
        ASSERT_TRUE(std::holds_alternative<UpdateWorkbenchLease>(restored)) << errorOf(restored);
        const UpdateWorkbenchLease back = std::get<UpdateWorkbenchLease>(restored);
        EXPECT_NO_THROW(validator.validate(back.model));
        EXPECT_EQ(comparable(back.model), comparable(saved.dump()));
        EXPECT_EQ(heldBanner(d.web()),
                  "Restoring your work from before the update. Changes are paused until it is back.");
        EXPECT_TRUE(isCurrent(*bridge, back));
        EXPECT_TRUE(release(*bridge, back));
        EXPECT_TRUE(command(d.web(), "sidebar")) << "let go after the release";
        d.backend()->releaseUpdateCapture(restoring.token);
    });
}

TEST_F(WorkbenchBridgeTest, AGoneViewAnswersAtOnce) {
    qltest::runShell([](AppDelegate& d) {
        ASSERT_TRUE(qltest::waitForLoad(d.web()));
        WebKitWebView* web = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
        auto bridge = quillory::makeWebKitUpdateWorkbenchBridge(web);
        g_object_unref(web);

        std::vector<std::string> answers;
        bridge->acquire(inventory(), [&](UpdateLeaseResult r) { answers.push_back("acquire: " + errorOf(r)); });
        bridge->restore("{}", inventory(), [&](UpdateLeaseResult r) { answers.push_back("restore: " + errorOf(r)); });
        const UpdateWorkbenchLease lease{"restored1", 1, "{}"};
        bridge->isCurrent(lease, [&](bool f) { answers.push_back(std::string("isCurrent: ") + (f ? "true" : "false")); });
        bridge->release(lease, [&](bool f) { answers.push_back(std::string("release: ") + (f ? "true" : "false")); });
        EXPECT_EQ(answers, (std::vector<std::string>{"acquire: The workbench is unavailable.",
                                                     "restore: The workbench is unavailable.", "isCurrent: false",
                                                     "release: false"}));
    });
}
