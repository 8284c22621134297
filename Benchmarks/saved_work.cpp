// Times a saved-work checkpoint of a 12-megapixel JPEG photograph and a 200 MB screen recording
// against what the same work costs with the usual tools: cp of both files, sha256sum of the
// sources and of the copies, and a flush (sync FILE) of each copy. Both sides read the same files
// from the page cache and write their copies to the same disk; rounds alternate. Also prints the
// peak memory of a save in a fresh process (with a 20 MB and a 200 MB recording), the time of
// withVerifiedPointer on that store and of one validation of a 262,144-byte page model.
// Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/SavedWork/ResumeStore.hpp"
#include "QLCore/SavedWork/SessionValidator.hpp"

using namespace qlcore;
using nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kSession = std::string(QL_BENCH_BUNDLE_DIR) + "/Resources/workbench-session";

template <class F>
double millis(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A model as the page writes it; view padded so that the text has the given size (0: no padding).
std::string pageModel(std::size_t size) {
    json model = {{"schemaVersion", 1},
                  {"compositionRevision", 4},
                  {"sourceRevision", "0123456789ABCDEF0123456789ABCDEF"},
                  {"sources",
                   {{"photo", {{"ref", "photo-1"}, {"size", {4000, 3000}}, {"kind", "image"}}},
                    {"screenshot", {{"ref", "shot-2"}, {"size", {1170, 2532}}, {"kind", "video"}}}}},
                  {"fit", {{"corners", {{10, 20}, {300, 20}, {300, 600}, {10, 600}}}, {"frac", 0.12}, {"type", nullptr}}},
                  {"video", {{"fitFrame", 3}}},
                  {"view", {{"scale", 1}, {"pad", ""}}}};
    if (size == 0) return model.dump();
    const std::size_t bare = model.dump().size();
    model["view"]["pad"] = std::string(size - bare, 'p');
    return model.dump();
}

// Pseudo-random bytes, written a mebibyte at a time (a recording's content is never parsed).
void writeNoise(const std::string& path, std::size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::size_t done = 0; done < bytes; done += piece.size() * 8) {
        for (auto& w : piece) w = random();
        std::fwrite(piece.data(), 1, std::min(bytes - done, piece.size() * 8), f);
    }
    std::fclose(f);
}

int run(const std::string& command) { return std::system(command.c_str()); }

UpdateResumeStore::Checkpoint saveOnce(const std::string& store, const std::string& photo, const std::string& movie,
                                       const WorkbenchSessionValidator& validator) {
    UpdateResumeStore s(store, [&](const std::string& m) { validator.validate(m); });
    return s.save(pageModel(0), 4, {{"photo", photo}, {"screenshot", movie}}, std::vector<double>{0, 0, 1440, 900});
}

// Peak resident memory of one save in a fresh process of this program.
long peakOfFreshSave(const std::string& store, const std::string& photo, const std::string& movie) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--save-once", store, photo, movie};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--save-once") {
        WorkbenchSessionValidator validator(kSession);
        saveOnce(argv[2], argv[3], argv[4], validator);
        return 0;
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / ("ql-bench-saved-work-" + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "floor");
    const std::string photo = (root / "Photo.jpg").string();
    const std::string movie = (root / "Recording.mov").string();
    const std::string small = (root / "Short.mov").string();
    {
        // A 12-megapixel photograph with detail everywhere, so the JPEG is of a camera's size.
        RGBAImage image(4000, 3000, 0);
        std::mt19937 random(3);
        auto& px = image.mutablePixels();
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i & 3) == 3 ? 255 : std::uint8_t(random() & 0xFF);
        if (!saveImage(image, photo, 0.9)) return 1;
    }
    writeNoise(movie, 200u * 1000 * 1000);
    writeNoise(small, 20u * 1000 * 1000);
    std::printf("sources: photo %.1f MB (4000 x 3000 JPEG), recording %.1f MB\n", fs::file_size(photo) / 1e6,
                fs::file_size(movie) / 1e6);

    WorkbenchSessionValidator validator(kSession);
    const std::string store = (root / "data" / "update-resume").string();
    const std::string floor = (root / "floor").string();
    const std::string floorCommand = "cp '" + photo + "' '" + movie + "' '" + floor + "/' && sha256sum '" + photo + "' '" +
                                     movie + "' '" + floor + "/Photo.jpg' '" + floor + "/Recording.mov' > /dev/null && sync '" +
                                     floor + "/Photo.jpg' '" + floor + "/Recording.mov'";
    // The same with OpenSSL's digest tool, which uses the processor's SHA instructions as the
    // store's own hashing does (coreutils' sha256sum here does not).
    std::string opensslCommand = floorCommand;
    opensslCommand.replace(opensslCommand.find("sha256sum"), 9, "openssl dgst -sha256");
    // Both sides start from sources in the page cache.
    run("cat '" + photo + "' '" + movie + "' > /dev/null");

    std::vector<double> saves, floors, opensslFloors;
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(floor);
        fs::create_directories(floor);
        run("sync");
        floors.push_back(millis([&] {
            if (run(floorCommand) != 0) std::exit(1);
        }));
        fs::remove_all(floor);
        fs::create_directories(floor);
        run("sync");
        opensslFloors.push_back(millis([&] {
            if (run(opensslCommand) != 0) std::exit(1);
        }));
        fs::remove_all(store);
        run("sync");
        saves.push_back(millis([&] { saveOnce(store, photo, movie, validator); }));
        std::printf("round %d: save %.0f ms, floor %.0f ms, floor with openssl %.0f ms\n", round + 1, saves.back(),
                    floors.back(), opensslFloors.back());
    }
    const double ratio = median(saves) / median(floors);
    std::printf("save, median of 5: %.0f ms; cp + sha256sum (sources and copies) + sync of each copy: %.0f ms\n",
                median(saves), median(floors));
    std::printf("save / floor: %.2f (goal: at most 1.30) %s\n", ratio, ratio <= 1.3 ? "met" : "NOT MET");
    std::printf("save / floor with openssl dgst -sha256 in place of sha256sum (%.0f ms): %.2f\n", median(opensslFloors),
                median(saves) / median(opensslFloors));

    // withVerifiedPointer on the store of the last round.
    UpdateResumeStore s(store, [&](const std::string& m) { validator.validate(m); });
    auto checkpoint = s.load();
    const std::string pointer = s.verificationPointer(checkpoint->id);
    std::vector<double> verified;
    for (int i = 0; i < 50; ++i) verified.push_back(millis([&] { s.withVerifiedPointer(pointer, [] {}); }));
    const double verifiedMax = *std::max_element(verified.begin(), verified.end());
    std::printf("withVerifiedPointer: median %.3f ms, max %.3f ms of 50 (goal: under 5 ms) %s\n", median(verified),
                verifiedMax, verifiedMax < 5 ? "met" : "NOT MET");
    // Every opening of the store flushes the data folder; on a disk that others write to, that
    // flush is most of the time. The same flush alone, right after:
    std::vector<double> flushes;
    const std::string dataFolder = (root / "data").string();
    for (int i = 0; i < 50; ++i)
        flushes.push_back(millis([&] {
            int fd = ::open(dataFolder.c_str(), O_RDONLY | O_NOFOLLOW);
            ::fsync(fd);
            ::close(fd);
        }));
    std::printf("  the flush of the data folder alone: median %.3f ms, max %.3f ms of 50\n", median(flushes),
                *std::max_element(flushes.begin(), flushes.end()));

    // Peak memory of one save in a fresh process: it must not grow with the recording.
    fs::remove_all(store);
    long peakSmall = peakOfFreshSave(store, photo, small);
    fs::remove_all(store);
    long peakLarge = peakOfFreshSave(store, photo, movie);
    std::printf("peak RSS of a save in a fresh process: %.1f MB with a 20 MB recording, %.1f MB with a 200 MB recording %s\n",
                peakSmall / 1024.0, peakLarge / 1024.0,
                peakSmall > 0 && peakLarge > 0 && peakLarge - peakSmall < 4096 ? "(does not grow: met)" : "(NOT MET)");

    // One validation of a model of the largest size a save takes.
    const std::string large = pageModel(262144);
    std::vector<double> validations;
    for (int i = 0; i < 10; ++i) validations.push_back(millis([&] { validator.validate(large); }));
    std::printf("validation of a %zu-byte model: first %.1f ms, median %.1f ms of 10 (goal: under 50 ms) %s\n", large.size(),
                validations.front(), median(validations), median(validations) < 50 ? "met" : "NOT MET");

    fs::remove_all(root);
    return 0;
}
