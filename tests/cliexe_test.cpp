// The trelvo-cli program as a script runs it: help, exit statuses, and a session with the trelvo-sim
// program whose line traffic both programs trace in the same format.
#include "Program.h"
#include "Simulator.h"
#include "System.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TOptions;
using trelvo::sim::TSimulator;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives "".
std::string FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The test below treats an empty item as a line that does not have the trace format.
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
    // Started is checked first, so a missing binary fails with its path instead of a status.
    ASSERT_TRUE(general.Started()) << CommandLineProgram();
    EXPECT_EQ(general.Finish(), 0);
    EXPECT_EQ(general.StandardOutput.rfind("Usage: trelvo-cli --port NAME", 0), 0u);
    // Each command's help must start with its own usage line, and the general help must list the
    // command indented by two spaces and followed by a space.
    for (const char* command : {"identity", "settings", "table", "archive", "memory", "readings"}) {
        TProgram help(CommandLineProgram(), {command, "--help"});
        EXPECT_EQ(help.Finish(), 0) << command;
        EXPECT_EQ(help.StandardOutput.rfind(std::string("Usage: trelvo-cli --port NAME... ") + command, 0), 0u)
            << help.StandardOutput;
        EXPECT_NE(general.StandardOutput.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

TEST(CommandLineProgram, ExitStatuses)
{
    TSimulator good;
    TOptions silentOptions;
    // Always: the simulator never answers, which makes every session on it fail.
    silentOptions.Fault = {TFault::Silent, TFaultWhen::Always};
    TSimulator silent(silentOptions);
    ASSERT_TRUE(good.Start()) << good.Error();
    ASSERT_TRUE(silent.Start()) << silent.Error();

    TProgram done(CommandLineProgram(), {"--port", good.DevicePath(), "identity"});
    EXPECT_EQ(done.Finish(), 0);
    // One identity record for the port, then a status record: 0 and done.
    EXPECT_EQ(done.StandardOutput, good.DevicePath() + "\tidentity\tQZ5520\t32\t4\t12\t300\n" + good.DevicePath() +
                                       "\tstatus\t0\tdone\n");

    TProgram failed(CommandLineProgram(), {"--port", silent.DevicePath(), "settings"});
    EXPECT_EQ(failed.Finish(), 1);
    // Opening the session fails when the echo of command 0xAA does not come within 100 ms.
    EXPECT_EQ(failed.StandardError,
              silent.DevicePath() + ": OpenSession error: echo of command 0xAA: no answer within 100 ms\n");
    const std::vector<std::uint8_t> sentToSilent = silent.HostBytes();
    // Even after the open failed, the session end byte is sent, and only once.
    EXPECT_EQ(std::count(sentToSilent.begin(), sentToSilent.end(), 0x55), 1) << "the session end goes out once";

    // Page 9 lies outside 1 to 8: status 2, nothing on standard output, the message and a help
    // hint on standard error.
    TProgram usage(CommandLineProgram(), {"--port", good.DevicePath(), "archive", "--page", "9"});
    EXPECT_EQ(usage.Finish(), 2);
    EXPECT_EQ(usage.StandardOutput, "");
    EXPECT_EQ(usage.StandardError, "trelvo-cli: --page: '9' is out of range (1 to 8)\nTry 'trelvo-cli --help'.\n");

    // A port that cannot be opened gives status 3, ahead of any instrument error.
    TProgram unopened(CommandLineProgram(), {"--port", "/nonexistent/tty", "identity"});
    EXPECT_EQ(unopened.Finish(), 3);
    EXPECT_EQ(unopened.StandardError.rfind("/nonexistent/tty: Failed to open port: /nonexistent/tty (", 0), 0u)
        << unopened.StandardError;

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
    // Two runs, one writing records to a folder and one writing a trace file, each expected to
    // fail under the size limit.
    for (const std::vector<std::string>& output : {std::vector<std::string>{"--output-dir", dir + "/records"},
                                                   std::vector<std::string>{"--trace", dir + "/trace.txt"}}) {
        std::vector<std::string> arguments = {"--port", sim.DevicePath()};
        arguments.insert(arguments.end(), output.begin(), output.end());
        arguments.push_back("archive");
        int status = 0;
        std::string error;
        {
            // The limit lives only in this block, while the program runs; the expectations are
            // checked after it ends.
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
    // The count is large enough that readings are still running when the signal arrives.
    TProgram cli(CommandLineProgram(), {"--port", sim.DevicePath(), "readings", "--count", "100000"});
    const std::string port = sim.DevicePath() + "\t";
    // Each FirstLine call here gives the next line, identity then the first reading, so readings
    // have begun before the signal.
    EXPECT_EQ(cli.FirstLine().rfind(port + "identity\t", 0), 0u);
    EXPECT_EQ(cli.FirstLine().rfind(port + "reading\t1\t", 0), 0u);
    // 130 is 128 plus the number of SIGINT, the usual status of a run stopped by Ctrl-C.
    EXPECT_EQ(cli.Finish(SIGINT), 130) << cli.StandardError;
    // The last record for the port is its status: 130 and stopped.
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
    // The simulator program creates the device link at path dev; its first line shows it is ready
    // before the command connects.
    TProgram sim(SimulatorProgram(), {"--link", path("dev"), "--trace", path("sim.trace")});
    ASSERT_TRUE(sim.Started());
    ASSERT_FALSE(sim.FirstLine().empty());

    TProgram cli(CommandLineProgram(),
                 {"--port", path("dev"), "--trace", path("cli.trace"), "archive", "--page", "1", "--export", path("export.txt")});
    EXPECT_EQ(cli.Finish(), 0) << cli.StandardError;
    // Output starts with the identity record and then the record of page 0.
    EXPECT_EQ(cli.StandardOutput.rfind(path("dev") + "\tidentity\tQZ5520\t32\t4\t12\t300\n" + path("dev") + "\tpage\t0\t", 0),
              0u)
        << cli.StandardOutput;
    // The export text starts with CRLF and the page header.
    EXPECT_EQ(FileText(path("export.txt")).rfind("\r\nPage:\t0\t\tCount:\t", 0), 0u);
    EXPECT_EQ(sim.Finish(SIGTERM), 0);

    const std::vector<std::string> cliItems = TraceItems(path("cli.trace"));
    ASSERT_GT(cliItems.size(), 10u);
    // The first item is the 0xAA command going out, the session open whose echo the silent test
    // waited for.
    EXPECT_EQ(cliItems.front(), ">AA");
    EXPECT_EQ(std::count(cliItems.begin(), cliItems.end(), std::string()), 0) << "every line has the trace format";
    // Identical item lists show both ends traced the same bytes in the same format.
    EXPECT_EQ(cliItems, TraceItems(path("sim.trace"))) << "both ends saw the same bytes, written the same way";
}

}  // namespace
