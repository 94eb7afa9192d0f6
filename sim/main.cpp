// trelvo-sim: a simulated instrument on a pseudo-terminal, for running and testing Trelvo without hardware.
#include "serial/IntegerText.h"
#include "serial/OutputFile.h"
#include "serial/PrintableText.h"
#include "sim/Simulator.h"
#include "serial/StandardStreams.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace {

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TImage;
using trelvo::sim::TOptions;
using trelvo::sim::TSimulator;

// Returned by main for anything ParseCommandLine throws and when Start fails with
// ImageFileRefused. Any other failure to start returns 1, and so do Dump's write failures.
constexpr int UsageError = 2;  // also for an image file that cannot be used

// Written only by RequestStop and read only by main's wait loop. volatile std::sig_atomic_t is the
// type a signal handler may set and the interrupted code may read as a whole.
volatile std::sig_atomic_t StopRequested = 0;

// Does nothing but set the flag. TSimulator::Stop runs later on the main thread, because the
// handler may interrupt any code, Start included.
void RequestStop(int)
{
    StopRequested = 1;
}

// Printed as it stands for --help. The ranges it gives match the bounds passed to ParseInteger and
// ParseRate below, and its exit statuses match main's returns, so a change to one belongs in the
// other too.
const char* const Help = R"(Usage: trelvo-sim [OPTION]...
Plays a QZ5520 measuring instrument on a pseudo-terminal: prints the terminal's device path as the
first line of standard output, then answers the instrument's command set on it until SIGINT, SIGTERM
or SIGHUP. The application may close and open the device again at any time.

A program that held the device exclusively and was killed leaves the pseudo-terminal exclusive. When
the last program closes the device, the simulator clears that where it may (as root); elsewhere it
moves to a fresh pseudo-terminal, says so on standard error and moves its --link there. So reach it
through --link: the link path always names the device.

Options (a value may also follow an equals sign: --baud=19200):
  --link PATH         make PATH a symbolic link to the device, kept pointing at it; removed on exit.
                      An existing symbolic link at PATH is replaced; any other file there is an error.
  --image FILE        keep the instrument's identity and memory in FILE: read at start, and every
                      change saved before the write's checksum byte goes out (a new file in FILE's
                      folder that only its owner may open, flushed to disk, given FILE's mode and
                      owner, then renamed over FILE).
                      A write that cannot be saved gets no checksum byte and changes nothing; standard
                      error says why. When FILE is a symbolic link, its target is read and replaced.
                      A FILE that does not exist yet is created from the demonstration image.
  --dump FILE         write the demonstration image to FILE ('-': standard output) and exit.
  --trace FILE        write every byte on the line to FILE, one line each, in order: seconds since
                      start, '>' for a byte from the application or '<' for one from the instrument,
                      and the byte in hexadecimal ("    1.234567 > 42"). FILE is emptied at start.
  --baud N            give every byte its wire time at N baud, 10 bits a byte (50 to 4000000).
                      Without it the instrument answers as fast as it can.
  --latency MS        behave like a USB serial adapter's latency timer (FTDI: 16 ms unless the
                      application asks for low latency, then 1 ms): what the instrument sends
                      reaches the application only when MS ms (1 to 255) have passed since the
                      first byte not yet passed on, or at once when 62 bytes have collected.
  --abandon-after MS  drop an exchange left half-way once the application has been silent for MS ms
                      (1 to 60000, default 1000), and take the next byte as a command. The default is
                      ten times the application's read time-out for one byte (100 ms), so that the
                      pauses of a loaded machine never break an exchange; tests of what follows a
                      dropped exchange set a short one.
  --rate R            new readings per second (default 4; 0: the status never reports a reading).
  --centre CODE       the codes that GetCode returns scatter around CODE (0 to 65535, default 1200).
  --scatter N         codes lie within CODE - N and CODE + N (0 to 65535, default 6).
  --gap GAP           GetGap answers GAP - 1, GAP or GAP + 1 (0 to 65535, default 500).
  --seed N            the seed that fixes the sequence of codes (0 to 4294967295, default 1).
  --fault KIND        make exchanges fail in the way KIND (see "Fault kinds" below).
  --fault-when WHEN   once (the default): the next exchange the fault can act on; every:N: every
                      Nth of them; always: all of them. badsum acts on the exchanges that end with
                      a checksum byte, nak on the writes, cutoff:N on those in which the instrument
                      sends more than N bytes, the others on every exchange.
  --help              show this help and exit.

Fault kinds:
  silent              the command byte gets no answer at all
  noecho              the command is taken, but the instrument sends nothing
  wrongecho           the echo has its lowest bit flipped; nothing follows
  badsum              the checksum byte is one too high
  nak                 the acknowledgement before the first written word is 0x01
  cutoff:N            the instrument sends only the first N bytes of its part, echo included,
                      and nothing more

Image file format: plain text, one item a line; '#' starts a comment, blank lines are ignored.
  identity 20 3B 01 2C     part code, production month count, serial number high and low byte
  [RAM]                    then [EEPROM] and [SEEPROM]: the block the following rows belong to
  0x0020: 00 05 00 00 01 90 00 64 02 EE 00 FA 04 4C 01 90
                           a row: its address (a multiple of 0x10 below 0x1000), a colon and
                           exactly 16 bytes, all in hexadecimal
  rows 173                 how many rows the file lists, written first by the simulator
The identity line is required; rows that are not listed are zero. A file with a rows line must hold
exactly that many rows and end with a line break, so a file cut short is refused; a file without
one (hand-written, or from an older version) is read as it stands. Only a regular file of at most
1 MiB is read. A file that cannot be used is refused with the reason, and the line at fault.

Exit status: 0 after SIGINT, SIGTERM or SIGHUP; 1 when the simulator cannot start; 2 for a bad
command line or an image file that cannot be used.
)";

// Thrown by every parser below and caught only in main, which prints Message with a hint and exits
// with UsageError.
struct TUsageError {
    std::string Message;
};

// Checks text against lowest..highest through RangedInteger in 64-bit arithmetic, then narrows.
// For --latency 300 the message reads "--latency needs a whole number from 1 to 255, not '300'".
// std::to_string prints a uint16_t bound as a number, not as a character.
template <typename Number>
Number ParseInteger(const std::string& option, const std::string& text, Number lowest, Number highest)
{
    // Widening both bounds to std::int64_t keeps the seed's upper bound 4294967295 exact, which an
    // int could not hold.
    const TRangedInteger value = RangedInteger(text, static_cast<std::int64_t>(lowest), static_cast<std::int64_t>(highest));
    if (value.Fault != TIntegerFault::None)
        throw TUsageError{option + " needs a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest) + ", not '" +
                          text + "'"};
    // The value passed the range check, so it lies within Number's bounds and the cast keeps it
    // unchanged.
    return static_cast<Number>(value.Value);
}

// The whole text must be a number. strtod stops at the first character it cannot use, so "4x"
// leaves end on 'x' and is refused. NaN, infinities, negatives and anything above 1000000 are
// refused too, while "0" and "2.5" pass.
double ParseRate(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The empty test is needed because strtod on "" converts nothing, returns 0 and leaves end on
    // the terminator; the remaining checks alone would accept that as zero readings.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 || value > 1e6)
        throw TUsageError{option + " needs a number of readings per second from 0 to 1000000, not '" + text + "'"};
    return value;
}

// Sets only the kind, and for cutoff the byte count, in options.Fault. When and N are left to
// ParseFaultWhen, so the two options combine in either order, and a second --fault overrides the
// kind. "cutoff:3" gives SilentAfter with Bytes 3.
void ParseFault(const std::string& text, TOptions& options)
{
    static const std::map<std::string, TFault> kinds = {{"silent", TFault::Silent},       {"noecho", TFault::NoEcho},
                                                         {"wrongecho", TFault::WrongEcho}, {"badsum", TFault::WrongChecksum},
                                                         {"nak", TFault::NonZeroAck}};
    if (const auto kind = kinds.find(text); kind != kinds.end()) {
        options.Fault.Kind = kind->second;
    } else if (text.rfind("cutoff:", 0) == 0) {
        options.Fault.Kind = TFault::SilentAfter;
        options.Fault.Bytes = ParseInteger<int>("--fault cutoff:N", text.substr(7), 0, 255);
    } else {
        throw TUsageError{"unknown fault '" + text + "'; the faults are silent, noecho, wrongecho, badsum, nak and cutoff:N"};
    }
}

// "every:N" takes N from 1 up, so EveryNth never counts in steps of zero. once and always leave N
// as it was, where it has no effect.
void ParseFaultWhen(const std::string& text, TOptions& options)
{
    if (text == "once") {
        options.Fault.When = TFaultWhen::Once;
    } else if (text == "always") {
        options.Fault.When = TFaultWhen::Always;
    } else if (text.rfind("every:", 0) == 0) {
        options.Fault.When = TFaultWhen::EveryNth;
        options.Fault.N = ParseInteger<int>("--fault-when every:N", text.substr(6), 1, 1'000'000'000);
    } else {
        throw TUsageError{"unknown --fault-when '" + text + "'; it is once, every:N or always"};
    }
}

// What ParseCommandLine yields: the simulator options; a non-empty Dump path, meaning write the
// demonstration image and exit; and Help, which main checks before Dump.
struct TCommandLine {
    TOptions Options;
    std::string Dump;
    bool Help = false;
};

// Walks argv once, taking each option's value either after an equals sign or from the next
// argument, and applies it at once, so a repeated option's last value wins. "--baud=19200" and
// "--baud 19200" both set Baud to 19200. An unknown name, a stray word or a missing value throws
// TUsageError.
TCommandLine ParseCommandLine(int argc, char** argv)
{
    TCommandLine line;
    auto& o = line.Options;
    // The setters receive the option name so that messages quote it as given. They capture line
    // and its Options by reference, which holds because the map is used only within this call.
    const std::map<std::string, std::function<void(const std::string&, const std::string&)>> valued = {
        {"--link", [&](auto&, auto& v) { o.LinkPath = v; }},
        {"--image", [&](auto&, auto& v) { o.ImageFile = v; }},
        {"--dump", [&](auto&, auto& v) { line.Dump = v; }},
        {"--trace", [&](auto&, auto& v) { o.TraceFile = v; }},
        {"--baud", [&](auto& n, auto& v) { o.Baud = ParseInteger<int>(n, v, 50, 4'000'000); }},
        {"--latency", [&](auto& n, auto& v) { o.LatencyMs = ParseInteger<int>(n, v, 1, 255); }},
        {"--abandon-after", [&](auto& n, auto& v) { o.AbandonAfterMs = ParseInteger<int>(n, v, 1, 60'000); }},
        {"--rate", [&](auto& n, auto& v) { o.Readings.RatePerSecond = ParseRate(n, v); }},
        {"--centre", [&](auto& n, auto& v) { o.Readings.CodeCentre = ParseInteger<std::uint16_t>(n, v, 0, 0xFFFF); }},
        {"--scatter", [&](auto& n, auto& v) { o.Readings.CodeScatter = ParseInteger<std::uint16_t>(n, v, 0, 0xFFFF); }},
        {"--gap", [&](auto& n, auto& v) { o.Readings.Gap = ParseInteger<std::uint16_t>(n, v, 0, 0xFFFF); }},
        {"--seed", [&](auto& n, auto& v) { o.Seed = ParseInteger<std::uint32_t>(n, v, 0, 0xFFFFFFFF); }},
        {"--fault", [&](auto&, auto& v) { ParseFault(v, o); }},
        {"--fault-when", [&](auto&, auto& v) { ParseFaultWhen(v, o); }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool hasValue = false;
        // Only arguments starting with "--" are split, and at the first '=': "--link=a=b" yields
        // the value "a=b", while a bare "x=y" stays whole and is reported as an unexpected
        // argument.
        if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        // --help takes no value: "--help=yes" keeps hasValue set, falls through to the table,
        // finds no entry there and is refused as an unknown option.
        if (name == "--help" && !hasValue) {
            line.Help = true;
            continue;
        }
        const auto option = valued.find(name);
        if (option == valued.end())
            throw TUsageError{name.rfind("-", 0) == 0 ? "unknown option '" + name + "'" : "unexpected argument '" + name + "'"};
        if (!hasValue) {
            if (i + 1 >= argc)
                throw TUsageError{name + " needs a value"};
            // The next argument is taken whatever it looks like, so "--link --trace" makes
            // "--trace" the link path.
            value = argv[++i];
        }
        // Refuses "--link=" and an empty next argument alike, so no option is ever set to an empty
        // string; for the path options an empty string means none was given.
        if (value.empty())
            throw TUsageError{name + " needs a value"};
        option->second(name, value);
    }
    return line;
}

// Writes the demonstration image in ToText's format, the same format an --image file is read in.
// Any write failure returns 1 rather than UsageError, since the command line itself was fine.
int Dump(const std::string& path)
{
    const std::string text = TImage::Demo().ToText();
    if (path == "-") {
        // Output may sit in stdout's buffer, so a failing write can surface only at fflush; both
        // are checked before success is reported.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            std::fputs("trelvo-sim: cannot write the image to standard output\n", stderr);
            return 1;
        }
        return 0;
    }
    // Written whole or not at all, and never through a link that another user planted at the name.
    if (const auto failure = ReplaceFile(path, text)) {
        // ReplaceFile yields a reason only on failure, and that reason is printed after the path.
        std::fprintf(stderr, "trelvo-sim: cannot write %s: %s\n", PrintableText(path).c_str(), failure->c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Runs in a fixed order: standard streams, command line, --help, --dump, stop signals, simulator
// start, device path on stdout, then a wait for a stop signal and the simulator's stop.
int main(int argc, char** argv)
{
    // Before anything opens a file or a device, so that none of them can become a standard descriptor.
    OpenMissingStandardStreams();
    TCommandLine line;
    try {
        // Every option is validated here, before the simulator is constructed, so a bad option
        // leaves no device, link or trace file behind.
        line = ParseCommandLine(argc, argv);
    } catch (const TUsageError& error) {
        std::fprintf(stderr, "trelvo-sim: %s\nTry 'trelvo-sim --help' for the options.\n", error.Message.c_str());
        return UsageError;
    }
    if (line.Help) {
        std::fputs(Help, stdout);
        return 0;
    }
    // --dump wins over every other option except --help; the other options are parsed and checked
    // but not used.
    if (!line.Dump.empty())
        return Dump(line.Dump);

    // While the simulator starts a stop signal is only noted, so that none is held back while the image loads;
    // then the main thread waits for one.
    sigset_t stopSignals;
    // stopSignals collects the three stop signals for the wait below. Each handler is installed
    // with an empty mask and no flags, so each signal only sets the flag.
    sigemptyset(&stopSignals);
    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &stop, nullptr);
        sigaddset(&stopSignals, signal);
    }
    // With SIGPIPE ignored, a write to a pipe whose reader has gone returns an error instead of
    // ending the process, for instance when whoever read the device path from stdout has quit.
    std::signal(SIGPIPE, SIG_IGN);

    struct stat info {};
    // Checked before Start, which creates a missing image file, so the note below is printed only
    // when this run made the file. A stat failure of any kind counts as missing here.
    const bool creatingImage = !line.Options.ImageFile.empty() && stat(line.Options.ImageFile.c_str(), &info) != 0;
    TSimulator simulator(line.Options);
    if (!simulator.Start()) {
        std::fprintf(stderr, "trelvo-sim: %s\n", simulator.Error().c_str());
        // An unusable image file counts as a usage error (2), any other failure to start as 1, as
        // the help text states.
        return simulator.ImageFileRefused() ? UsageError : 1;
    }
    if (creatingImage)
        std::fprintf(stderr, "trelvo-sim: created %s from the demonstration image\n", line.Options.ImageFile.c_str());
    // The device path is the first line on stdout and is flushed at once. When stdout is a pipe it
    // is fully buffered, and a script waiting for the path would otherwise see nothing.
    std::printf("%s\n", simulator.DevicePath().c_str());
    std::fflush(stdout);

    sigset_t waiting;
    // Blocking the stop signals, and saving the old mask in waiting, closes the gap between
    // testing the flag and waiting. A signal that arrives after the test stays pending and is
    // delivered inside sigsuspend, which restores waiting while it sleeps. One that came earlier
    // has already set the flag.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &waiting);
    while (!StopRequested)
        sigsuspend(&waiting);
    // Stop runs on the main thread, which started the simulator, as the header asks of Start and
    // Stop. It removes the --link and closes the trace before main returns 0.
    simulator.Stop();
    return 0;
}
