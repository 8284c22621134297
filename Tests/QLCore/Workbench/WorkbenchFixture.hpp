// A temporary data folder and bundle for the workbench tests, and a recording HostUI.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QLCore/Support/Bundle.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "QLCore/Workbench/Store.hpp"
#include "Support/TempFiles.hpp"

namespace qlcore {

// Reaches the backend's private job records and route tables.
class BackendProbe {
public:
    // Changes only the "state" key and leaves the rest of the job record as it was, unlike
    // setRender, which replaces the whole record.
    static void setExportState(Backend& b, const std::string& state) {
        std::lock_guard guard(b.lock_);
        b.exportJob_["state"] = state;
    }
    static void setRender(Backend& b, const nlohmann::json& record) {
        std::lock_guard guard(b.lock_);
        b.render_ = record;
    }
    // Releasing empties the optional token rather than storing an empty string.
    static void holdCheckpointToken(Backend& b, bool held) {
        std::lock_guard guard(b.lock_);
        if (held) b.updateCheckpointToken_ = "token";
        else b.updateCheckpointToken_.reset();
    }
    // A replaced route keeps its gate; a new path passes none.
    static void addPost(Backend& b, const std::string& path,
                        std::function<Reply(Backend&, const nlohmann::json&)> run) {
        // Indexing creates the entry for a new path, and only run is assigned. No lock is taken,
        // so add routes before another thread can use the table.
        b.postRoutes_[path].run = std::move(run);
    }
    // Returns a copy made under the lock, so the caller can inspect it while the backend goes on.
    static std::vector<std::string> drops(Backend& b) {
        std::lock_guard guard(b.lock_);
        return b.drops_;
    }
    // A restored checkpoint that awaits acknowledgement, with its sources' records.
    static void setPendingRestore(Backend& b, bool pending, const nlohmann::json& sources = nlohmann::json::object()) {
        // One lock covers both changes, so no other holder of it sees the checkpoint without its
        // sources. Clearing also replaces the source records, with an empty object by default.
        std::lock_guard guard(b.lock_);
        if (pending) b.recoveryCheckpoint_ = UpdateResumeStore::Checkpoint{};
        else b.recoveryCheckpoint_.reset();
        b.workbenchSourceMetadata_ = sources;
    }
    static void setRecoveryValidator(Backend& b, std::shared_ptr<const WorkbenchSessionValidator> validator) {
        std::lock_guard guard(b.lock_);
        b.recoveryModelValidator_ = std::move(validator);
    }
    static void setRecoveryStore(Backend& b, std::shared_ptr<UpdateResumeStore> store) {
        std::lock_guard guard(b.lock_);
        b.recoveryStore_ = std::move(store);
    }
    // The metadata records and stamps of the last adopts, as {"metadata": ..., "stamps": ...}.
    static nlohmann::json sourceBookkeeping(Backend& b) {
        // Both records are copied under one lock and so belong to the same moment.
        std::lock_guard guard(b.lock_);
        return {{"metadata", b.workbenchSourceMetadata_}, {"stamps", b.workbenchSourceStamps_}};
    }
    // This and setFigma assign without the lock; call them before any work that uses these members
    // starts.
    static void setDetection(Backend& b, DetectionCalls calls) { b.detection_ = std::move(calls); }
    static void setFigma(Backend& b, std::shared_ptr<FigmaImport> figma) { b.figma_ = std::move(figma); }
    static bool cancelFlag(Backend& b) {
        std::lock_guard guard(b.lock_);
        return b.cancelFlag_;
    }
};

}  // namespace qlcore

namespace qltest {

namespace fs = std::filesystem;

// Malformed or empty content makes parse throw, which fails the calling test.
inline nlohmann::json readJSON(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

// Picks nothing and opens no browser, so no test waits on a person; only revealed paths are
// recorded, in call order.
struct RecordingUI : qlcore::HostUI {
    std::vector<std::string> revealed;
    std::optional<std::string> pick(const std::string&, const std::optional<std::string>&) override { return {}; }
    bool openBrowser(const std::string&) override { return false; }
    void reveal(const std::string& path) override { revealed.push_back(path); }
};

// Each test gets its own data folder (root/data) and bundle (root/bundle with an Info.json).
class WorkbenchTest : public ::testing::Test {
protected:
    std::string root, data, bundleDir;

    // The temporary folder comes first because the other paths derive from it. The empty Info.json
    // keeps bundle keys out of a test unless it calls setInfo itself.
    void SetUp() override {
        root = makeTempDir("workbench");
        data = root + "/data";
        bundleDir = root + "/bundle";
        setInfo(nlohmann::json::object());
        qlcore::Paths::setRoot(data);
    }
    // The bundle override is dropped before its folder is deleted. Passing an error code keeps a
    // failed removal from throwing.
    void TearDown() override {
        qlcore::bundle::setRoot(std::nullopt);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Sets the bundle root again after writing, so a test can call this midway and have later
    // lookups use the new keys.
    void setInfo(const nlohmann::json& info) {
        writeFile(bundleDir + "/Info.json", info.dump());
        qlcore::bundle::setRoot(bundleDir);
    }
    // Each call makes a fresh recorder, so ui belongs to the latest backend only.
    std::shared_ptr<qlcore::Backend> makeBackend() {
        auto backend = std::make_shared<qlcore::Backend>("1.2.3");
        ui = std::make_shared<RecordingUI>();
        backend->setUI(ui);
        return backend;
    }
    // Null until makeBackend has run.
    std::shared_ptr<RecordingUI> ui;
};

}  // namespace qltest
