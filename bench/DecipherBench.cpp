// Deciphering a 1 MiB enciphered page against RC4 alone over the same 1 MiB: RC4 is the floor of the work,
// so the ratio says what Base64 and the UTF-8 check add. Beside it, a 1 MiB page that deciphers to random
// bytes (a page under another key, or plain Base64 text): almost every byte is then repaired, and its time
// against the well-formed page's shows whether the repair stays linear. Prints both ratios after Google
// Benchmark's table.
#include "Server/Rc4.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kPageSize = 1 << 20;

// A page of mixed ASCII and Chinese text, as the front-end's pages are.
std::string MakePage() {
    std::mt19937 random(7);
    std::string page;
    const std::string pieces[] = {"<div class=\"row\">", "药品", "信息", " 1234 ", "</div>\n", "<td>", "库存"};
    while (page.size() < kPageSize)
        page += pieces[random() % std::size(pieces)];
    page.resize(kPageSize - kPageSize % 3);
    while (page.size() < kPageSize)
        page += ' ';
    return page;
}

std::string Base64Lines(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t v =
            bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) | (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
        if ((column += 4) == 76) {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

struct Fixture {
    std::vector<std::uint8_t> plain;
    std::string stored;
    std::string storedNoise; // deciphers to random bytes
    Fixture() {
        const std::string page = MakePage();
        plain.assign(page.begin(), page.end());
        stored = "\xEF\xBB\xBF" + Base64Lines(Rc4::EncryptBytes(plain, kKey));
        std::mt19937 random(11);
        std::vector<std::uint8_t> noise(kPageSize);
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(random());
        storedNoise = "\xEF\xBB\xBF" + Base64Lines(Rc4::EncryptBytes(noise, kKey));
    }
};

const Fixture& Data() {
    static const Fixture fixture;
    return fixture;
}

void Rc4Alone(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Rc4::EncryptBytes(Data().plain, kKey));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

void WholeDeciphering(benchmark::State& state) {
    if (!Rc4::LooksEncrypted(Data().stored) || Rc4::DecipherPage(Data().stored, kKey).size() != kPageSize) {
        state.SkipWithError("the page does not decipher");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Rc4::DecipherPage(Data().stored, kKey));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

void DecipheringToNoise(benchmark::State& state) {
    if (!Rc4::LooksEncrypted(Data().storedNoise)) {
        state.SkipWithError("the page does not look enciphered");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Rc4::DecipherPage(Data().storedNoise, kKey));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

BENCHMARK(Rc4Alone)->Unit(benchmark::kMicrosecond);
BENCHMARK(WholeDeciphering)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecipheringToNoise)->Unit(benchmark::kMicrosecond);

// Collects the mean time of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The median of the repetitions when there are some, else the one run.
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            const double t = run.GetAdjustedRealTime();
            if (run.benchmark_name().rfind("Rc4Alone", 0) == 0)
                rc4 = t;
            else if (run.benchmark_name().rfind("WholeDeciphering", 0) == 0)
                whole = t;
            else if (run.benchmark_name().rfind("DecipheringToNoise", 0) == 0)
                noise = t;
        }
    }
    double rc4 = 0, whole = 0, noise = 0;
};

// The processor's name and the extensions that matter here: the figures differ from one kind of machine to
// the next.
void PrintProcessor() {
    std::ifstream info("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(info, line) && (model.empty() || flags.empty())) {
        if (model.empty() && line.rfind("model name", 0) == 0)
            model = line.substr(line.find(':') + 2);
        else if (flags.empty() && line.rfind("flags", 0) == 0)
            flags = line.substr(line.find(':') + 1) + " ";
    }
    std::string have;
    for (const char* f : {"ssse3", "avx2", "avx512f", "avx512bw", "sha_ni", "aes"})
        if (flags.find(std::string(" ") + f + " ") != std::string::npos)
            have += std::string(" ") + f;
    std::printf("processor: %s;%s\n", model.c_str(), have.c_str());
}

} // namespace

int main(int argc, char** argv) {
    PrintProcessor();
    // The machine is shared: several repetitions and their median unless told otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string minTime = "--benchmark_min_time=0.2";
    if (argc == 1) {
        args.push_back(repetitions.data());
        args.push_back(minTime.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.rc4 > 0 && reporter.whole > 0)
        std::printf("whole deciphering / RC4 alone, speed on 1 MiB: %.2f x\n", reporter.rc4 / reporter.whole);
    if (reporter.whole > 0 && reporter.noise > 0)
        std::printf("deciphering to random bytes / well-formed page, time on 1 MiB: %.2f x\n",
                    reporter.noise / reporter.whole);
    return 0;
}
