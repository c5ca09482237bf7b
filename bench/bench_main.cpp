// The one main of bench_sm: runs every benchmark registered in bench/*.cpp,
// then prints how our algorithms compare with OpenSSL's own.
//
// Pairing convention (every bench/*.cpp follows it):
//   A benchmark named "<Thing>/ours<rest>" is compared with the benchmark
//   named "<Thing>/openssl<rest>": the same <Thing> before the role segment
//   and the same <rest> after it (usually "/<argument>"), where the role
//   segment is the first path segment that is exactly "ours" or "openssl".
//   Example: "SM3_EVP/ours/1024" pairs with "SM3_EVP/openssl/1024".
//   Throughput is bytes per second when both benchmarks report bytes
//   (state.SetBytesProcessed), else items per second (SetItemsProcessed),
//   else iterations per second of wall time. The rates are those Google
//   Benchmark reports (per second of CPU time unless a benchmark asks for
//   real time).
//   After the run one line per pair is printed:
//     ratio <Thing><rest>: <ours/openssl>  (ours X, openssl Y)
//   A ratio above 1.0 means ours is faster. With --benchmark_repetitions the
//   median of the repetitions is used. The machine is shared: for steady
//   numbers use scripts/bench.sh's defaults (repetitions, random
//   interleaving), which it passes unless flags are given.
//
// --sm4_path=NAME runs the SM4 benchmarks on one implementation of the block
// function (portable, aesni, aesni_avx2, gfni_avx2, gfni_avx512) in place of
// the one the library picks for this processor.
//
// --sm2_ct[=ROWS] runs, in place of the benchmarks, the timing test of SM2
// signing with a fixed against a random private number and prints Welch's t
// per row (bench_sm2_ct.cpp); ROWS is a comma-separated choice of inverse,
// mul, sign and openssl (default inverse,mul,sign). --sm2_ct_samples=N sets
// the measurements per class and row (default 100000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "OpensslInit.h"
#include "bench_sm2_ct.h"
#include "sm4_local.h"

namespace {

struct Measure {
    std::vector<double> bytes;
    std::vector<double> items;
    std::vector<double> iters;
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& r : reports) {
            if (r.error_occurred)
                continue;
            // single runs, or the median when only aggregates are reported
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median)
                continue;
            Measure& m = (median ? medians_ : results_)[r.run_name.str()];
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                m.bytes.push_back(it->second.value);
            it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                m.items.push_back(it->second.value);
            double perIteration = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (perIteration > 0)
                m.iters.push_back(1.0 / perIteration);
        }
        ConsoleReporter::ReportRuns(reports);
    }

    // The single runs of each benchmark; the reported medians where a
    // benchmark has no single runs.
    std::map<std::string, Measure> results() const
    {
        std::map<std::string, Measure> all = medians_;
        for (const auto& [name, m] : results_)
            all[name] = m;
        return all;
    }

private:
    std::map<std::string, Measure> results_;
    std::map<std::string, Measure> medians_;
};

// Splits a name at its role segment; false when it has none.
bool SplitRole(const std::string& name, std::string& role, std::string& thing, std::string& rest)
{
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string seg = name.substr(start, end - start);
        if (start > 0 && (seg == "ours" || seg == "openssl")) {
            role = seg;
            thing = name.substr(0, start - 1);
            rest = name.substr(end);
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string Human(double v, const char* unit)
{
    const char* prefixes[] = {"", "k", "M", "G", "T"};
    int i = 0;
    while (v >= 1000.0 && i < 4) {
        v /= 1000.0;
        i++;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f %s%s", v, prefixes[i], unit);
    return buf;
}

void PrintRatios(const std::map<std::string, Measure>& results)
{
    std::map<std::string, std::pair<const Measure*, const Measure*>> pairs;
    for (const auto& [name, m] : results) {
        std::string role, thing, rest;
        if (!SplitRole(name, role, thing, rest))
            continue;
        auto& p = pairs[thing + rest];
        (role == "ours" ? p.first : p.second) = &m;
    }
    printf("\nthroughput ratios, ours / OpenSSL's (above 1.0: ours is faster)\n");
    for (const auto& [key, p] : pairs) {
        if (p.first == nullptr || p.second == nullptr)
            continue;
        double ours, theirs;
        const char* unit;
        if (!p.first->bytes.empty() && !p.second->bytes.empty()) {
            ours = Median(p.first->bytes);
            theirs = Median(p.second->bytes);
            unit = "B/s";
        } else if (!p.first->items.empty() && !p.second->items.empty()) {
            ours = Median(p.first->items);
            theirs = Median(p.second->items);
            unit = "items/s";
        } else {
            ours = Median(p.first->iters);
            theirs = Median(p.second->iters);
            unit = "iter/s";
        }
        if (theirs <= 0)
            continue;
        printf("ratio %s: %.3f  (ours %s, openssl %s)\n", key.c_str(), ours / theirs, Human(ours, unit).c_str(),
               Human(theirs, unit).c_str());
    }
}

// Removes argv[i], keeping argv null-terminated.
void DropArg(int& argc, char** argv, int i)
{
    for (int j = i; j < argc; j++)
        argv[j] = argv[j + 1];
    argc--;
}

}  // namespace

int main(int argc, char** argv)
{
    // the timing test of SM2 signing, in place of the benchmarks
    const std::string timingFlag = "--sm2_ct=", samplesFlag = "--sm2_ct_samples=";
    bool timing = false;
    std::string timingRows;
    long timingSamples = 100000;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--sm2_ct" || arg.compare(0, timingFlag.size(), timingFlag) == 0) {
            timing = true;
            timingRows = arg.size() > timingFlag.size() ? arg.substr(timingFlag.size()) : "";
        } else if (arg.compare(0, samplesFlag.size(), samplesFlag) == 0) {
            timingSamples = atol(arg.c_str() + samplesFlag.size());
        } else {
            continue;
        }
        DropArg(argc, argv, i);
        i--;
    }
    if (timing) {
        if (timingSamples < 100 || argc > 1) {
            fprintf(stderr, "bench_sm: --sm2_ct takes only --sm2_ct_samples=N (N >= 100)\n");
            return 1;
        }
        if (!InitOpensslProviders()) {
            fprintf(stderr, "bench_sm: OpenSSL providers could not be loaded\n");
            return 2;
        }
        return RunSm2TimingTest(timingRows, timingSamples);
    }

    // our own flag first: Google Benchmark refuses flags it does not know
    const std::string pathFlag = "--sm4_path=";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.compare(0, pathFlag.size(), pathFlag) != 0)
            continue;
        std::string name = arg.substr(pathFlag.size());
        if (!sm4_use_path(name.c_str())) {
            fprintf(stderr, "bench_sm: no usable SM4 path \"%s\"\n", name.c_str());
            return 1;
        }
        DropArg(argc, argv, i);
        i--;
    }
    printf("SM4 path: %s\n", sm4_current_path()->name);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!InitOpensslProviders()) {
        fprintf(stderr, "bench_sm: OpenSSL providers could not be loaded\n");
        return 2;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter.results());
    benchmark::Shutdown();
    return 0;
}
