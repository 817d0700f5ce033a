// Outbound message splitting of a long multi-line Portuguese reply, against a plain copy and scan of the
// same bytes: the baseline is what any per-message work costs at least, so the ratio is the figure to watch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "teamtalk/message_splitter.h"

namespace {

using velmora::teamtalk::split_message;

// A reply shaped like a long result list: numbered short lines with accents, plus every tenth line a long
// description that must be cut at spaces. About 20 KB, so many messages of the 480-byte limit.
const std::string& long_reply() {
    static const std::string text = [] {
        std::string out = "Resultados da busca por \"canção de ninar\":\n";
        for (int i = 1; i <= 200; ++i) {
            out += std::to_string(i) + ". Canção nº " + std::to_string(i) + " — Coração de Estudante (ao vivo), 3:4" +
                   std::to_string(i % 10) + "\n";
            if (i % 10 == 0) {
                for (int w = 0; w < 40; ++w) out += "descrição açucarada com acentuação ";
                out += "\n";
            }
        }
        out += "Envie o número para tocar, ou f 1 para alternar favorito.";
        return out;
    }();
    return text;
}

void split_long_reply(benchmark::State& state) {
    const std::string& text = long_reply();
    if (split_message(text).size() < 10) state.SkipWithError("the reply no longer spans many messages");
    for (auto _ : state) {
        std::vector<std::string> messages = split_message(text);
        benchmark::DoNotOptimize(messages.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// The baseline: copy the bytes once and find the line breaks, the least any splitter has to do.
void copy_and_scan_baseline(benchmark::State& state) {
    const std::string& text = long_reply();
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
        auto lines = std::count(copy.begin(), copy.end(), '\n');
        benchmark::DoNotOptimize(lines);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(split_long_reply);
BENCHMARK(copy_and_scan_baseline);
