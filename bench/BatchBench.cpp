// What batch service and the line traffic cost, as ratios measured in one run:
//  (d) "archive --page all" of trelvo-cli on four instruments at once over the same on one alone, each a
//      simulator paced at 19200 baud with eight full pages;
//  the observer: one one-word memory read with the window's line trace observing the port over the same
//      read with no observer, the two taken in turn (benchmark (a) of trelvo-bench measures the read
//      against its floor).
#include "Cli.h"
#include "InstrumentLink.h"
#include "LineTrace.h"
#include "RatioReporter.h"
#include "Simulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>


namespace {

constexpr int PacedBaud = 19200;

trelvo::sim::TOptions FullArchive()
{
    trelvo::sim::TOptions options;
    options.Image.FillArchive(1000);
    options.Baud = PacedBaud;
    return options;
}

void ArchiveOfInstruments(benchmark::State& state, int instruments)
{
    std::vector<std::unique_ptr<trelvo::sim::TSimulator>> sims;
    std::vector<std::string> arguments;
    for (int i = 0; i < instruments; ++i) {
        sims.push_back(std::make_unique<trelvo::sim::TSimulator>(FullArchive()));
        if (!sims.back()->Start())
            throw std::runtime_error("simulator: " + sims.back()->Error());
        arguments.insert(arguments.end(), {"--port", sims.back()->DevicePath()});
    }
    arguments.insert(arguments.end(), {"archive", "--page", "all"});
    for (auto _ : state) {
        std::ostringstream out;
        std::ostringstream err;
        if (RunCommandLine(arguments, out, err, false) != 0)
            state.SkipWithError(("trelvo-cli failed: " + err.str()).c_str());
    }
}

// The same read alternately without and with an observer, so that both meet the same load on the machine.
void ObservedRead(benchmark::State& state)
{
    trelvo::sim::TSimulator sim;
    if (!sim.Start())
        throw std::runtime_error("simulator: " + sim.Error());
    TInstrumentLink link;
    link.Port = std::make_unique<TCommPort>();
    if (!link.Port->Open(sim.DevicePath(), LinkBaud, LinkQueueSize))
        throw std::runtime_error("port: " + link.Port->ErrorText());
    TLineTrace trace(200'000);
    const auto read = [&] {
        const auto start = std::chrono::steady_clock::now();
        link.LinkOk = true;
        link.ReadMemory(BlockEeprom, 0x0002, 1);
        if (!link.LinkOk)
            state.SkipWithError("the read failed");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double plain = 0;
    double observed = 0;
    bool observedFirst = false;
    for (auto _ : state) {
        // Each goes first every other time, so that neither always finds the simulator just woken.
        observedFirst = !observedFirst;
        for (const bool observe : {observedFirst, !observedFirst}) {
            link.Port->SetObserver(observe ? trace.Observer() : TByteObserver());
            (observe ? observed : plain) += read();
        }
    }
    state.counters["plain_us"] = benchmark::Counter(plain * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["observed_us"] = benchmark::Counter(observed * 1e6, benchmark::Counter::kAvgIterations);
}


}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("ObservedRead", ObservedRead)->MinTime(2.0)->UseRealTime();
    for (const auto& [name, instruments] : {std::pair{"ArchiveOfOne", 1}, {"ArchiveOfFour", 4}})
        benchmark::RegisterBenchmark(name, ArchiveOfInstruments, instruments)
            ->Iterations(2)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    TRatioReporter reporter = RunBenchmarks(argc, argv);

    const double plain = reporter.Counters["ObservedRead:plain_us"];
    const double observed = reporter.Counters["ObservedRead:observed_us"];
    const double one = reporter.Seconds["ArchiveOfOne"];
    const double four = reporter.Seconds["ArchiveOfFour"];
    if (plain > 0 && observed > 0)
        std::printf("observer: one-word read observed %.1f us / unobserved %.1f us = %.3f\n", observed, plain,
                    observed / plain);
    if (one > 0 && four > 0)
        std::printf("(d) archive of 4 instruments at once %.3f s / of one alone %.3f s = %.3f (goal <= 1.1)\n", four, one,
                    four / one);
    return 0;
}
