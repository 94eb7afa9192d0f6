// What the live readings chart costs per reading, with 1,000 and with 10,000 readings shown:
//  appended: the reading goes into the plot and onto the chart's series;
//  drawn:    the same, and then the window repaints what changed, as it does once per poll.
// Each timed batch appends 100 readings to a chart that shows N; the chart is then set back to N.
#include "RatioReporter.h"
#include "ReadingsChart.h"

#include <QApplication>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int Batch = 100;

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
    for (auto _ : state) {
        state.PauseTiming();
        plot.Start(readings);
        chart.Rebuild();
        QApplication::processEvents();
        state.ResumeTiming();
        for (int i = 0; i < Batch; ++i) {
            plot.Append(NextReading(random));
            chart.Appended();
            if (drawn)
                QApplication::processEvents();
        }
    }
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
        if (small > 0 && large > 0)
            std::printf("reading %s: %.0f us with 1,000 shown, %.0f us with 10,000 = %.2f (a poll is 200,000 us)\n",
                        kind.c_str(), small, large, large / small);
    }
    return 0;
}
