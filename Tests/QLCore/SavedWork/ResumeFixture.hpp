// A temporary data folder with an empty store folder path, and a hand-made writer of transactions
// laid out as a save lays them out, for reading and tampering without going through a save.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/ResumeStore.hpp"
#include "QLCore/Support/Base64.hpp"
#include "QLCore/Support/Sha256.hpp"
#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

// Runs the statement and expects it to throw QLError with exactly that text.
#define EXPECT_QLERROR(statement, text)                                                        \
    do {                                                                                       \
        try {                                                                                  \
            statement;                                                                         \
            ADD_FAILURE() << #statement " did not throw; expected \"" << (text) << "\"";     \
        } catch (const qlcore::QLError& error_) {                                              \
            EXPECT_EQ(std::string(error_.what()), std::string(text)) << #statement;            \
        }                                                                                      \
    } while (0)

namespace qltest {

// The schema folder as the build ships it.
inline std::string shippedFolder() { return std::string(QL_TEST_BUNDLE_DIR) + "/Resources/workbench-session"; }

inline unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 01000000;
    return info.st_mode & 07777;
}

inline void writePrivate(const std::string& path, const std::string& bytes) {
    writeFile(path, bytes);
    ::chmod(path.c_str(), 0600);
}

// Accepts any model that is one JSON object: the store's own rules are what these tests check.
inline void acceptObjects(const std::string& model) {
    nlohmann::json value = nlohmann::json::parse(model, nullptr, false);
    if (!value.is_object()) throw qlcore::QLError::message("The saved work is not supported by this build.");
}

class ResumeTest : public ::testing::Test {
protected:
    std::string temp, data, store;

    void SetUp() override {
        temp = makeTempDir("resume");
        data = temp + "/data";
        ::mkdir(data.c_str(), 0700);
        store = data + "/update-resume";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    }

    std::string at(const std::string& name) const { return store + "/" + name; }

    qlcore::UpdateResumeStore makeStore(qlcore::UpdateResumeStore::FaultHook fault = {},
                                        qlcore::UpdateResumeStore::ModelCheck check = acceptObjects) const {
        return qlcore::UpdateResumeStore(store, std::move(check), std::move(fault));
    }

    // A transaction as a save writes it, not yet published; answers its pointer record.
    struct Written {
        std::string id;
        std::string pointer;
        std::string manifest;
    };
    struct Transaction {
        nlohmann::json model = nlohmann::json{{"k", 1}};
        std::int64_t revision = 7;
        std::map<std::string, std::string> copies{};   // file name ("photo.jpg") -> content
        std::optional<std::string> predecessor{};    // pointer bytes, or none
        nlohmann::json window = nullptr;
        std::function<void(nlohmann::json&)> edit{};   // changes the manifest before it is written
    };
    Written writeTransaction(const Transaction& t) const {
        ::mkdir(store.c_str(), 0700);
        Written w;
        w.id = qlcore::newUUID();
        const std::string dir = at(w.id);
        ::mkdir(dir.c_str(), 0700);
        nlohmann::json sources = nlohmann::json::object();
        for (const auto& [file, content] : t.copies) {
            writePrivate(dir + "/" + file, content);
            sources[file.substr(0, file.find('.'))] = {{"file", file}, {"sha256", qlcore::sha256Hex(content)}};
        }
        nlohmann::json predecessor = {{"pointer", t.predecessor ? nlohmann::json(qlcore::encodeBase64(*t.predecessor))
                                                                 : nlohmann::json(nullptr)},
                                      {"schemaVersion", 1}};
        writePrivate(dir + "/predecessor.json", predecessor.dump());
        nlohmann::json manifest = {{"model", t.model},   {"nativeWindow", t.window}, {"revision", t.revision},
                                   {"schemaVersion", 1}, {"sources", sources},       {"transaction", w.id}};
        if (t.edit) t.edit(manifest);
        w.manifest = manifest.dump();
        writePrivate(dir + "/manifest.json", w.manifest);
        w.pointer = pointerFor(w.id, w.manifest);
        return w;
    }
    static std::string pointerFor(const std::string& id, const std::string& manifest) {
        return nlohmann::json{{"manifestSha256", qlcore::sha256Hex(manifest)}, {"schemaVersion", 1}, {"transaction", id}}
            .dump();
    }
    void publish(const std::string& pointer) const { writePrivate(at("pending.json"), pointer); }
    void receipt(const std::string& prefix, const std::string& id) const {
        writePrivate(at(prefix + id + ".json"), nlohmann::json{{"schemaVersion", 1}, {"transaction", id}}.dump());
    }
    std::string pending() const { return readFile(at("pending.json")); }
    bool exists(const std::string& path) const {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }
};

}  // namespace qltest
