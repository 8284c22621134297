// The saved-work bridge in WebKit: its scripts against stand-in pages that answer each call as a
// test needs, then against the real page, whose models the backend's validator must accept.
#include <optional>
#include <variant>

#include <gtest/gtest.h>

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
template <typename T>
std::optional<T> await(const std::function<void(std::function<void(T)>)>& call) {
    std::optional<T> answer;
    int calls = 0;
    call([&](T value) {
        ++calls;
        answer = std::move(value);
    });
    EXPECT_TRUE(qltest::spinUntil([&] { return calls > 0; }));
    // Nothing more arrives for the same call.
    qltest::spinUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
    return answer;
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
            // Replaced while its readiness was awaited.
            {"QLWorkbenchSession.ready = new Promise((ok) => setTimeout(() => { window.QLWorkbenchSession = "
             "{...window.QLWorkbenchSession}; ok(); }, 10))",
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

TEST_F(WorkbenchBridgeTest, AGoneViewAnswersAtOnce) {
    qltest::runShell([](AppDelegate&) {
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
