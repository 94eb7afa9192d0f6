// What batch service and the line traffic cost, as ratios measured in one run:
//  (d) "archive --page all" of the real trelvo-cli on 1, 4, 16 and 64 instruments at once, each a simulator
//      paced at 19200 baud with eight full pages: the time over that of one alone, and the program's
//      processor time and peak memory per port;
//  the observer: one one-word memory read with the window's line trace observing the port over the same
//      read with no observer, the two taken in turn (benchmark (a) of trelvo-bench measures the read
//      against its floor).
#include "protocol/InstrumentLink.h"
#include "service/TrafficBuffer.h"
#include "bench/RatioReporter.h"
#include "sim/Simulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int PacedBaud = 19200;

trelvo::sim::TOptions FullArchive()
{
    trelvo::sim::TOptions options;
    options.Image.FillArchive(1000);
    options.Baud = PacedBaud;
    return options;
}

// The instrument counts of the curve.
constexpr int InstrumentCounts[] = {1, 4, 16, 64};

// trelvo-cli of this build, beside the benchmark's own folder.
std::string CommandLineProgram()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "cli" / "trelvo-cli").string();
}

// Runs the program with its records thrown away; its processor time and peak memory come from wait4. On
// failure, `error` is what it said on standard error.
bool RunProgram(const std::vector<std::string>& arguments, rusage& usage, std::string& error)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::FILE* errors = std::tmpfile();
    if (!errors)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(fileno(errors), STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    const bool done =
        child > 0 && wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!done) {
        std::rewind(errors);
        char line[512];
        while (std::fgets(line, sizeof line, errors))
            error += line;
    }
    std::fclose(errors);
    return done;
}

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

void ArchiveOfInstruments(benchmark::State& state, int instruments)
{
    std::vector<std::unique_ptr<trelvo::sim::TSimulator>> sims;
    std::vector<std::string> arguments = {CommandLineProgram()};
    for (int i = 0; i < instruments; ++i) {
        sims.push_back(std::make_unique<trelvo::sim::TSimulator>(FullArchive()));
        if (!sims.back()->Start())
            throw std::runtime_error("simulator: " + sims.back()->Error());
        arguments.insert(arguments.end(), {"--port", sims.back()->DevicePath()});
    }
    arguments.insert(arguments.end(), {"archive", "--page", "all"});
    double cpu = 0;
    long peakKb = 0;
    for (auto _ : state) {
        rusage usage{};
        std::string error;
        if (!RunProgram(arguments, usage, error))
            state.SkipWithError(("trelvo-cli failed: " + error).c_str());
        cpu += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
        peakKb = std::max(peakKb, usage.ru_maxrss);
    }
    state.counters["cpu_ms_per_port"] =
        benchmark::Counter(cpu * 1e3 / instruments, benchmark::Counter::kAvgIterations);
    state.counters["peak_kb_per_port"] = static_cast<double>(peakKb) / instruments;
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
    TTrafficBuffer trace(200'000);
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
    for (const int instruments : InstrumentCounts)
        benchmark::RegisterBenchmark(("ArchiveOf" + std::to_string(instruments)).c_str(), ArchiveOfInstruments, instruments)
            ->Iterations(2)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    TRatioReporter reporter = RunBenchmarks(argc, argv);

    const double plain = reporter.Counters["ObservedRead:plain_us"];
    const double observed = reporter.Counters["ObservedRead:observed_us"];
    if (plain > 0 && observed > 0)
        std::printf("observer: one-word read observed %.1f us / unobserved %.1f us = %.3f\n", observed, plain,
                    observed / plain);
    const double one = reporter.Seconds["ArchiveOf1"];
    for (const int instruments : InstrumentCounts) {
        const std::string name = "ArchiveOf" + std::to_string(instruments);
        const double seconds = reporter.Seconds[name];
        if (one > 0 && seconds > 0)
            std::printf("(d) archive of %2d instruments at once %.3f s / of one alone %.3f s = %.3f%s; per port %.1f ms "
                        "of processor time, %.0f KiB of peak memory\n",
                        instruments, seconds, one, seconds / one, instruments == 16 ? " (goal <= 1.1)" : "",
                        reporter.Counters[name + ":cpu_ms_per_port"], reporter.Counters[name + ":peak_kb_per_port"]);
    }
    return 0;
}
