// The console report of a benchmark run that also keeps what the ratios are made of.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Keeps each run's mean wall time per iteration, and its counters, so that the ratios can be printed; with
// repetitions, the median run's.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median stands for the runs; the other aggregates (mean, stddev,
            // cv) are not times of a run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const std::string& name = run.run_name.function_name;
            Seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto& [counterName, counter] : run.counters)
                Counters[name + ":" + counterName] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> Seconds;
    std::map<std::string, double> Counters;
};

// Runs the registered benchmarks with the options of the command line; the reporter keeps their figures.
inline TRatioReporter RunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter;
}
