// The instrument's side of the link: a pseudo-terminal, a worker thread and the byte-driven exchange.
#include "sim/Simulator.h"

#include "sim/ImageFile.h"
#include "serial/OutputFile.h"
#include "serial/PrintableText.h"
#include "sim/PseudoTerminal.h"
#include "serial/TraceFormat.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::sim {

namespace {

using TNanoseconds = std::int64_t;

constexpr TNanoseconds Millisecond = 1'000'000;
// Sleeping ends this long before a byte is due; the rest is spun, for a precise start of every byte. The spin
// yields the processor on every turn, so that many simulators on a few cores do not take it from each other
// (or from the program they serve) while they wait.
constexpr TNanoseconds FinalSpin = 80'000;
constexpr std::size_t TraceLimit = 1u << 20;

TNanoseconds Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<TNanoseconds>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepUntil(TNanoseconds deadline)
{
    if (deadline - Now() > FinalSpin) {
        const TNanoseconds wake = deadline - FinalSpin;
        const timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (Now() < deadline)
        sched_yield();
}

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The 8-bit sum with end-around carry.
std::uint8_t AddToSum(std::uint8_t sum, std::uint8_t byte)
{
    int total = sum + byte;
    if (total > 255)
        total -= 255;
    return static_cast<std::uint8_t>(total);
}

std::uint64_t Mixed(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint16_t Clamped(std::int64_t value)
{
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 0xFFFF));
}

enum class TKind { Read, Write, Status, Close };
enum class TSource { Identity, Memory, Code, Gap };

struct TCommand {
    TKind Kind = TKind::Close;
    TSource Source = TSource::Identity;
    TBlock Block = TBlock::Ram;
    int Words = 0;
    bool HasAddress = false;
    bool HasChecksum = false;

    // How many bytes the instrument sends in this exchange, echo included.
    int InstrumentBytes() const
    {
        switch (Kind) {
        case TKind::Read:
            return 1 + 2 * Words + (HasChecksum ? 1 : 0);
        case TKind::Write:
            return 1 + Words + 1;
        case TKind::Status:
            return 3;
        case TKind::Close:
            return 1;
        }
        return 0;
    }
};

std::optional<TCommand> Decode(std::uint8_t byte)
{
    switch (byte) {
    case 0x01:
        return TCommand{TKind::Read, TSource::Identity, TBlock::Ram, 2, false, true};
    case 0x81:
        return TCommand{TKind::Write, TSource::Identity, TBlock::Ram, 2, false, true};
    case 0xAA:
        return TCommand{TKind::Read, TSource::Identity, TBlock::Ram, 2, false, false};
    case 0x04:
        return TCommand{TKind::Read, TSource::Gap, TBlock::Ram, 1, false, false};
    case 0x06:
        return TCommand{TKind::Read, TSource::Code, TBlock::Ram, 1, false, false};
    case 0x07:
        return TCommand{TKind::Status, TSource::Identity, TBlock::Ram, 0, false, true};
    case 0x55:
        return TCommand{TKind::Close, TSource::Identity, TBlock::Ram, 0, false, false};
    default:
        break;
    }
    // Memory access: bit 7 the direction, bits 5 and 6 the block, the low bits the number of words.
    const int block = (byte >> 5) & 0x03;
    const int words = byte & 0x1F;
    if (block == 0 || words < 1 || words > 2)
        return std::nullopt;
    return TCommand{(byte & 0x80) ? TKind::Write : TKind::Read, TSource::Memory, static_cast<TBlock>(block), words, true, true};
}

bool FaultActsOn(const TFaultPlan& plan, const TCommand& command)
{
    switch (plan.Kind) {
    case TFault::None:
        return false;
    case TFault::WrongChecksum:
        return command.HasChecksum;
    case TFault::NonZeroAck:
        return command.Kind == TKind::Write;
    case TFault::SilentAfter:
        return command.InstrumentBytes() > plan.Bytes;
    case TFault::Silent:
    case TFault::NoEcho:
    case TFault::WrongEcho:
        return true;
    }
    return false;
}

}  // namespace

struct TSimulator::TState {
    explicit TState(TOptions options) : Options(std::move(options)) {}

    // Set before the worker starts and read-only while it runs.
    TOptions Options;
    TImageFile File;  // resolved when Options.ImageFile is set
    bool ImageFileRefused = false;
    int Wake = -1;
    std::FILE* TraceFile = nullptr;

    // The worker's while it runs: the line, and a watch on its device for programs opening it.
    TPseudoTerminal Line;
    int Watch = -1;
    int Watched = -1;
    bool LinkMade = false;
    TNanoseconds Started = 0;
    TNanoseconds ByteTime = 0;
    TNanoseconds AbandonAfter = 0;
    std::thread Worker;

    mutable std::mutex Mutex;
    // Guarded by Mutex.
    std::string DevicePath;
    std::string Error;
    TImage Image;
    TFaultPlan Fault;
    int FaultExchanges = 0;
    TReadings Readings;
    std::deque<std::uint16_t> Queue;
    TNanoseconds ReadingsSince = 0;
    std::int64_t ReadingsTaken = 0;
    std::uint64_t CodesGenerated = 0;
    std::uint64_t LastReading = 0;
    std::deque<TTraceEntry> Trace;
    int Exchanges = 0;

    // The worker's own: the exchange in progress and the line clock.
    enum class TPhase { Idle, Address, Data };
    struct TExchange {
        TPhase Phase = TPhase::Idle;
        TCommand Command;
        int Address = 0;
        int AddressBytes = 0;
        std::array<std::uint8_t, 4> Data{};
        int DataBytes = 0;
        std::uint8_t Sum = 0;
        int Sent = 0;
        int SendLimit = INT_MAX;
        bool WrongSum = false;
        bool NonZeroAck = false;
    } Exchange;
    TNanoseconds LineBusyUntil = 0;
    TNanoseconds LastActivity = 0;
    std::vector<std::uint8_t> Out;
    TNanoseconds StepAt = 0;  // when the byte being answered was heard
    // The adapter's latency timer: bytes the instrument sent that the application has not got yet.
    TNanoseconds Latency = 0;
    std::vector<std::uint8_t> Held;
    TNanoseconds HeldSince = 0;

    bool LoadImageFile(std::string& error);
    bool OpenLine(std::string& error);
    void Run();
    bool ReleaseDevice();
    void MoveToFreshLine();
    int OpenedSinceLastLook();
    bool NobodyHoldsTheDevice() const;
    void Receive(const std::uint8_t* bytes, std::size_t count);
    void Step(std::uint8_t byte);
    void BeginExchange(std::uint8_t byte);
    void Answer();
    void Send(std::uint8_t byte, bool summed);
    void SendChecksum();
    bool Commit();
    bool ChangeImage(const std::function<void(TImage&)>& change);
    void SendPaced(std::uint8_t byte, TNanoseconds readyAt);
    void Deliver(const std::uint8_t* bytes, std::size_t count, TNanoseconds at);
    void DeliverHeld();
    TNanoseconds HeldUntil() const { return Held.empty() ? INT64_MAX : HeldSince + Latency; }
    void AddTrace(bool fromHost, std::uint8_t byte, TNanoseconds at);
    std::int64_t ReadingsProduced() const;
    bool ReadingReady() const;
    std::uint16_t TakeCode();
    std::uint16_t CurrentGap() const;
    bool Saved(const TImage& image);
    void Close();
};

void TSimulator::TState::Run()
{
    // Signals are for the thread that owns the simulator.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    prctl(PR_SET_TIMERSLACK, 1UL);
    // While nobody holds the device the master reports a hang-up at every look: then only an open of the
    // device, which the watch reports, is waited for.
    bool nobodyThere = false;
    std::uint8_t input[256];
    for (;;) {
        pollfd waits[3] = {{Wake, POLLIN, 0}, {nobodyThere ? -1 : Line.Master(), POLLIN, 0}, {Watch, POLLIN, 0}};
        // Held bytes go when the adapter's timer runs out.
        const TNanoseconds wait = Held.empty() ? -1 : std::max<TNanoseconds>(HeldUntil() - Now(), 0);
        const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
        const int ready = ppoll(waits, 3, wait < 0 ? nullptr : &timeout, nullptr);
        if (!Held.empty() && Now() >= HeldUntil())
            DeliverHeld();
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue;
        if (waits[0].revents)
            break;
        if (waits[2].revents && OpenedSinceLastLook() > 0)
            nobodyThere = false;
        if (waits[1].revents & POLLIN) {
            const ssize_t n = read(Line.Master(), input, sizeof input);
            if (n > 0)
                Receive(input, static_cast<std::size_t>(n));
        } else if (waits[1].revents & (POLLHUP | POLLERR)) {
            nobodyThere = ReleaseDevice();
        }
    }
}

// The last program has closed the device. One that was killed may have left it exclusive: on a
// pseudo-terminal the flag lasts as long as the master, and would keep every other user out. It is
// cleared where we may (an open of an exclusive device succeeds only with the privilege to clear it);
// elsewhere the instrument moves to a fresh pseudo-terminal. Returns whether the device is still closed.
bool TSimulator::TState::ReleaseDevice()
{
    for (;;) {
        const int fd = open(Line.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EBUSY) {
            MoveToFreshLine();
            return NobodyHoldsTheDevice();
        }
        if (fd >= 0) {
            ioctl(fd, TIOCNXCL);
            close(fd);
        }
        // Our own open shows in the watch; another one means a program came and went meanwhile.
        const int others = OpenedSinceLastLook() - (fd >= 0 ? 1 : 0);
        if (!NobodyHoldsTheDevice())
            return false;
        if (others <= 0)
            return true;
    }
}

void TSimulator::TState::MoveToFreshLine()
{
    TPseudoTerminal fresh;
    std::string error;
    if (!fresh.Open(error) || fcntl(fresh.Master(), F_SETFL, fcntl(fresh.Master(), F_GETFL) | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "trelvo-sim: %s is left exclusive and no fresh pseudo-terminal can replace it: %s\n", Line.Path().c_str(),
                     error.empty() ? std::strerror(errno) : error.c_str());
        return;
    }
    inotify_rm_watch(Watch, Watched);
    Watched = inotify_add_watch(Watch, fresh.Path().c_str(), IN_OPEN);
    OpenedSinceLastLook();
    std::string moved;
    if (LinkMade) {
        // Only our own link moves: someone may have pointed the path elsewhere meanwhile. The new link
        // is made beside it and renamed over it, so that the path always names a device.
        char target[PATH_MAX] = {};
        const ssize_t length = readlink(Options.LinkPath.c_str(), target, sizeof target - 1);
        const std::string beside = Options.LinkPath + ".new." + std::to_string(getpid());
        if (length > 0 && Line.Path() == std::string(target, static_cast<std::size_t>(length)) &&
            symlink(fresh.Path().c_str(), beside.c_str()) == 0) {
            if (rename(beside.c_str(), Options.LinkPath.c_str()) == 0)
                moved = "; " + Options.LinkPath + " follows it";
            else
                unlink(beside.c_str());
        }
    }
    std::fprintf(stderr, "trelvo-sim: %s was left exclusive by a program that did not release it; the instrument is now on %s%s\n",
                 Line.Path().c_str(), fresh.Path().c_str(), moved.c_str());
    Line = std::move(fresh);
    std::lock_guard lock(Mutex);
    DevicePath = Line.Path();
}

// How many times the device has been opened since the last look; a lost count counts as an open.
int TSimulator::TState::OpenedSinceLastLook()
{
    int opens = 0;
    alignas(inotify_event) char events[4096];
    ssize_t n = 0;
    while ((n = read(Watch, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            opens += (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opens;
}

// The master reports a hang-up, and there is nothing left to read: no program holds the device.
bool TSimulator::TState::NobodyHoldsTheDevice() const
{
    pollfd line{Line.Master(), POLLIN, 0};
    return poll(&line, 1, 0) == 1 && (line.revents & POLLHUP) && !(line.revents & POLLIN);
}

void TSimulator::TState::Receive(const std::uint8_t* bytes, std::size_t count)
{
    const TNanoseconds readAt = Now();
    for (std::size_t i = 0; i < count; ++i) {
        TNanoseconds heardAt = readAt;
        if (ByteTime) {
            heardAt = std::max(readAt, LineBusyUntil) + ByteTime;
            LineBusyUntil = heardAt;
        }
        if (Exchange.Phase != TPhase::Idle && readAt - LastActivity > AbandonAfter)
            Exchange.Phase = TPhase::Idle;
        LastActivity = readAt;
        {
            std::lock_guard lock(Mutex);
            StepAt = heardAt;
            AddTrace(true, bytes[i], heardAt);
            Step(bytes[i]);
        }
        if (ByteTime) {
            // The answer to one byte is ready at once and goes out back to back.
            const TNanoseconds readyAt = Now();
            for (std::uint8_t byte : Out)
                SendPaced(byte, readyAt);
            Out.clear();
        }
    }
    if (!Out.empty()) {
        Deliver(Out.data(), Out.size(), Now());
        Out.clear();
        LastActivity = Now();
    }
    if (TraceFile)
        std::fflush(TraceFile);
}

void TSimulator::TState::SendPaced(std::uint8_t byte, TNanoseconds readyAt)
{
    const TNanoseconds start = std::max(readyAt, LineBusyUntil);
    const TNanoseconds end = start + ByteTime;
    if (HeldUntil() < end) {
        SleepUntil(HeldUntil());
        DeliverHeld();
    }
    SleepUntil(end);
    Deliver(&byte, 1, end);
    LineBusyUntil = end;
    LastActivity = Now();
    std::lock_guard lock(Mutex);
    AddTrace(false, byte, end);
}

// Passes the instrument's bytes to the application, through the adapter's latency timer when there is one.
void TSimulator::TState::Deliver(const std::uint8_t* bytes, std::size_t count, TNanoseconds at)
{
    if (!Latency) {
        // A full terminal queue drops what does not fit, as an overrun on a real line does.
        [[maybe_unused]] const ssize_t written = write(Line.Master(), bytes, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (Held.empty())
            HeldSince = at;
        Held.push_back(bytes[i]);
        if (Held.size() >= static_cast<std::size_t>(AdapterPacketBytes))
            DeliverHeld();
    }
}

void TSimulator::TState::DeliverHeld()
{
    [[maybe_unused]] const ssize_t written = write(Line.Master(), Held.data(), Held.size());
    Held.clear();
}

void TSimulator::TState::Step(std::uint8_t byte)
{
    auto& x = Exchange;
    // The application waits for every byte of ours before it sends its next one, and gives up the exchange
    // when one does not come: after a byte we withheld, what comes next begins a new exchange.
    if (x.Phase != TPhase::Idle && x.Sent > x.SendLimit)
        x.Phase = TPhase::Idle;
    switch (x.Phase) {
    case TPhase::Idle:
        BeginExchange(byte);
        return;
    case TPhase::Address:
        x.Sum = AddToSum(x.Sum, byte);
        x.Address = (x.Address << 8 | byte) & (BlockSize - 1);
        if (++x.AddressBytes == 2)
            Answer();
        return;
    case TPhase::Data:
        x.Sum = AddToSum(x.Sum, byte);
        x.Data[static_cast<std::size_t>(x.DataBytes++)] = byte;
        if (x.DataBytes % 2 != 0)
            return;
        if (x.DataBytes / 2 < x.Command.Words) {
            Send(0x00, true);
            return;
        }
        x.Phase = TPhase::Idle;
        // The checksum byte tells the application that the write is done: not before the memory holds it.
        if (Commit())
            SendChecksum();
        return;
    }
}

void TSimulator::TState::BeginExchange(std::uint8_t byte)
{
    const auto command = Decode(byte);
    if (!command)
        return;
    ++Exchanges;
    TFault fault = TFault::None;
    if (FaultActsOn(Fault, *command)) {
        ++FaultExchanges;
        const bool due = Fault.When != TFaultWhen::EveryNth || FaultExchanges % std::max(Fault.N, 1) == 0;
        if (due)
            fault = Fault.Kind;
        if (due && Fault.When == TFaultWhen::Once)
            Fault.Kind = TFault::None;
    }
    if (fault == TFault::Silent)
        return;

    auto& x = Exchange;
    x = TExchange{};
    x.Command = *command;
    x.SendLimit = fault == TFault::NoEcho ? 0 : fault == TFault::SilentAfter ? Fault.Bytes : INT_MAX;
    x.WrongSum = fault == TFault::WrongChecksum;
    x.NonZeroAck = fault == TFault::NonZeroAck;
    if (fault == TFault::WrongEcho) {
        Send(byte ^ 0x01, false);
        return;
    }
    Send(byte, false);
    if (command->HasAddress) {
        x.Phase = TPhase::Address;
        return;
    }
    Answer();
}

// What follows the echo and the address: the words read, or the first acknowledgement of a write.
void TSimulator::TState::Answer()
{
    auto& x = Exchange;
    x.Phase = TPhase::Idle;
    switch (x.Command.Kind) {
    case TKind::Close:
        return;
    case TKind::Status:
        Send(ReadingReady() ? 1 : 0, true);
        SendChecksum();
        return;
    case TKind::Write:
        if (x.NonZeroAck) {
            Send(0x01, false);
            return;
        }
        Send(0x00, true);
        x.Phase = TPhase::Data;
        return;
    case TKind::Read:
        break;
    }
    std::array<std::uint8_t, 4> words{};
    switch (x.Command.Source) {
    case TSource::Identity:
        words = Image.Identity;
        break;
    case TSource::Memory:
        for (int i = 0; i < 2 * x.Command.Words; ++i)
            words[static_cast<std::size_t>(i)] = Image.At(x.Command.Block, x.Address + i);
        break;
    case TSource::Code: {
        const std::uint16_t code = TakeCode();
        words = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
        break;
    }
    case TSource::Gap: {
        const std::uint16_t gap = CurrentGap();
        words = {static_cast<std::uint8_t>(gap >> 8), static_cast<std::uint8_t>(gap & 0xFF)};
        break;
    }
    }
    for (int i = 0; i < 2 * x.Command.Words; ++i)
        Send(words[static_cast<std::size_t>(i)], true);
    if (x.Command.HasChecksum)
        SendChecksum();
}

void TSimulator::TState::Send(std::uint8_t byte, bool summed)
{
    auto& x = Exchange;
    if (summed)
        x.Sum = AddToSum(x.Sum, byte);
    if (x.Sent++ >= x.SendLimit)
        return;
    Out.push_back(byte);
    if (!ByteTime)
        AddTrace(false, byte, StepAt);
}

void TSimulator::TState::SendChecksum()
{
    Send(static_cast<std::uint8_t>(Exchange.Sum + (Exchange.WrongSum ? 1 : 0)), false);
}

bool TSimulator::TState::Commit()
{
    const auto& x = Exchange;
    return ChangeImage([&](TImage& image) {
        for (int i = 0; i < 2 * x.Command.Words; ++i) {
            const auto index = static_cast<std::size_t>(i);
            (x.Command.Source == TSource::Identity ? image.Identity[index] : image.At(x.Command.Block, x.Address + i)) = x.Data[index];
        }
    });
}

// With Mutex held. The change counts only once the image file, if any, holds it.
bool TSimulator::TState::ChangeImage(const std::function<void(TImage&)>& change)
{
    TImage changed = Image;
    change(changed);
    if (changed == Image)
        return true;
    if (!Saved(changed))
        return false;
    Image = changed;
    return true;
}

void TSimulator::TState::AddTrace(bool fromHost, std::uint8_t byte, TNanoseconds at)
{
    const auto micros = std::max<TNanoseconds>(at - Started, 0) / 1000;
    if (Trace.size() >= TraceLimit)
        Trace.pop_front();
    Trace.push_back(TTraceEntry{fromHost, byte, std::chrono::microseconds(micros)});
    if (TraceFile)
        std::fputs(FormatTraceLine(fromHost ? TByteDirection::Sent : TByteDirection::Received, byte,
                             std::chrono::microseconds(micros)).c_str(),
                   TraceFile);
}

// Readings appear at a steady rate; the instrument holds only the newest one.
std::int64_t TSimulator::TState::ReadingsProduced() const
{
    if (Readings.RatePerSecond <= 0)
        return 0;
    return static_cast<std::int64_t>(static_cast<double>(StepAt - ReadingsSince) * Readings.RatePerSecond / 1e9);
}

bool TSimulator::TState::ReadingReady() const
{
    return !Queue.empty() || ReadingsProduced() > ReadingsTaken;
}

std::uint16_t TSimulator::TState::TakeCode()
{
    if (!Queue.empty()) {
        const std::uint16_t code = Queue.front();
        Queue.pop_front();
        return code;
    }
    ReadingsTaken = std::max(ReadingsTaken, ReadingsProduced());
    LastReading = CodesGenerated++;
    const std::int64_t spread = 2 * static_cast<std::int64_t>(Readings.CodeScatter) + 1;
    const auto offset = static_cast<std::int64_t>(Mixed(Options.Seed * 0x100000001ull + LastReading) % static_cast<std::uint64_t>(spread));
    return Clamped(Readings.CodeCentre + offset - Readings.CodeScatter);
}

std::uint16_t TSimulator::TState::CurrentGap() const
{
    const auto offset = static_cast<std::int64_t>(Mixed(~(Options.Seed * 0x100000001ull + LastReading)) % 3);
    return Clamped(Readings.Gap + offset - 1);
}

bool TSimulator::TState::Saved(const TImage& image)
{
    if (Options.ImageFile.empty())
        return true;
    std::string error;
    if (File.Save(image, error))
        return true;
    Error = "the image file " + Options.ImageFile + " is not saved, so the change is not made: " + error;
    std::fprintf(stderr, "trelvo-sim: %s\n", Error.c_str());
    return false;
}

// Loads the image file, or makes it from the starting image when there is none yet.
bool TSimulator::TState::LoadImageFile(std::string& error)
{
    const std::string& path = Options.ImageFile;
    std::string why;
    if (!File.Resolve(path, why)) {
        error = why;
    } else if (!File.Existed()) {
        if (File.Save(Image, why))
            return true;
        error = "cannot create the image file " + path + ": " + why;
    } else if (const auto image = File.Load(why)) {
        std::lock_guard lock(Mutex);
        Image = *image;
        return true;
    } else {
        error = "the image file " + path + " cannot be used: " + why;
    }
    std::lock_guard lock(Mutex);
    ImageFileRefused = true;
    return false;
}

// The pseudo-terminal, the events that wake the worker, the watch on the device and the link to it.
bool TSimulator::TState::OpenLine(std::string& error)
{
    const auto fail = [&](const std::string& why) {
        error = why + ": " + std::strerror(errno);
        return false;
    };
    if (!Line.Open(error))
        return false;
    if (fcntl(Line.Master(), F_SETFL, fcntl(Line.Master(), F_GETFL) | O_NONBLOCK) != 0)
        return fail("cannot set up the pseudo-terminal");
    Wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Wake < 0)
        return fail("cannot create an event");
    Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Watch < 0 || (Watched = inotify_add_watch(Watch, Line.Path().c_str(), IN_OPEN)) < 0)
        return fail("cannot watch " + Line.Path());
    {
        std::lock_guard lock(Mutex);
        DevicePath = Line.Path();
    }
    if (const auto& link = Options.LinkPath; !link.empty()) {
        struct stat info {};
        if (lstat(link.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode)) {
                error = link + " exists and is not a symbolic link";
                return false;
            }
            unlink(link.c_str());
        }
        if (symlink(Line.Path().c_str(), link.c_str()) != 0)
            return fail("cannot make the link " + link);
        LinkMade = true;
    }
    return true;
}

void TSimulator::TState::Close()
{
    if (Worker.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(Wake, &one, sizeof one);
        Worker.join();
    }
    Line.Close();
    for (int* fd : {&Wake, &Watch}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (TraceFile) {
        std::fclose(TraceFile);
        TraceFile = nullptr;
    }
    if (LinkMade) {
        // Only our own link goes: someone may have pointed the path elsewhere meanwhile.
        char target[PATH_MAX] = {};
        const ssize_t length = readlink(Options.LinkPath.c_str(), target, sizeof target - 1);
        std::lock_guard lock(Mutex);
        if (length > 0 && DevicePath == std::string(target, static_cast<std::size_t>(length)))
            unlink(Options.LinkPath.c_str());
        LinkMade = false;
    }
}

TSimulator::TSimulator(TOptions options) : State(std::make_unique<TState>(std::move(options)))
{
    State->Image = State->Options.Image;
    State->Readings = State->Options.Readings;
    State->Fault = State->Options.Fault;
}

TSimulator::~TSimulator()
{
    Stop();
}

bool TSimulator::Start()
{
    auto& s = *State;
    if (s.Worker.joinable()) {
        std::lock_guard lock(s.Mutex);
        s.Error = "the simulator is already running";
        return false;
    }
    const auto fail = [&](const std::string& why) {
        s.Close();
        std::lock_guard lock(s.Mutex);
        s.Error = why;
        return false;
    };
    {
        std::lock_guard lock(s.Mutex);
        s.Error.clear();
        s.ImageFileRefused = false;
    }
    if (s.Options.Baud < 0)
        return fail("the baud rate must be positive");
    if (s.Options.LatencyMs < 0)
        return fail("the latency must not be negative");
    if (s.Options.AbandonAfterMs <= 0)
        return fail("the time after which an exchange is abandoned must be positive");
    std::string error;
    if (!s.Options.ImageFile.empty() && !s.LoadImageFile(error))
        return fail(error);
    if (!s.OpenLine(error))
        return fail(error);
    if (!s.Options.TraceFile.empty()) {
        // Never through a link that another user planted at the name.
        const std::string what = "cannot create the trace file " + PrintableText(s.Options.TraceFile);
        std::string failure;
        const int descriptor = OpenOutputFile(s.Options.TraceFile, failure);
        if (descriptor < 0)
            return fail(what + ": " + failure);
        s.TraceFile = fdopen(descriptor, "w");
        if (!s.TraceFile) {
            const std::string reason = SystemError(what);
            close(descriptor);
            return fail(reason);
        }
    }

    s.Started = Now();
    // Rounded up: the line is never faster than the real one.
    s.ByteTime = s.Options.Baud > 0 ? (10'000'000'000LL + s.Options.Baud - 1) / s.Options.Baud : 0;
    s.Latency = static_cast<TNanoseconds>(s.Options.LatencyMs) * Millisecond;
    s.AbandonAfter = static_cast<TNanoseconds>(s.Options.AbandonAfterMs) * Millisecond;
    s.Held.clear();
    s.LineBusyUntil = s.Started;
    s.LastActivity = s.Started;
    s.Exchange = {};
    {
        std::lock_guard lock(s.Mutex);
        s.ReadingsSince = s.Started;
        s.ReadingsTaken = 0;
    }
    s.Worker = std::thread([&s] { s.Run(); });
    return true;
}

bool TSimulator::ImageFileRefused() const
{
    std::lock_guard lock(State->Mutex);
    return State->ImageFileRefused;
}

void TSimulator::Stop()
{
    State->Close();
}

std::string TSimulator::Error() const
{
    std::lock_guard lock(State->Mutex);
    return State->Error;
}

std::string TSimulator::DevicePath() const
{
    std::lock_guard lock(State->Mutex);
    return State->DevicePath;
}

TImage TSimulator::Image() const
{
    std::lock_guard lock(State->Mutex);
    return State->Image;
}

bool TSimulator::SetImage(const TImage& image)
{
    return ChangeImage([&](TImage& held) { held = image; });
}

bool TSimulator::ChangeImage(const std::function<void(TImage&)>& change)
{
    std::lock_guard lock(State->Mutex);
    return State->ChangeImage(change);
}

void TSimulator::SetFault(const TFaultPlan& plan)
{
    std::lock_guard lock(State->Mutex);
    State->Fault = plan;
    State->FaultExchanges = 0;
}

void TSimulator::SetReadings(const TReadings& readings)
{
    std::lock_guard lock(State->Mutex);
    State->Readings = readings;
    State->ReadingsSince = Now();
    State->ReadingsTaken = 0;
}

void TSimulator::QueueCodes(const std::vector<std::uint16_t>& codes)
{
    std::lock_guard lock(State->Mutex);
    State->Queue.insert(State->Queue.end(), codes.begin(), codes.end());
}

std::vector<TTraceEntry> TSimulator::Trace() const
{
    std::lock_guard lock(State->Mutex);
    return {State->Trace.begin(), State->Trace.end()};
}

void TSimulator::ClearTrace()
{
    std::lock_guard lock(State->Mutex);
    State->Trace.clear();
}

std::vector<std::uint8_t> TSimulator::HostBytes() const
{
    std::vector<std::uint8_t> bytes;
    for (const auto& entry : Trace())
        if (entry.FromHost)
            bytes.push_back(entry.Byte);
    return bytes;
}

std::vector<std::uint8_t> TSimulator::InstrumentBytes() const
{
    std::vector<std::uint8_t> bytes;
    for (const auto& entry : Trace())
        if (!entry.FromHost)
            bytes.push_back(entry.Byte);
    return bytes;
}

int TSimulator::Exchanges() const
{
    std::lock_guard lock(State->Mutex);
    return State->Exchanges;
}

}  // namespace trelvo::sim
