/*
 * Drives the photo-detection routes of a Backend through its request handler, once with the real
 * detector on a synthetic scene and otherwise with a scripted search put in its place. The
 * scripted search records its clicks, so a test can tell a cached answer from a new search by
 * counting them. Its state is shared between threads under one mutex and one condition variable.
 * The cancellation tests post a request from a second thread, wait until the search has been
 * entered, and only then post the request that competes with it or cancels it.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLDetect/Scenes.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"
#include "Support/EnvScope.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::Reply;

namespace qltest {

namespace {

// A starting-fit search that records its clicks and, when asked to, stays open until cancelled.
struct HeldSearch {
    std::mutex lock;
    std::condition_variable changed;
    // Like the library, a search is cancelled by a cancel issued after it read the epoch.
    bool hold = false, entered = false, left = false, lateEpoch = false;
    // A search ends when epoch differs from the value it took; cancels is kept apart so that a
    // late search can wait for a first cancel before taking that value.
    int epoch = 0, cancels = 0;
    std::vector<qlcore::DetectionClick> clicks;
    std::function<void()> during;

    // The closures capture this, so the HeldSearch must outlive the backend's use of them.
    qlcore::DetectionCalls calls() {
        qlcore::DetectionCalls c;
        c.startingFits = [this](const qlcore::RGBAImage&, qlcore::DetectionClick click, bool) -> json {
            std::unique_lock guard(lock);
            clicks.push_back(click);
            entered = true;
            changed.notify_all();
            // A search still preparing its photo reads the epoch only after a first cancel went by.
            if (lateEpoch) changed.wait(guard, [&] { return cancels > 0; });
            // Taken after the lateEpoch wait, so that first cancel is already counted in it: mine
            // is then 1, not 0, and only a further cancel can end a held search.
            const int mine = epoch;
            // Runs with the lock held, so it must not call anything that takes the same lock, such
            // as cancel or waitEntered.
            if (during) during();
            // Without hold the condition is true at once. With hold the wait gives up the lock,
            // which is what lets cancel get in and move the epoch.
            changed.wait(guard, [&] { return !hold || epoch != mine; });
            // Set before the throw, so a cancelled search counts as ended just as a completed one
            // does.
            left = true;
            if (epoch != mine) throw qlcore::QLError::message("automatic fitting cancelled");
            return {{"found", true}, {"candidates", json::array()}, {"search", int(clicks.size())}};
        };
        c.cancel = [this] {
            std::lock_guard guard(lock);
            ++epoch;
            ++cancels;
            changed.notify_all();
        };
        return c;
    }
    // Tests the flag and not just the wake-up, so it also returns when the search was entered
    // first. The flag is not reset, so this marks the first search only.
    void waitEntered() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return entered; });
    }
};

}  // namespace

class DetectRoutesTest : public WorkbenchTest {
protected:
    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = makeBackend();
        scenes::Scene s = scenes::phone(24, 0.5);
        photo = root + "/files/phone.png";
        fs::create_directories(root + "/files");
        ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(s.bgr.cols, s.bgr.rows, scenes::rgba(s.bgr), qlcore::sRGB()),
                                      photo, 1));
    }
    // Returns only once the reply is there, so a request whose search is held has to be posted
    // from another thread.
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    std::shared_ptr<qlcore::Backend> backend;
    std::string photo;
};

TEST_F(DetectRoutesTest, RealDetectionOnASyntheticScene) {
    EXPECT_EQ(post("/api/detect", json::object()).json, json({{"error", "choose a photo first"}}));
    EXPECT_EQ(post("/api/detect_candidates", json::object()).json, json({{"error", "choose a photo first"}}));
    backend->adopt("photo", photo, false);

    Reply once = post("/api/detect", json::object());
    ASSERT_EQ(once.status, 200) << once.json.dump();
    EXPECT_EQ(once.json.at("found"), true);
    EXPECT_EQ(once.json.at("corners").size(), 4u);
    EXPECT_EQ(once.json.at("engine"), "tessel-detect (qldetect-opencv)");
    EXPECT_TRUE(once.json.contains("type_guess"));
    EXPECT_EQ(backend->sourceMutationCount(), 0);

    EnvScope model("QL_DETECTION_MODEL", "");
    Reply first = post("/api/detect_candidates", {{"request_id", 1}});
    ASSERT_EQ(first.status, 200) << first.json.dump();
    EXPECT_EQ(first.json.at("found"), true);
    EXPECT_FALSE(first.json.contains("cache_hit"));
    // The identity can be sent back as photo_id, which ties a later request to the same photo.
    std::string identity = first.json.at("photo_id");
    EXPECT_EQ(identity.size(), 64u);
    Reply second = post("/api/detect_candidates", {{"request_id", "b"}, {"photo_id", identity}});
    EXPECT_EQ(second.json.at("cache_hit"), true);
    EXPECT_EQ(second.json.at("request_id"), "b");
    // Apart from the cache mark and the echoed request id, a cached answer must equal the first
    // one field for field.
    json withoutKeys = second.json;
    for (const char* key : {"cache_hit", "request_id"}) withoutKeys.erase(key);
    json firstWithout = first.json;
    firstWithout.erase("request_id");
    EXPECT_EQ(withoutKeys, firstWithout);
}

TEST_F(DetectRoutesTest, ClicksCacheKeysAndEviction) {
    HeldSearch search;
    BackendProbe::setDetection(*backend, search.calls());
    backend->adopt("photo", photo, false);
    const char* refused = "click must be [x, y] in photo pixels";
    // Wrong lengths, text that is no number and nested lists are refused, and so is "nan", which
    // many number parsers would accept.
    for (json click : {json({1}), json({"a", 2}), json({1, 2, 3}), json({"nan", 2}), json({json::array(), 1})}) {
        Reply r = post("/api/detect_candidates", {{"click", click}});
        EXPECT_EQ(r.status, 400) << click;
        EXPECT_EQ(r.json, json({{"error", refused}})) << click;
    }
    EXPECT_TRUE(search.clicks.empty());

    // Null and text are no click, so they share the automatic entry.
    EXPECT_FALSE(post("/api/detect_candidates", {{"click", nullptr}}).json.contains("cache_hit"));
    EXPECT_EQ(post("/api/detect_candidates", {{"click", "here"}}).json.at("cache_hit"), true);
    // Numeric text is converted before the cache key is made, so ["10", "20.5"] searches and [10,
    // 20.5] then hits the same entry.
    EXPECT_EQ(post("/api/detect_candidates", {{"click", {"10", "20.5"}}}).json.count("cache_hit"), 0u);
    EXPECT_EQ(post("/api/detect_candidates", {{"click", {10, 20.5}}}).json.at("cache_hit"), true);
    ASSERT_EQ(search.clicks.size(), 2u);
    EXPECT_EQ(search.clicks[1], (qlcore::DetectionClick{{10.0, 20.5}}));

    // Three more keys fill the cache to four; a fifth evicts the first (the automatic one).
    for (int x : {1, 2, 3}) post("/api/detect_candidates", {{"click", {x, 1}}});
    EXPECT_EQ(post("/api/detect_candidates", {{"click", {3, 1}}}).json.at("cache_hit"), true);
    // This automatic search is stored again, which pushes out [10, 20.5], by now the oldest entry;
    // hence the second miss on the next line.
    EXPECT_EQ(post("/api/detect_candidates", json::object()).json.count("cache_hit"), 0u);   // evicted
    EXPECT_EQ(post("/api/detect_candidates", {{"click", {10, 20.5}}}).json.count("cache_hit"), 0u);   // evicted next
    // Two searches up to the first count, three for the new clicks and two for the evicted entries
    // make 7.
    EXPECT_EQ(search.clicks.size(), 7u);
}

TEST_F(DetectRoutesTest, OneSearchAtATimeAndCancellation) {
    HeldSearch search;
    search.hold = true;
    BackendProbe::setDetection(*backend, search.calls());
    backend->adopt("photo", photo, false);
    BackendProbe::setExportState(*backend, "rendering");   // an export does not stop a search

    auto running = std::async(std::launch::async, [&] { return post("/api/detect_candidates", json::object()); });
    // Without this wait the request below could start the search itself and be held with nobody
    // left to cancel it.
    search.waitEntered();
    Reply parallel = post("/api/detect_candidates", json::object());
    EXPECT_EQ(parallel.status, 409);
    EXPECT_EQ(parallel.json, json({{"error", "A fit is already being prepared. Try again shortly."}}));
    // Plain detection, unlike the candidate search, is refused while an export is rendering.
    EXPECT_EQ(post("/api/detect", json::object()).json, json({{"error", "Wait for this export to finish."}}));

    Reply cancelled = post("/api/detect_cancel", json::object());
    EXPECT_EQ(cancelled.json, json({{"cancelled", true}}));
    // The cancel answered only after the held search had ended; its reply follows shortly.
    {
        std::lock_guard guard(search.lock);
        EXPECT_TRUE(search.left);
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Reply ended = running.get();
    // The message thrown by the search becomes the error of a 400 reply.
    EXPECT_EQ(ended.status, 400);
    EXPECT_EQ(ended.json, json({{"error", "automatic fitting cancelled"}}));

    // Nothing was cached for it, and the lock is free again; a cancel with nothing running answers at once.
    search.hold = false;
    EXPECT_EQ(post("/api/detect_candidates", json::object()).json.count("cache_hit"), 0u);
    EXPECT_EQ(post("/api/detect_cancel", json::object()).json, json({{"cancelled", true}}));
}

TEST_F(DetectRoutesTest, AnswersThatNoLongerFitThePhoto) {
    HeldSearch search;
    BackendProbe::setDetection(*backend, search.calls());
    backend->adopt("photo", photo, false);

    // An identity that does not match the adopted photo is refused before a search starts, as the
    // empty click list shows.
    Reply stale = post("/api/detect_candidates", {{"photo_id", "0000"}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.json, json({{"error", "the photo changed before finding a fit"}}));
    EXPECT_TRUE(search.clicks.empty());

    // The photo is rewritten on disk during the search: refused, yet cached under the old pixels.
    search.during = [&] {
        qlcore::saveImage(qlcore::RGBAImage(8, 8, 3), photo, 1);
        // The times are set explicitly, so the change shows even if the rewrite falls within the
        // same clock tick as the first save.
        timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
        ::utimensat(AT_FDCWD, photo.c_str(), later, 0);
    };
    Reply moved = post("/api/detect_candidates", json::object());
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(moved.json, json({{"error", "the photo changed while finding a fit"}}));
    EXPECT_EQ(search.clicks.size(), 1u);
    search.during = nullptr;
    EXPECT_EQ(post("/api/detect_candidates", json::object()).status, 200);   // the new pixels search again
    // A second search shows that the entry stored under the old pixels does not answer for the new
    // ones.
    EXPECT_EQ(search.clicks.size(), 2u);
}

// The first cancel moves the epoch from 0 to 1 and only then does the search read it, so that
// cancel alone cannot end it. The route has to cancel again until the search is over; a single
// call would leave both requests waiting.
TEST_F(DetectRoutesTest, CancelReachesASearchThatReadsItsEpochLate) {
    HeldSearch search;
    search.hold = true;
    search.lateEpoch = true;
    BackendProbe::setDetection(*backend, search.calls());
    backend->adopt("photo", photo, false);

    auto running = std::async(std::launch::async, [&] { return post("/api/detect_candidates", json::object()); });
    search.waitEntered();
    EXPECT_EQ(post("/api/detect_cancel", json::object()).json, json({{"cancelled", true}}));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get().json, json({{"error", "automatic fitting cancelled"}}));
}

}  // namespace qltest
