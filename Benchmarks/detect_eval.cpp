// How often detection finds the screen on device photographs drawn by code (Tests/QLDetect/
// Devices.hpp): per case family, the one-shot answer within 1 % of the screen's diagonal, its
// abstentions and median error, and the starting fits without the line-segment model (the first
// fit, and the best of the first three). Both searches get the same photo buffer.
// Usage: bench_detect_eval [scenes per family] [answers.tsv] [first scene]
//   answers.tsv: one line per scene with both answers and each starting fit's error, for
//   comparing two builds scene by scene.
//   QL_EVAL_FITS=0 skips the starting fits, QL_EVAL_ONESHOT=0 the one-shot answer (for comparing
//   starting-fit builds faster); QL_EVAL_FAMILY=name runs one family.
//   QL_EVAL_BUDGET=ms sets the starting fits' refinement budget (default 8000, the app's); a
//   budget no run reaches (1e9) makes the answers independent of the machine's load.
//   QL_EVAL_POOL=file writes every scene's scored starting-fit candidates with their errors, best
//   learned score first, for tracing which candidate the ranking preferred to the screen.
//   QL_EVAL_JOBS=n runs n scenes at a time (each search still uses the library's own threads);
//   the output is the same for any n when the budget is out of reach.
//   QL_EVAL_DRAWING=second draws the scenes the second way (DevicesSecond.hpp), which detection
//   was not tuned on; third the third way (DevicesThird.hpp), which is kept apart from all tuning.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevicesThird.hpp"
#include "ql_detect.h"

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Tally {
    int n = 0, right = 0, abstained = 0, firstRight = 0, bestRight = 0, rescued = 0, abstainedScenes = 0;
    std::vector<double> errors, fitErrors;
    void add(Tally const& o) {
        n += o.n, right += o.right, abstained += o.abstained, firstRight += o.firstRight, bestRight += o.bestRight;
        rescued += o.rescued, abstainedScenes += o.abstainedScenes;
        errors.insert(errors.end(), o.errors.begin(), o.errors.end());
        fitErrors.insert(fitErrors.end(), o.fitErrors.begin(), o.fitErrors.end());
    }
};

void row(char const* name, Tally const& t, bool fits) {
    auto pct = [&](int k) { return t.n ? 100.0 * k / t.n : 0.0; };
    std::printf("%-18s %4d  %3d (%5.1f%%)  %3d (%5.1f%%)  %7.2f%%", name, t.n, t.right, pct(t.right), t.abstained,
                pct(t.abstained), 100 * median(t.errors));
    if (fits)
        std::printf("  %3d (%5.1f%%)  %3d (%5.1f%%)  %7.2f%%  %d/%d", t.firstRight, pct(t.firstRight), t.bestRight,
                    pct(t.bestRight), 100 * median(t.fitErrors), t.rescued, t.abstainedScenes);
    std::printf("\n");
}

// One line per pool candidate: scene, rank by learned score, error against the screen, score,
// seed score, sources and features.
std::string poolLines(char const* family, int index, devices::Scene const& s, nlohmann::json const& f) {
    std::string out;
    if (!f.contains("pool")) return out;
    std::vector<nlohmann::json> pool(f["pool"].begin(), f["pool"].end());
    std::stable_sort(pool.begin(), pool.end(), [](auto const& a, auto const& b) {
        return a["score"].template get<double>() > b["score"].template get<double>();
    });
    for (size_t k = 0; k < pool.size(); ++k) {
        auto q = devices::quadOf(pool[k]["corners"]);
        double e = q ? devices::cornerError(*q, s.screen) : 1e9;
        std::string sources;
        for (auto const& t : pool[k]["sources"]) sources += (sources.empty() ? "" : ",") + t.get<std::string>();
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, "%s\t%d\t%zu\t%.4f\t%.4f\t%.4f\t", family, index, k, e,
                      pool[k]["score"].get<double>(), pool[k]["seed_score"].get<double>());
        out += numbers + sources + "\t" + pool[k]["features"].dump() + "\t" + pool[k]["corners"].dump() + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int perFamily = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    FILE* answers = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
    int first = argc > 3 ? std::atoi(argv[3]) : 0;
    char const* fitsEnv = std::getenv("QL_EVAL_FITS");
    bool fits = !(fitsEnv && std::strcmp(fitsEnv, "0") == 0);
    char const* oneShotEnv = std::getenv("QL_EVAL_ONESHOT");
    bool oneShotToo = !(oneShotEnv && std::strcmp(oneShotEnv, "0") == 0);
    char const* only = std::getenv("QL_EVAL_FAMILY");
    char const* poolPath = std::getenv("QL_EVAL_POOL");
    FILE* pool = poolPath && *poolPath ? std::fopen(poolPath, "w") : nullptr;
    char const* drawing = std::getenv("QL_EVAL_DRAWING");
    std::string way = drawing && *drawing ? drawing : "first";
    if (way != "first" && way != "second" && way != "third") {
        std::fprintf(stderr, "QL_EVAL_DRAWING is first, second or third\n");
        return 2;
    }
    char const* budgetEnv = std::getenv("QL_EVAL_BUDGET");
    double budgetMs = budgetEnv && *budgetEnv ? std::atof(budgetEnv) : 8000;
    unsetenv("QUILLORY_DETECT_MAX");
    std::setlocale(LC_NUMERIC, "C");

    std::printf("Detection on device photos drawn the %s way, %d per family (scenes %d..%d); right = every corner "
                "within 1%% of the screen's diagonal and not abstained\n",
                way.c_str(), perFamily, first, first + perFamily - 1);
    std::printf("%-18s %4s  %-13s %-13s %8s", "family", "n", "one-shot", "abstained", "median");
    if (fits) std::printf("  %-13s %-13s %8s  %s", "first fit", "best of 3", "median", "fits right where abstained");
    std::printf("\n");
    // Every scene is one job; workers take them in turn and the results are tallied and written in
    // scene order, so the output does not depend on the number of workers.
    struct Job {
        devices::Family family{};
        int index = 0;
        std::string about, method, oneShot, fitsText, pickErrors, poolText;
        double err = 1e9, firstErr = 1e9, bestErr = 1e9;
        bool abstained = false;
    };
    std::vector<Job> jobs;
    for (devices::Family family : devices::kFamilies)
        if (!only || std::strcmp(only, devices::name(family)) == 0)
            for (int i = first; i < first + perFamily; ++i) {
                jobs.emplace_back();
                jobs.back().family = family, jobs.back().index = i;
            }
    auto run = [&](Job& job) {
        devices::Scene s = way == "second" ? devices::makeSecond(job.family, job.index)
                           : way == "third"  ? devices::makeThird(job.family, job.index)
                                             : devices::make(job.family, job.index);
        job.about = s.about;
        cv::Mat rgba;
        cv::cvtColor(s.bgr, rgba, cv::COLOR_BGR2RGBA);
        job.oneShot = oneShotToo ? devices::take(ql_detect_json(rgba.data, rgba.cols, rgba.rows, 0, 0, 0)) : "{}";
        nlohmann::json r = nlohmann::json::parse(job.oneShot).value("result", nlohmann::json());
        job.abstained = r.is_object() && r.value("abstained", false);
        job.method = r.is_object() ? r.value("method", "") : "none";
        if (r.is_object())
            if (auto q = devices::quadOf(r["corners"])) job.err = devices::cornerError(*q, s.screen);
        if (!fits) return;
        job.fitsText = devices::take(ql_mvp_candidates_json_with_epoch(rgba.data, rgba.cols, rgba.rows, nullptr, nullptr,
                                                                       nullptr, 0, pool ? 1 : 0, 0, 0, budgetMs,
                                                                       ql_mvp_cancel_epoch()));
        nlohmann::json f = nlohmann::json::parse(job.fitsText);
        if (pool) {
            job.poolText = poolLines(devices::name(job.family), job.index, s, f);
            f.erase("pool");
            job.fitsText = f.dump();
        }
        if (f.contains("candidates"))
            for (size_t k = 0; k < f["candidates"].size() && k < 3; ++k)
                if (auto q = devices::quadOf(f["candidates"][k]["corners"])) {
                    double e = devices::cornerError(*q, s.screen);
                    char text[32];
                    std::snprintf(text, sizeof text, "%s%.4f", job.pickErrors.empty() ? "" : ",", e);
                    job.pickErrors += text;
                    if (k == 0) job.firstErr = e;
                    job.bestErr = std::min(job.bestErr, e);
                }
        size_t at = job.fitsText.find("\"elapsed_ms\":");
        if (at != std::string::npos) job.fitsText.erase(at, job.fitsText.find(',', at) - at + 1);
    };
    char const* jobsEnv = std::getenv("QL_EVAL_JOBS");
    int workers = std::clamp(jobsEnv && *jobsEnv ? std::atoi(jobsEnv) : 1, 1, 64);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t k; (k = next.fetch_add(1)) < jobs.size();) run(jobs[k]);
        });
    for (auto& t : threads) t.join();

    Tally all, t;
    for (size_t k = 0; k < jobs.size(); ++k) {
        Job const& job = jobs[k];
        ++t.n;
        t.errors.push_back(std::min(job.err, 1.0));
        if (job.abstained) ++t.abstained;
        bool right = !job.abstained && job.err <= 0.01;
        if (right) ++t.right;
        if (fits) {
            if (job.firstErr <= 0.01) ++t.firstRight;
            if (job.bestErr <= 0.01) ++t.bestRight;
            t.fitErrors.push_back(std::min(job.firstErr, 1.0));
            if (!right) {
                ++t.abstainedScenes;
                if (job.firstErr <= 0.01) ++t.rescued;
            }
        }
        if (answers)
            std::fprintf(answers, "%s\t%d\t%s\t%s\t%.4f\t%d\t%.4f\t%.4f\t%s\t%s\t%s\n", devices::name(job.family),
                         job.index, job.about.c_str(), job.method.c_str(), job.err, job.abstained ? 1 : 0, job.firstErr,
                         job.bestErr, job.oneShot.c_str(), job.fitsText.c_str(), job.pickErrors.c_str());
        if (pool) std::fputs(job.poolText.c_str(), pool);
        if (k + 1 == jobs.size() || jobs[k + 1].family != job.family) {
            row(devices::name(job.family), t, fits);
            all.add(t);
            t = Tally();
        }
    }
    row("all", all, fits);
    std::printf("goals: one-shot >= 90%%, abstained < 10%%, best of the first three fits >= 97%%\n");
    if (answers) std::fclose(answers);
    if (pool) std::fclose(pool);
    return 0;
}
