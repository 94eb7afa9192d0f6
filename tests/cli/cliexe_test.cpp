// The trelvo-cli program as a script runs it: help, exit statuses, and a session with the trelvo-sim
// program whose line traffic both programs trace in the same format.
#include "serial/Commport.h"
#include "serial/PrintableText.h"
#include "tests/support/Program.h"
#include "sim/Simulator.h"
#include "tests/support/System.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TOptions;
using trelvo::sim::TSimulator;

namespace {

std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> TraceItems(const std::string& path)
{
    std::vector<std::string> items;
    std::istringstream lines(FileText(path));
    for (std::string line; std::getline(lines, line);)
        items.push_back(TraceItem(line));
    return items;
}

TEST(CommandLineProgram, HelpForTheProgramAndEveryCommand)
{
    TProgram general(CommandLineProgram(), {"--help"});
    ASSERT_TRUE(general.Started()) << CommandLineProgram();
    EXPECT_EQ(general.Finish(), 0);
    EXPECT_EQ(general.StandardOutput.rfind("Usage: trelvo-cli --port NAME", 0), 0u);
    for (const char* command :
         {"identity", "settings", "table", "archive", "memory", "readings", "records", "certificate", "ports"}) {
        TProgram help(CommandLineProgram(), {command, "--help"});
        EXPECT_EQ(help.Finish(), 0) << command;
        const bool portless = std::string_view(command) == "ports" || std::string_view(command) == "records" ||
                              std::string_view(command) == "certificate";
        const std::string port = portless ? "" : "--port NAME... ";
        EXPECT_EQ(help.StandardOutput.rfind("Usage: trelvo-cli " + port + command, 0), 0u)
            << help.StandardOutput;
        EXPECT_NE(general.StandardOutput.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

TEST(CommandLineProgram, VersionOfTheProject)
{
    TProgram version(CommandLineProgram(), {"--version"});
    EXPECT_EQ(version.Finish(), 0);
    EXPECT_EQ(version.StandardOutput, "trelvo-cli " TRELVO_VERSION "\n");
}

// The installed manual page: every command with its options, and nothing that points to a file the
// package does not install.
TEST(CommandLineProgram, ManualPageHoldsEveryCommand)
{
    const std::string page = BuiltProgram("cli", "trelvo-cli.1.gz");
    TProgram man("/bin/sh", {"-c", "LC_ALL=C MANWIDTH=200 exec man -l \"$0\"", page});
    EXPECT_EQ(man.Finish(), 0) << man.StandardError;
    const std::string& text = man.StandardOutput;
    EXPECT_EQ(text.find("README"), std::string::npos);
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"identity", {"--set"}},          {"settings", {"--set"}},
        {"table", {"--table", "--range", "--verify"}}, {"archive", {"--page", "--export"}},
        {"memory", {"--block", "--window"}}, {"readings", {"--count"}},
        {"records", {"--serial", "--since"}}, {"certificate", {"--serial", "--session", "--output"}}, {"ports", {}}};
    const std::size_t section = text.find("\nCOMMANDS\n");
    ASSERT_NE(section, std::string::npos) << text;
    for (const std::string option : {"--port", "--json", "--output-dir", "--trace", "--records", "--help", "--version"})
        EXPECT_NE(text.substr(0, section).find(option), std::string::npos) << option;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& [command, options] = commands[i];
        const std::size_t begin = text.find("\n   " + command + "\n", section);
        ASSERT_NE(begin, std::string::npos) << command << " has no part of its own:\n" << text.substr(section);
        const std::size_t end = i + 1 < commands.size() ? text.find("\n   " + commands[i + 1].first + "\n", begin) : text.size();
        const std::string part = text.substr(begin, end - begin);
        EXPECT_NE(part.find("Usage: trelvo-cli"), std::string::npos) << command;
        for (const std::string& option : options)
            EXPECT_NE(part.find(option), std::string::npos) << command << " " << option;
    }
}

TEST(CommandLineProgram, ExitStatuses)
{
    TSimulator good;
    TOptions silentOptions;
    silentOptions.Fault = {TFault::Silent, TFaultWhen::Always};
    TSimulator silent(silentOptions);
    ASSERT_TRUE(good.Start()) << good.Error();
    ASSERT_TRUE(silent.Start()) << silent.Error();

    TProgram done(CommandLineProgram(), {"--port", good.DevicePath(), "identity"});
    EXPECT_EQ(done.Finish(), 0);
    EXPECT_EQ(done.StandardOutput, good.DevicePath() + "\tidentity\tQZ5520\t32\t4\t12\t300\n" + good.DevicePath() +
                                       "\tstatus\t0\tdone\n");

    TProgram failed(CommandLineProgram(), {"--port", silent.DevicePath(), "settings"});
    EXPECT_EQ(failed.Finish(), 1);
    EXPECT_EQ(failed.StandardError,
              silent.DevicePath() + ": OpenSession error: echo of 0xAA: no answer within 100 ms\n");
    const std::vector<std::uint8_t> sentToSilent = silent.HostBytes();
    EXPECT_EQ(std::count(sentToSilent.begin(), sentToSilent.end(), 0x55), 1) << "the session end goes out once";

    TProgram usage(CommandLineProgram(), {"--port", good.DevicePath(), "archive", "--page", "8"});
    EXPECT_EQ(usage.Finish(), 2);
    EXPECT_EQ(usage.StandardOutput, "");
    EXPECT_EQ(usage.StandardError, "trelvo-cli: --page: '8' is out of range (0 to 7)\nTry 'trelvo-cli --help'.\n");

    TProgram unopened(CommandLineProgram(), {"--port", "/nonexistent/tty", "identity"});
    EXPECT_EQ(unopened.Finish(), 3);
    EXPECT_EQ(unopened.StandardError.rfind("/nonexistent/tty: Failed to open port: /nonexistent/tty (", 0), 0u)
        << unopened.StandardError;

    // An export with no page to export is no failed instrument.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    good.ChangeImage([](trelvo::sim::TImage& image) {
        for (int page = 0; page < 8; ++page)
            image.SetWord(trelvo::sim::TBlock::Seeprom, 0x400 + page * 0x100, 0);
    });
    TProgram nothing(CommandLineProgram(), {"--port", good.DevicePath(), "archive", "--export", dir.filePath("x.txt").toStdString()});
    EXPECT_EQ(nothing.Finish(), 4);
    EXPECT_EQ(nothing.StandardError, good.DevicePath() + ": Page Table Empty: no export file written\n");
    EXPECT_FALSE(std::filesystem::exists(dir.filePath("x.txt").toStdString()));

    // The worst of the ports'.
    TProgram both(CommandLineProgram(), {"--port", good.DevicePath(), "--port", silent.DevicePath(), "--json", "identity"});
    EXPECT_EQ(both.Finish(), 1);
    EXPECT_NE(both.StandardOutput.find("{\"port\":\"" + good.DevicePath() + "\",\"kind\":\"identity\""), std::string::npos);
}

// Records and trace lines that cannot be written (here: past a file size limit, as on a full disk) fail
// the run, even though the instrument answered everything.
TEST(CommandLineProgram, OutputThatCannotBeWrittenFailsTheRun)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    QTemporaryDir folder;
    const std::string dir = folder.path().toStdString();
    for (const std::vector<std::string>& output : {std::vector<std::string>{"--output-dir", dir + "/records"},
                                                   std::vector<std::string>{"--trace", dir + "/trace.txt"}}) {
        std::vector<std::string> arguments = {"--port", sim.DevicePath()};
        arguments.insert(arguments.end(), output.begin(), output.end());
        arguments.push_back("archive");
        int status = 0;
        std::string error;
        {
            const TFileSizeLimit diskFull(64);
            TProgram cli(CommandLineProgram(), arguments);
            status = cli.Finish();
            error = cli.StandardError;
        }
        EXPECT_EQ(status, 1) << output[0] << ": " << error;
        EXPECT_NE(error.find("cannot write"), std::string::npos) << output[0] << ": " << error;
    }
}

// Ctrl-C stops the readings at their next safe point: the session still ends on the line, and the status
// record and the exit status say that the run was stopped.
TEST(CommandLineProgram, SignalStopsTheReadingsAndEndsTheSession)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TProgram cli(CommandLineProgram(), {"--port", sim.DevicePath(), "readings", "--count", "100000"});
    const std::string port = sim.DevicePath() + "\t";
    EXPECT_EQ(cli.FirstLine().rfind(port + "identity\t", 0), 0u);
    EXPECT_EQ(cli.FirstLine().rfind(port + "reading\t1\t", 0), 0u);
    EXPECT_EQ(cli.Finish(SIGINT), 130) << cli.StandardError;
    EXPECT_EQ(cli.StandardOutput.substr(cli.StandardOutput.rfind(port)), port + "status\t130\tstopped\n");
    const std::vector<std::uint8_t> sent = sim.HostBytes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0x55) << "the session end is the last byte sent";
}

TEST(CommandLineProgram, ArchiveFromTheSimulatorProgramTracedByBoth)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)).toStdString(); };
    TProgram sim(SimulatorProgram(), {"--link", path("dev"), "--trace", path("sim.trace")});
    ASSERT_TRUE(sim.Started());
    ASSERT_FALSE(sim.FirstLine().empty());

    TProgram cli(CommandLineProgram(),
                 {"--port", path("dev"), "--trace", path("cli.trace"), "archive", "--page", "0", "--export", path("export.txt")});
    EXPECT_EQ(cli.Finish(), 0) << cli.StandardError;
    EXPECT_EQ(cli.StandardOutput.rfind(path("dev") + "\tidentity\tQZ5520\t32\t4\t12\t300\n" + path("dev") + "\tpage\t0\t", 0),
              0u)
        << cli.StandardOutput;
    EXPECT_EQ(FileText(path("export.txt")).rfind("\r\nPage:\t0\t\tCount:\t", 0), 0u);
    EXPECT_EQ(sim.Finish(SIGTERM), 0);

    const std::vector<std::string> cliItems = TraceItems(path("cli.trace"));
    ASSERT_GT(cliItems.size(), 10u);
    EXPECT_EQ(cliItems.front(), ">AA");
    EXPECT_EQ(std::count(cliItems.begin(), cliItems.end(), std::string()), 0) << "every line has the trace format";
    EXPECT_EQ(cliItems, TraceItems(path("sim.trace"))) << "both ends saw the same bytes, written the same way";
}

// What happened to a run of trelvo-cli whose standard output was lost.
struct TLostOutputRun {
    int Status = -1;  // the exit status, -1 when it did not exit by itself
    std::string Error;
    pid_t Pid = -1;
};

enum class TLostOutput {
    ClosedFromStart,   // started with descriptor 1 closed, as by ">&-"
    PipeClosedAfterFirstLine,  // a pipe whose reader goes away after one line, as "| head -1"
};

// Runs trelvo-cli with its standard output lost as `how` says, standard error caught. A run that has not
// ended 20 seconds later is killed, so that a hang fails the test instead of holding it up.
TLostOutputRun RunWithLostOutput(const std::vector<std::string>& arguments, TLostOutput how)
{
    TLostOutputRun run;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    const std::string program = CommandLineProgram();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    run.Pid = fork();
    if (run.Pid == 0) {
        if (dup2(err[1], STDERR_FILENO) < 0)
            _exit(127);
        if (how == TLostOutput::ClosedFromStart ? close(STDOUT_FILENO) != 0 : dup2(out[1], STDOUT_FILENO) < 0)
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool killed = false;
    pollfd pipes[2] = {{how == TLostOutput::ClosedFromStart ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (pipes[0].fd < 0)
        close(out[0]);
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(run.Pid, SIGKILL);
            killed = true;
        }
        if (poll(pipes, 2, 100) <= 0)
            continue;
        if (pipes[0].revents) {
            char c = 0;
            // The reader goes away after the first line, and reads nothing more.
            if (read(pipes[0].fd, &c, 1) != 1 || c == '\n') {
                close(pipes[0].fd);
                pipes[0].fd = -1;
            }
        }
        if (pipes[1].revents) {
            char buffer[4096];
            const ssize_t n = read(pipes[1].fd, buffer, sizeof buffer);
            if (n > 0) {
                run.Error.append(buffer, static_cast<std::size_t>(n));
            } else {
                close(pipes[1].fd);
                pipes[1].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(run.Pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Started with standard output closed, the program must not open the instrument as descriptor 1 and send
// it the records: read through a port whose name could pass for a PutID, the identity stays as it was,
// and the lost records fail the run.
TEST(CommandLineProgram, ClosedStandardOutputNeverReachesTheInstrument)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTempFolder folder;
    const std::string port = folder.File("\xC3\x81" "0123");
    ASSERT_EQ(symlink(sim.DevicePath().c_str(), port.c_str()), 0);

    const TLostOutputRun run = RunWithLostOutput({"--port", port, "archive", "--page", "0"}, TLostOutput::ClosedFromStart);
    EXPECT_EQ(run.Status, 1) << run.Error;
    EXPECT_EQ(run.Error, "trelvo-cli: cannot write the records to standard output\n");

    TProgram readBack(CommandLineProgram(), {"--port", port, "identity"});
    EXPECT_EQ(readBack.Finish(), 0) << readBack.StandardError;
    EXPECT_EQ(readBack.StandardOutput.substr(0, readBack.StandardOutput.find('\n')), port + "\tidentity\tQZ5520\t32\t4\t12\t300");
}

// A reader that goes away ("| head -1") stops the run at its next safe point: the session ends on the line,
// the lock file goes, and the exit status says what happened.
TEST(CommandLineProgram, ClosedPipeStopsTheRunAndEndsTheSession)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    char* device = realpath(sim.DevicePath().c_str(), nullptr);
    ASSERT_NE(device, nullptr);
    const std::string lockFile = TCommPort::LockFilePath(device);
    std::free(device);

    const TLostOutputRun run =
        RunWithLostOutput({"--port", sim.DevicePath(), "readings", "--count", "100000"}, TLostOutput::PipeClosedAfterFirstLine);
    EXPECT_EQ(run.Status, 141) << run.Error;
    EXPECT_NE(run.Error.find(sim.DevicePath() + ": stopped: standard output was closed\n"), std::string::npos) << run.Error;
    const std::vector<std::uint8_t> sent = sim.HostBytes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 0x55) << "the session end is the last byte sent";
    std::ifstream lock(lockFile);
    pid_t holder = 0;
    EXPECT_FALSE(lock >> holder && holder == run.Pid) << lockFile << " still names the finished run";
}

// Every output file, under a name someone else could have planted as a link to a file of root's: root's
// file keeps its bytes, and each name becomes the file asked for.
TEST(CommandLineProgram, OutputFilesNeverFollowALinkAnotherUserPlanted)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "planting a link as another user needs root";
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTempFolder folder;
    ASSERT_EQ(chmod(folder.Path().c_str(), 0711), 0);
    const std::string shared = folder.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = folder.File("root's file");
    std::ofstream(victim) << "root's own";
    std::string records = sim.DevicePath().substr(1) + ".tsv";
    std::replace(records.begin(), records.end(), '/', '_');

    struct TCase {
        std::vector<std::string> Arguments;
        std::vector<std::string> Planted;  // in the shared folder
    };
    const TCase cases[] = {
        {{"--output-dir", shared, "--trace", shared + "/trace.txt", "archive", "--page", "0", "--export", shared + "/x.txt"},
         {"x.txt", "trace.txt", records}},
        {{"table", "read", shared + "/table.txt"}, {"table.txt"}},
    };
    for (const TCase& c : cases) {
        for (const std::string& name : c.Planted) {
            const std::string planted = shared + "/" + name;
            ASSERT_EQ(InChildAsOrdinaryUser([&] { return symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 1; }), 0) << name;
        }
        std::vector<std::string> arguments = {"--port", sim.DevicePath()};
        arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
        TProgram cli(CommandLineProgram(), arguments);
        EXPECT_EQ(cli.Finish(), 0) << cli.StandardError;
        EXPECT_EQ(FileText(victim), "root's own") << c.Arguments.back();
        for (const std::string& name : c.Planted) {
            struct stat status {};
            ASSERT_EQ(lstat((shared + "/" + name).c_str(), &status), 0) << name;
            EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == 0) << name << " is root's own file now";
        }
    }
    EXPECT_EQ(FileText(shared + "/x.txt").rfind("\r\nPage:\t0\t\tCount:\t", 0), 0u);
}

// A text that is valid UTF-8 and holds no control character.
bool Printable(const std::string& text)
{
    return PrintableText(text) == text;
}

// Every field of every line printable; the line ends and the TABs between fields are the format's.
bool PrintableLines(const std::string& text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            if (!Printable(field))
                return false;
        }
    }
    return true;
}

// File names are the bytes given, whatever the locale: a name that is not UTF-8 is written as it is, and
// messages show it readably.
TEST(CommandLineProgram, FileNamesAreUsedByteForByte)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
        TTempFolder folder;
        const std::string odd = "old\xff";
        const std::string changed = "old\xEF\xBF\xBD";
        TProgram archive(CommandLineProgram(),
                         {"--port", sim.DevicePath(), "--output-dir", folder.File(odd + ".dir"), "--trace",
                          folder.File(odd + ".trace"), "archive", "--page", "0", "--export", folder.File(odd + ".txt")},
                         TRunAs::Us, {locale});
        EXPECT_EQ(archive.Finish(), 0) << locale << ": " << archive.StandardError;
        TProgram table(CommandLineProgram(), {"--port", sim.DevicePath(), "table", "read", folder.File(odd + ".table")},
                       TRunAs::Us, {locale});
        EXPECT_EQ(table.Finish(), 0) << locale << ": " << table.StandardError;
        for (const char* suffix : {".dir", ".trace", ".txt", ".table"}) {
            EXPECT_TRUE(std::filesystem::exists(folder.File(odd + suffix))) << locale << " " << suffix;
            EXPECT_FALSE(std::filesystem::exists(folder.File(changed + suffix))) << locale << " " << suffix;
        }

        TProgram refused(CommandLineProgram(),
                         {"--port", sim.DevicePath(), "archive", "--page", "0", "--export", folder.File(odd + ".missing/x.txt")},
                         TRunAs::Us, {locale});
        EXPECT_EQ(refused.Finish(), 1) << locale;
        EXPECT_NE(refused.StandardError.find("Export failed: " + folder.File("old\\xFF.missing/x.txt") + ": "),
                  std::string::npos)
            << locale << ": " << refused.StandardError;
        EXPECT_TRUE(PrintableLines(refused.StandardError)) << locale;
    }
}

// A port named through a link whose name is not UTF-8 and holds an escape sequence: the JSON lines are
// valid UTF-8, and no raw control character reaches standard output or error.
TEST(CommandLineProgram, OutsideTextIsMadePrintable)
{
    TSimulator sim;
    ASSERT_TRUE(sim.Start()) << sim.Error();
    TTempFolder folder;
    const std::string port = folder.File("\xff\x1b[31mred");
    ASSERT_EQ(symlink(sim.DevicePath().c_str(), port.c_str()), 0);
    const std::string missing = folder.File("\xfe\x1b]0;title\x07gone");
    const std::string shown = folder.File("\\xFF\\x1B[31mred");

    TProgram json(CommandLineProgram(), {"--json", "--port", port, "identity"});
    EXPECT_EQ(json.Finish(), 0) << json.StandardError;
    EXPECT_EQ(json.StandardOutput.rfind("{\"port\":\"" + folder.File("\\\\xFF\\\\x1B[31mred") + "\",\"kind\":\"identity\"", 0), 0u)
        << json.StandardOutput;

    TProgram tabs(CommandLineProgram(), {"--port", port, "--port", missing, "identity"});
    EXPECT_EQ(tabs.Finish(), 3);
    EXPECT_NE(tabs.StandardOutput.find(shown + "\tidentity\t"), std::string::npos) << tabs.StandardOutput;
    EXPECT_NE(tabs.StandardError.find(folder.File("\\xFE\\x1B]0;title\\x07gone") + ": Failed to open port: "), std::string::npos)
        << tabs.StandardError;

    for (const TProgram* run : {&json, &tabs}) {
        EXPECT_TRUE(PrintableLines(run->StandardOutput)) << run->StandardOutput;
        EXPECT_TRUE(PrintableLines(run->StandardError)) << run->StandardError;
    }
}

}  // namespace
