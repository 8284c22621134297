// Times the seal check that start-up runs on a sealed release bundle: reading the seal and checking
// its signature, hashing the running program's file (the dynamic check) and hashing every file of
// the bundle (the strict static check). Prints milliseconds and the machine's load; not a test.
//   bench_seal_check [BUNDLE [MAKER-KEY.pem]]
// By default the bundle that the release test makes with the test keys (ctest -R ReleaseTest, or
// tools/release with build/test-keys/maker.pem).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "QLSeal/Seal.hpp"

namespace fs = std::filesystem;

namespace {

template <class F>
double millis(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string publicKeyOf(const std::string& pem) {
    FILE* in = std::fopen(pem.c_str(), "rb");
    if (!in) return "";
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    bool ok = key && EVP_PKEY_get_raw_public_key(key, raw, &size) == 1 && size == 32;
    EVP_PKEY_free(key);
    if (!ok) return "";
    unsigned char text[45];
    EVP_EncodeBlock(text, raw, 32);
    return std::string(reinterpret_cast<char*>(text), 44);
}

std::size_t sink = 0;

std::size_t hashFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1u << 20);
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(md, buffer.data(), std::size_t(got));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md, digest, &length);
    EVP_MD_CTX_free(md);
    ::close(fd);
    return digest[0] + length;
}

struct Figures {
    double median, best;
};

Figures summary(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string bundle = argc > 1 ? argv[1] : QL_BENCH_RELEASE_BUNDLE;
    const std::string keyFile = argc > 2 ? argv[2] : QL_BENCH_MAKER_KEY;
    // The identifiers are taken from the seal itself; its signature is then checked with the key.
    std::ifstream sealFile(bundle + "/Seal/seal.json");
    auto record = nlohmann::json::parse(sealFile, nullptr, false);
    const std::string key = publicKeyOf(keyFile);
    if (!record.is_object() || key.empty()) {
        std::fprintf(stderr, "no sealed bundle at %s or no key in %s (run the release test first)\n", bundle.c_str(),
                     keyFile.c_str());
        return 1;
    }
    const qlseal::Requirement requirement{record.value("bundleIdentifier", ""), record.value("teamIdentifier", ""), key};

    std::uintmax_t bytes = 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.is_regular_file()) bytes += entry.file_size(), ++files;
    std::printf("bundle %s: %zu files, %.1f MB; %u hardware threads\n", bundle.c_str(), files, double(bytes) / 1e6,
                std::thread::hardware_concurrency());

    constexpr int kRuns = 15;
    std::vector<double> readTimes, programTimes, contentTimes, totalTimes;
    for (int run = 0; run <= kRuns; ++run) {
        qlseal::Seal seal;
        double read = millis([&] { seal = qlseal::readSeal(bundle, requirement); });
        // The dynamic check hashes the running program's file once more; here the same digest
        // (SHA-256 in pieces of 1 MiB, as the check reads) of the bundle's program.
        double program = millis([&] { sink += hashFile(seal.bundle + "/bin/quillory"); });
        double contents = millis([&] { qlseal::checkContents(seal); });
        if (run == 0) continue;   // the first run warms the page cache
        readTimes.push_back(read);
        programTimes.push_back(program);
        contentTimes.push_back(contents);
        totalTimes.push_back(read + contents + program);
    }
    auto print = [](const char* what, std::vector<double> times) {
        Figures f = summary(std::move(times));
        std::printf("%-52s median %7.2f ms, best %7.2f ms\n", what, f.median, f.best);
    };
    print("read the seal, verify its signature", readTimes);
    print("hash every file (strict static check)", contentTimes);
    print("hash the program once more (dynamic check)", programTimes);
    print("start-up total (seal, static check, program again)", totalTimes);
    double load[3] = {0, 0, 0};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("load average while measuring: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return sink == 0;
}
