/*
 * Exercises the life of an update transaction: begin gives an identifier and prepares, arm stores
 * a continuation, claim hands out a permit, and invoking the permit runs the continuation. Cancel
 * ends a transaction that is not yet claimed. The calls after begin name their transaction by
 * identifier, and the tests check that a wrong, old or repeated call is refused. Refusals come as
 * a thrown busy error from begin and arm, as false from cancel and as null from claim.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/InstallGeneration.hpp"
#include "QLCore/Support/Uuid.hpp"

using qlcore::QLError;
using qlcore::UpdateInstallGeneration;
using Phase = UpdateInstallGeneration::Phase;

namespace {

const char* kPending = "An update transaction is already pending.";
const char* kNotPreparing = "That update transaction is no longer preparing.";

void expectBusy(const std::function<void()>& f, const char* text) {
    try {
        f();
        ADD_FAILURE() << "did not throw " << text;
    } catch (const QLError& e) {
        EXPECT_EQ(e.kind(), QLError::Kind::busy);
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(InstallGeneration, NewObjectIsIdleAndRefusesEverythingButBegin) {
    UpdateInstallGeneration g;
    const std::string any = qlcore::newUUID();
    expectBusy([&] { g.arm(any, [] {}); }, kNotPreparing);
    EXPECT_FALSE(g.cancel(any));
    EXPECT_EQ(g.claim(any), nullptr);
    // A new object reports cancelled though nothing was begun; the missing id shows that there has
    // been no transaction.
    EXPECT_EQ(g.phase(), Phase::cancelled);
    EXPECT_FALSE(g.id());
    const std::string id = g.begin();
    EXPECT_EQ(g.id(), id);
    EXPECT_EQ(g.phase(), Phase::preparing);
    expectBusy([&] { g.begin(); }, kPending);
    EXPECT_EQ(g.id(), id);
}

TEST(InstallGeneration, ArmClaimInvokeRunsTheContinuationOnce) {
    UpdateInstallGeneration g;
    const std::string id = g.begin();
    EXPECT_EQ(g.claim(id), nullptr);   // only preparing
    EXPECT_EQ(g.phase(), Phase::preparing);
    int first = 0, second = 0;
    g.arm(id, [&] { ++first; });
    expectBusy([&] { g.arm(id, [&] { ++second; }); }, kNotPreparing);
    // A foreign identifier gets null and leaves the transaction armed, so the right one can still
    // claim it on the next line.
    EXPECT_EQ(g.claim(qlcore::newUUID()), nullptr);
    auto permit = g.claim(id);
    ASSERT_NE(permit, nullptr);
    EXPECT_EQ(g.phase(), Phase::claimed);
    // Claimed is final.
    EXPECT_FALSE(g.cancel(id));
    EXPECT_EQ(g.claim(id), nullptr);
    expectBusy([&] { g.begin(); }, kPending);

    EXPECT_TRUE(permit->invoke());
    EXPECT_FALSE(permit->invoke());
    EXPECT_EQ(first, 1);
    // The refused second arm did not replace the first continuation.
    EXPECT_EQ(second, 0);
}

TEST(InstallGeneration, SupersededIdentifierChangesNothing) {
    UpdateInstallGeneration g;
    const std::string old = g.begin();
    EXPECT_TRUE(g.cancel(old));
    EXPECT_FALSE(g.cancel(old));
    EXPECT_EQ(g.id(), old);   // kept after a cancel
    const std::string fresh = g.begin();
    EXPECT_NE(fresh, old);
    expectBusy([&] { g.arm(old, [] {}); }, kNotPreparing);
    EXPECT_EQ(g.phase(), Phase::preparing);
    g.arm(fresh, [] {});
    EXPECT_EQ(g.claim(old), nullptr);
    EXPECT_FALSE(g.cancel(old));
    EXPECT_EQ(g.phase(), Phase::armed);
}

TEST(InstallGeneration, CancelDropsTheContinuationUnrun) {
    auto ran = std::make_shared<int>(0);
    std::weak_ptr<int> alive = ran;
    UpdateInstallGeneration g;
    const std::string id = g.begin();
    g.arm(id, [ran] { ++*ran; });
    // From here the continuation holds the last strong reference, so alive expires when cancel
    // destroys it, though g still exists.
    ran.reset();
    EXPECT_TRUE(g.cancel(id));
    EXPECT_TRUE(alive.expired());   // dropped, not kept
    EXPECT_EQ(g.claim(id), nullptr);

    // A permit destroyed uninvoked drops its action unrun as well.
    int count = 0;
    UpdateInstallGeneration h;
    const std::string hid = h.begin();
    h.arm(hid, [&] { ++count; });
    h.claim(hid).reset();
    EXPECT_EQ(count, 0);
}

TEST(InstallGeneration, ConcurrentInvokesRunTheActionOnce) {
    for (int round = 0; round < 20; ++round) {
        UpdateInstallGeneration g;
        const std::string id = g.begin();
        std::atomic<int> runs = 0, trues = 0;
        g.arm(id, [&] { ++runs; });
        auto permit = g.claim(id);
        // Holds the eight threads at a common start, so that their invokes overlap as far as
        // possible; without it the first could finish before the last is created.
        std::atomic<bool> go = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                if (permit->invoke()) ++trues;
            });
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(runs, 1);
        // One caller alone gets true, matching the single run; the other seven get false.
        EXPECT_EQ(trues, 1);
    }
}

}  // namespace
