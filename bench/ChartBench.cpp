// What the live readings chart costs per reading, with 1,000 and with 10,000 readings shown:
//  appended: the reading goes into the plot and onto the chart's series;
//  drawn:    the same, and then the window repaints what changed, as it does once per poll.
// Each timed batch appends 100 readings to a chart that shows N; the chart is then set back to N. Both the wall
// time and the time the thread ran are reported per reading.
#include "bench/RatioReporter.h"
#include "window/ReadingsChart.h"

#include <QApplication>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

namespace {

constexpr int Batch = 100;

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::uint16_t NextReading(std::mt19937& random)
{
    // A settled probe: the axes do not move while the batch runs.
    std::normal_distribution<double> scatter(1000, 4);
    return static_cast<std::uint16_t>(std::clamp(scatter(random), 980.0, 1020.0));
}

void ChartPerReading(benchmark::State& state, int shown, bool drawn)
{
    std::mt19937 random(shown);
    std::vector<std::uint16_t> readings;
    for (int i = 0; i < shown; ++i)
        readings.push_back(NextReading(random));
    // Both ends of the scatter, so that the value axis holds every reading to come.
    readings[0] = 980;
    readings[1] = 1020;

    TReadingsPlot plot;
    TReadingsChart chart(plot, nullptr);
    chart.show();
    if (!QTest::qWaitForWindowExposed(&chart))
        state.SkipWithError("the chart window did not show");
    // The machine is shared: the time this thread ran tells the chart's own work apart from waiting for a core.
    double cpuSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plot.Start(readings);
        chart.Rebuild();
        QApplication::processEvents();
        state.ResumeTiming();
        const double cpuStart = ThreadSeconds();
        for (int i = 0; i < Batch; ++i) {
            plot.Append(NextReading(random));
            chart.Appended();
            if (drawn)
                QApplication::processEvents();
        }
        cpuSeconds += ThreadSeconds() - cpuStart;
    }
    state.counters["cpu_us_per_reading"] = cpuSeconds * 1e6 / (static_cast<double>(state.iterations()) * Batch);
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (const std::string kind : {"Appended", "Drawn"}) {
        for (const int shown : {1000, 10000})
            benchmark::RegisterBenchmark((kind + std::to_string(shown)).c_str(), ChartPerReading, shown, kind == "Drawn")
                ->MinTime(2.0)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    TRatioReporter reporter = RunBenchmarks(argc, argv);
    for (const std::string kind : {"Appended", "Drawn"}) {
        const double small = reporter.Seconds[kind + "1000"] / Batch * 1e6;
        const double large = reporter.Seconds[kind + "10000"] / Batch * 1e6;
        const double smallCpu = reporter.Counters[kind + "1000:cpu_us_per_reading"];
        const double largeCpu = reporter.Counters[kind + "10000:cpu_us_per_reading"];
        if (small > 0 && large > 0 && smallCpu > 0 && largeCpu > 0)
            std::printf("reading %s, 10,000 shown over 1,000: CPU %.0f us / %.0f us = %.2f; wall %.0f us / %.0f us = %.2f "
                        "(a poll is 200,000 us)\n",
                        kind.c_str(), largeCpu, smallCpu, largeCpu / smallCpu, large, small, large / small);
    }
    return 0;
}
