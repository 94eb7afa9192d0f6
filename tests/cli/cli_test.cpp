// The command-line front end in-process, against simulated instruments: every command and option, its
// records byte for byte, the exit statuses and the refusals that send nothing.
#include "cli/Cli.h"
#include "tests/support/CliRun.h"
#include "cli/CommandLine.h"
#include "serial/SerialDevices.h"
#include "tests/support/Program.h"
#include "sim/Simulator.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using trelvo::sim::TBlock;
using trelvo::sim::TFault;
using trelvo::sim::TFaultPlan;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TImage;
using trelvo::sim::TOptions;
using trelvo::sim::TSimulator;

namespace {

// Each record line begins with the port name.
std::string Records(const std::string& port, const std::vector<std::string>& records)
{
    // Prefixes each record with the port and a tab and ends it with a line break: port "p" and
    // {"a", "b"} give "p\ta\np\tb\n", the form that every run's standard output takes.
    std::string text;
    for (const std::string& record : records)
        text += port + "\t" + record + "\n";
    return text;
}

std::string FileText(const std::string& path)
{
    // Read in binary mode so that the export file's "\r\n" line ends are compared exactly; a file
    // that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next command line reads it; binary mode writes "\r\n" unchanged.
    std::ofstream(path, std::ios::binary) << text;
}

// Every test gets its own simulator with default options, and so the demonstration image. Its
// identity bytes 20 3B 01 2C read as code 32, year 4, month 12 (0x3B = 59 = 4 * 12 + 11) and
// serial 0x012C = 300. Each test also gets a temporary folder that goes with the fixture.
class CliTest : public testing::Test {
protected:
    void SetUp() override
    {
        // ASSERT in SetUp ends the test before its body when the pseudo-terminal cannot be opened.
        ASSERT_TRUE(Sim.Start()) << Sim.Error();
        ASSERT_TRUE(Files.isValid());
        // Dev is the pseudo-terminal path that each command line passes to --port, and the prefix
        // of every expected record.
        Dev = Sim.DevicePath();
    }

    // Copies the image, changes it and stores it back between runs, so the next command line reads
    // the edited memory. The result of SetImage is not checked, because the fixture's simulator
    // has no image file to save.
    void Edit(const std::function<void(TImage&)>& change)
    {
        TImage image = Sim.Image();
        change(image);
        Sim.SetImage(image);
    }

    // A path inside the temporary folder; the file need not exist yet.
    std::string File(const std::string& name) const { return Files.filePath(QString::fromStdString(name)).toStdString(); }

    TSimulator Sim;
    std::string Dev;
    QTemporaryDir Files;
};

TEST_F(CliTest, IdentityOfTheDemoInstrument)
{
    // The identity command opens a session, prints the identity record and ends with a status
    // record of 0 and "done".
    const TRun run = Cli({"--port", Dev, "identity"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "status\t0\tdone"}));
    EXPECT_EQ(run.Err, "");

    // --port=VALUE works like --port VALUE, and --json turns each record into one JSON object a
    // line, with the port first and a kind field.
    const TRun json = Cli({"--json", "--port=" + Dev, "identity"});
    EXPECT_EQ(json.Out, "{\"port\":\"" + Dev + "\",\"kind\":\"identity\",\"part\":\"QZ5520\",\"code\":32,\"year\":4,"
                        "\"month\":12,\"serial\":300}\n"
                        "{\"port\":\"" + Dev + "\",\"kind\":\"status\",\"status\":0,\"reason\":\"done\"}\n");
}

TEST_F(CliTest, IdentitySetChangesOnlyTheFieldsGiven)
{
    // Only serial and month change; the part code and the year stay as they were.
    TRun run = Cli({"--port", Dev, "identity", "--set", "serial=7,month=1"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t1\t7", "status\t0\tdone"}));
    // The month count 48 is year 4 times 12 plus month 1 minus 1, and serial 7 fills two bytes,
    // high first: 0x00 and 0x07.
    EXPECT_EQ(Sim.Image().Identity, (std::array<std::uint8_t, 4>{0x20, 48, 0x00, 0x07}));

    run = Cli({"--port", Dev, "identity", "--set", "part=VR83KE,year=21,month=4,serial=65535"});
    // Year 21, month 4 gives 21 * 12 + 3 = 255, the most one byte holds; serial 65535 fills both
    // serial bytes.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tVR83KE\t48\t21\t4\t65535", "status\t0\tdone"}));
    run = Cli({"--port", Dev, "identity", "--set", "part=60"});
    // A bare code is accepted as the part, and a code that no part name has leaves the name field
    // empty.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\t\t60\t21\t4\t65535", "status\t0\tdone"})) << "no part has code 60";
}

TEST_F(CliTest, SettingsReadAndSet)
{
    TRun run = Cli({"--port", Dev, "settings"});
    // A settings run prints the identity first. The settings values 5 and 15 are the two bytes of
    // EEPROM word 0x0002, which the memory window shows as 050F.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "settings\t5\t15\t3\t30", "status\t0\tdone"}));

    // "$FF" is hexadecimal with a dollar prefix; fields not named keep their values.
    run = Cli({"--port", Dev, "settings", "--set", "beep=0,mask=$FF"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "settings\t5\t255\t0\t30", "status\t0\tdone"}));
    // The mask 255 takes the low byte of word 0x0002, beside the unchanged 5. Beep 0 becomes the
    // high byte of word 0x0004, beside the unchanged 30 (0x1E).
    EXPECT_EQ(Sim.Image().Word(TBlock::Eeprom, 0x0002), 0x05FF);
    EXPECT_EQ(Sim.Image().Word(TBlock::Eeprom, 0x0004), 0x001E);
}

TEST_F(CliTest, TableReadPrintsAndSavesTheEntries)
{
    // Table 3 lies at SEEPROM 0x100: a header word 0x8002, then from 0x104 each entry as a code
    // word followed by a gap word.
    Edit([](TImage& image) {
        image.SetWord(TBlock::Seeprom, 0x100, 0x8002);
        image.SetWord(TBlock::Seeprom, 0x104, 1200);
        image.SetWord(TBlock::Seeprom, 0x106, 500);
        image.SetWord(TBlock::Seeprom, 0x108, 65535);
        image.SetWord(TBlock::Seeprom, 0x10A, 0);
    });
    const std::string file = File("table.txt");
    const TRun run = Cli({"--port", Dev, "table", "read", "--table", "3", file});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // The table record gives the block, address 256 (0x100), range 1 and two entries, which is how
    // the header 0x8002 reads; entries count from 0.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "table\tSEEPROM\t256\t1\t2", "entry\t0\t1200\t500", "entry\t1\t65535\t0",
                                     "status\t0\tdone"}));
    // The file gets one code-TAB-gap line per entry, with plain line breaks.
    EXPECT_EQ(FileText(file), "1200\t500\n65535\t0\n");
}

TEST_F(CliTest, TableWriteSendsTheFileAndVerifies)
{
    const std::string file = File("table.txt");
    // The file mixes "\r\n" line ends, a comment, a blank line and both hexadecimal prefixes: $C8
    // is 200 and 0x46 is 70.
    WriteFile(file, "# code\tgap\r\n100\t50\r\n\r\n$C8\t0x46\r\n300\t90\r\n");
    const TRun run = Cli({"--port", Dev, "table", "write", "--table", "8", "--range", "1", "--verify", file});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Table 8 sits at 0x380 (896), so tables are 0x80 bytes apart: table 3's 0x100 is (3 - 1) *
    // 0x80. "verified 3" reports that the three entries read back equal.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "table\tSEEPROM\t896\t1\t3", "verified\t3", "status\t0\tdone"}));
    const TImage image = Sim.Image();
    // Header 0x8003 holds range 1 and three entries. Entry 1 sits at 0x388 because entries start 4
    // bytes after the header and take 4 bytes each.
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x380), 0x8003);
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x388), 200);
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x38A), 70);
    EXPECT_EQ(image.Word(TBlock::Seeprom, 0x38C), 300);
}

TEST_F(CliTest, TableWriteTakesThePartsOwnTableAndRange)
{
    Edit([](TImage& image) { image.Identity[0] = 24; });  // QZ4410 mm: the EEPROM table, range 1
    const std::string file = File("table.txt");
    WriteFile(file, "10\t20\n");
    // The part's own table replaces the --table given, with a warning on standard error but still
    // status 0.
    TRun run = Cli({"--port", Dev, "table", "write", "--table", "5", file});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ4410 mm\t24\t4\t12\t300", "table\tEEPROM\t32\t1\t1", "status\t0\tdone"}));
    EXPECT_NE(run.Err.find("--table is ignored"), std::string::npos) << run.Err;
    // The one entry is written behind a header of range 1 and count 1, at EEPROM 0x20 (32).
    EXPECT_EQ(Sim.Image().Word(TBlock::Eeprom, 0x20), 0x8001);

    // Exchanges counts command bytes, so the difference shows what this refused run sent.
    const int before = Sim.Exchanges();
    run = Cli({"--port", Dev, "table", "write", "--range", "0", file});
    // Range 0 conflicts with the part's range 1, which is only known once the identity is read, so
    // the records still start with the identity.
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ4410 mm\t24\t4\t12\t300", "status\t2\ta QZ4410 mm table carries range 1"}));
    EXPECT_EQ(Sim.Exchanges() - before, 2) << "only the session's opening and end";
}

TEST_F(CliTest, VerifyCatchesATableTheInstrumentAltered)
{
    // Slow enough that the last entry is read back a good 100 ms after the header.
    TOptions options;
    // At 1200 baud a byte takes 10 / 1200 s, about 8.3 ms, so twelve bytes already fill 100 ms.
    options.Baud = 1200;
    TSimulator slow(options);
    ASSERT_TRUE(slow.Start()) << slow.Error();
    const std::string file = File("table.txt");
    WriteFile(file, "100\t10\n200\t20\n300\t30\n");

    // As soon as the read-back begins (the second header read, 0x61: the first reads the table as found for
    // the records), the instrument changes entry 2's gap.
    std::atomic<bool> done = false;
    // Polls the instrument's trace every millisecond. Calling SetImage from this thread is
    // allowed, since everything but Start and Stop is thread-safe.
    std::thread alter([&] {
        while (!done) {
            const auto host = slow.HostBytes();
            if (std::count(host.begin(), host.end(), 0x61) >= 2) {
                TImage image = slow.Image();
                // Entry 2's gap: table 1 starts at 0, each entry's code sits at 4 + 4 * index, and
                // the gap 2 bytes after it, so 4 + 8 + 2 = 14.
                image.SetWord(TBlock::Seeprom, 0x00E, 31);
                slow.SetImage(image);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const TRun run = Cli({"--port", slow.DevicePath(), "table", "write", "--verify", file});
    // done also releases the thread when the trigger never came. join comes before the checks, so
    // the thread never outlives the simulator it reads.
    done = true;
    alter.join();
    EXPECT_EQ(run.Status, 1);
    // The header shows address 0 and range 0, the defaults without --table and --range.
    // Verification compares the read-back with the file and reports the first entry that differs.
    EXPECT_EQ(run.Out, Records(slow.DevicePath(), {"identity\tQZ5520\t32\t4\t12\t300", "table\tSEEPROM\t0\t0\t3",
                                                   "status\t1\tVerify failed: entry 2 reads code 300, gap 31; written code 300, gap 30"}));
}

TEST_F(CliTest, TableWriteRefusesBeforeSendingAnything)
{
    const std::string full = File("full.txt");
    std::string rows;
    // Thirty-two rows, one more than a SEEPROM table holds.
    for (int i = 0; i < 32; ++i)
        rows += std::to_string(100 + i) + "\t" + std::to_string(i) + "\n";
    WriteFile(full, rows);
    const int before = Sim.Exchanges();
    const TRun run = Cli({"--port", Dev, "table", "write", full});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "status\t2\tA SEEPROM table holds at most 31 entries"}));
    // Two exchanges: the identity is read, the size check fails and the session is ended without a
    // write.
    EXPECT_EQ(Sim.Exchanges() - before, 2) << "only the session's opening and end";
}

TEST_F(CliTest, ArchivePagesWithStatisticsAndTheWindowsExportFile)
{
    // Archive page p lies at SEEPROM 0x400 + p * 0x100: a count word at its start, and the values
    // from 12 bytes on.
    Edit([](TImage& image) {
        // All eight counts are zeroed so that only pages 0 and 2 below hold values, whatever the
        // demonstration image had there.
        for (int page = 0; page < 8; ++page)
            image.SetWord(TBlock::Seeprom, 0x400 + page * 0x100, 0);
        image.SetWord(TBlock::Seeprom, 0x400, 1);
        image.SetWord(TBlock::Seeprom, 0x40C, 100);
        image.SetWord(TBlock::Seeprom, 0x600, 3);
        for (int e = 0; e < 3; ++e)
            image.SetWord(TBlock::Seeprom, 0x60C + 2 * e, static_cast<std::uint16_t>(1000 + e));
    });
    const std::string file = File("archive.txt");
    const TRun run = Cli({"--port", Dev, "archive", "--export", file});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // For 1000, 1001 and 1002 the mean is 1001 and sigma is 0.8165, the square root of ((-1)^2 + 0
    // + 1^2) / 3. The division is by the count, not by count - 1, and a single value gives sigma
    // 0.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "page\t0\t1\tvalues", "value\t0\t0\t100", "statistics\t0\t100\t0\t100\t100\t100\t0\t100\t100",
                                     "page\t1\t0\tempty", "page\t2\t3\tvalues", "value\t2\t0\t1000",
                                     "value\t2\t1\t1001", "value\t2\t2\t1002", "statistics\t2\t1001\t0.8165\t1002\t1000\t1001\t0.8165\t1002\t1000",
                                     "page\t3\t0\tempty", "page\t4\t0\tempty", "page\t5\t0\tempty",
                                     "page\t6\t0\tempty", "page\t7\t0\tempty", "status\t0\tdone"}));
    // Every line of the export file starts with "\r\n" and is padded to five tabs. Only pages with
    // values are listed, each as page and count, the values, Avg and Max, Sigma and Min, then a
    // blank row; one more blank row closes the file.
    EXPECT_EQ(FileText(file), "\r\nPage:\t0\t\tCount:\t1\t"
                              "\r\n100\t\t\t\t\t"
                              "\r\nAvg:\t100\t\tMax:\t100\t"
                              "\r\nSigma:\t0\t\tMin:\t100\t"
                              "\r\n\t\t\t\t\t"
                              "\r\nPage:\t2\t\tCount:\t3\t"
                              "\r\n1000\t1001\t1002\t\t\t"
                              "\r\nAvg:\t1001\t\tMax:\t1002\t"
                              "\r\nSigma:\t0.8165\t\tMin:\t1000\t"
                              "\r\n\t\t\t\t\t"
                              "\r\n\t\t\t\t\t");

    // Pages count from 0 in the option as in the records.
    const TRun one = Cli({"--port", Dev, "archive", "--page", "2"});
    EXPECT_EQ(one.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "page\t2\t3\tvalues", "value\t2\t0\t1000", "value\t2\t1\t1001",
                                     "value\t2\t2\t1002", "statistics\t2\t1001\t0.8165\t1002\t1000\t1001\t0.8165\t1002\t1000", "status\t0\tdone"}));
}

// An archive with no values leaves nothing to export: the run ends with a status of its own (the instrument
// did not fail), and a file from an earlier run stays as it was rather than passing for this run's.
TEST_F(CliTest, ExportOfAnEmptyArchiveFails)
{
    Edit([](TImage& image) {
        for (int page = 0; page < 8; ++page)
            image.SetWord(TBlock::Seeprom, 0x400 + page * 0x100, 0);
    });
    const std::string file = File("archive.txt");
    {
        std::ofstream earlier(file);
        earlier << "an earlier run's export";
    }
    const TRun run = Cli({"--port", Dev, "archive", "--export", file});
    // Status 4 tells "nothing to export" apart from an instrument failure, which gives 1.
    EXPECT_EQ(run.Status, 4);
    EXPECT_NE(run.Out.find("status\t4\tPage Table Empty: no export file written"), std::string::npos) << run.Out;
    // The earlier file is left as it was, since no export file is written.
    EXPECT_EQ(FileText(file), "an earlier run's export");
}

TEST_F(CliTest, ArchivePageThatFailsPartWayIsReported)
{
    Edit([](TImage& image) {
        image.SetWord(TBlock::Seeprom, 0x400, 5);
        for (int e = 0; e < 5; ++e)
            image.SetWord(TBlock::Seeprom, 0x40C + 2 * e, static_cast<std::uint16_t>(e));
    });
    // Counted from the session's opening: the header is the second exchange, the fourth value the sixth.
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 6});
    // Values 0 to 2 are printed before the failure, and the page record says "failed" with the
    // page's count of 5.
    const TRun run = Cli({"--port", Dev, "archive", "--page", "0"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "page\t0\t5\tfailed", "value\t0\t0\t0", "value\t0\t1\t1", "value\t0\t2\t2",
                                     "status\t1\tPage 0 failed at value 3: echo of 0x61: no answer within 100 ms"}));
}

TEST_F(CliTest, MemoryWindowAsTheBrowserShowsIt)
{
    // A window is 0x100 bytes of one block, shown as 128 words.
    const TRun run = Cli({"--port", Dev, "memory", "--block", "eeprom", "--window", "0x000"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // A word record holds the address in decimal, the offset within the window in three hex
    // digits, the high byte, the low byte, and the word in decimal and in four hex digits: 0x0207
    // is 2 * 256 + 7 = 519.
    const std::string head = Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "word\t0\t000\t2\t7\t519\t0207", "word\t2\t002\t5\t15\t1295\t050F"});
    EXPECT_EQ(run.Out.substr(0, head.size()), head);
    EXPECT_NE(run.Out.find(Dev + "\tword\t254\t0FE\t"), std::string::npos);
    // 130 lines: the identity, 128 words and the status.
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 130);

    Edit([](TImage& image) { image.SetWord(TBlock::Ram, 0xF00, 0x1234); });
    const TRun ram = Cli({"--port", Dev, "memory", "--block", "ram", "--window", "0xF00"});
    // Window 0xF00 starts at address 3840; 0x1234 shows as the bytes 18 and 52, and as 4660 in
    // decimal.
    EXPECT_NE(ram.Out.find(Records(Dev, {"word\t3840\t000\t18\t52\t4660\t1234"})), std::string::npos);
}

TEST_F(CliTest, ReadingsWithTheRunningFiguresOfThePointPage)
{
    // Rate 0 makes only queued codes ready, so the three readings are exactly these codes, in this
    // order.
    Sim.SetReadings({.RatePerSecond = 0});
    Sim.QueueCodes({1000, 1002, 1001});
    const TRun run = Cli({"--port", Dev, "readings", "--count", "3"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Each reading shows its number, the code, the running mean, sigma as a percentage of the
    // mean, and both again as bare numbers. After 1000 and 1002: mean 1001, sigma 1, and 1 / 1001
    // = 0.0999 %. After 1001 as well: sigma sqrt(2/3) = 0.8165, and 0.8165 / 1001 = 0.08157 %.
    EXPECT_EQ(run.Out, Records(Dev, {"identity\tQZ5520\t32\t4\t12\t300", "reading\t1\t1000\t1000\t0 %\t1000\t0",
                                     "reading\t2\t1002\t1001\t0.0999 %\t1001\t0.0999",
                                     "reading\t3\t1001\t1001\t0.08157 %\t1001\t0.08157", "status\t0\tdone"}));
}

TEST_F(CliTest, FourPortsAtOnceOneOfThemSilent)
{
    std::vector<std::unique_ptr<TSimulator>> sims;
    std::vector<std::string> arguments;
    for (int i = 0; i < 4; ++i) {
        TOptions options;
        // Each instrument has the demonstration's part code and month count and the serial i + 1,
        // so its identity record tells the ports apart.
        options.Image.Identity = {32, 59, 0, static_cast<std::uint8_t>(i + 1)};
        if (i == 2)
            options.Fault = {TFault::Silent, TFaultWhen::Always};
        sims.push_back(std::make_unique<TSimulator>(options));
        ASSERT_TRUE(sims.back()->Start()) << sims.back()->Error();
        arguments.insert(arguments.end(), {"--port", sims.back()->DevicePath()});
    }
    arguments.push_back("identity");
    const TRun run = Cli(arguments);
    // One failed port makes the whole run's status 1, while the other ports still finish.
    EXPECT_EQ(run.Status, 1);
    for (int i = 0; i < 4; ++i) {
        const std::string port = sims[static_cast<std::size_t>(i)]->DevicePath();
        if (i == 2) {
            // No session opened: the identity record is there, every field empty.
            EXPECT_NE(run.Out.find(Records(port, {"identity\t\t\t\t\t", "status\t1\tOpenSession error: echo of 0xAA: no answer within 100 ms"})),
                      std::string::npos) << run.Out;
            EXPECT_NE(run.Err.find(port + ": OpenSession error"), std::string::npos) << run.Err;
        } else {
            EXPECT_NE(run.Out.find(Records(port, {"identity\tQZ5520\t32\t4\t12\t" + std::to_string(i + 1)})),
                      std::string::npos) << run.Out;
            EXPECT_NE(run.Out.find(Records(port, {"status\t0\tdone"})), std::string::npos);
        }
    }
    // Eight lines: two for each of the four ports.
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 8);
}

TEST_F(CliTest, OutputDirHoldsOneFilePerPort)
{
    TSimulator second;
    ASSERT_TRUE(second.Start()) << second.Error();
    const std::string dir = File("out");
    // With --output-dir each port's records go to a file of their own, and standard output stays
    // empty.
    const TRun run = Cli({"--port", Dev, "--port", second.DevicePath(), "--output-dir", dir, "settings"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    for (const std::string& port : {Dev, second.DevicePath()}) {
        // The file name is the device path without its leading '/' and with each '/' made '_':
        // /dev/pts/3 gives dev_pts_3.tsv.
        std::string name = port.substr(1);
        std::replace(name.begin(), name.end(), '/', '_');
        EXPECT_EQ(FileText(dir + "/" + name + ".tsv"), Records(port, {"identity\tQZ5520\t32\t4\t12\t300", "settings\t5\t15\t3\t30", "status\t0\tdone"}));
    }
}

TEST_F(CliTest, TraceOfAGetDataExchange)
{
    const std::string trace = File("trace.txt");
    // Cleared so that the simulator's trace holds only this run's bytes, to match the front end's
    // trace file.
    Sim.ClearTrace();
    const TRun run = Cli({"--port", Dev, "--trace", trace, "settings"});
    EXPECT_EQ(run.Status, 0) << run.Err;

    std::vector<std::string> items;
    std::istringstream lines(FileText(trace));
    for (std::string line; std::getline(lines, line);) {
        // TraceItem reduces a trace line to a direction and two hex digits, such as ">42", or to
        // "" for a line it cannot read.
        items.push_back(TraceItem(line));
        EXPECT_NE(items.back(), "") << "not a trace line: " << line;
    }
    // The settings read: the command 0x42 is echoed and the two address bytes 00 02 go out. Four
    // data bytes come back, then 0x37, which equals 0x00 + 0x02 + 0x05 + 0x0F + 0x03 + 0x1E.
    const std::vector<std::string> getData = {">42", "<42", ">00", ">02", "<05", "<0F", "<03", "<1E", "<37"};
    // The session opening: 0xAA is echoed, then the four identity bytes follow; the session ends
    // with 0x55 echoed.
    const std::vector<std::string> session = {">AA", "<AA", "<20", "<3B", "<01", "<2C"};
    std::vector<std::string> expected = session;
    expected.insert(expected.end(), getData.begin(), getData.end());
    expected.insert(expected.end(), {">55", "<55"});
    EXPECT_EQ(items, expected);

    // The instrument saw the same bytes, each way.
    std::vector<std::string> seen;
    for (const auto& entry : Sim.Trace()) {
        char item[4];
        // item holds the direction, two hex digits and the terminator: exactly four characters.
        std::snprintf(item, sizeof item, "%c%02X", entry.FromHost ? '>' : '<', entry.Byte);
        seen.emplace_back(item);
    }
    EXPECT_EQ(seen, expected);
}

struct TRefusal {
    const char* Name;
    // Name becomes the instantiated test's name.
    std::vector<std::string> Arguments;  // <DEV> stands for the simulator's device, <FILE> for a bad table file
    const char* Message;
};

class CliRefusals : public CliTest, public testing::WithParamInterface<TRefusal> {};

TEST_P(CliRefusals, ExitWithUsageAndSendNothing)
{
    const std::string file = File("bad.txt");
    WriteFile(file, "100\t50\n# a comment\n200\t70000\n");
    // Replaces only the first occurrence of each token, which suffices because no argument or
    // message holds one twice.
    const auto substituted = [&](std::string text) {
        for (const auto& [token, value] : {std::pair{std::string("<DEV>"), Dev}, {std::string("<FILE>"), file}}) {
            if (const auto at = text.find(token); at != std::string::npos)
                text.replace(at, token.size(), value);
        }
        return text;
    };
    std::vector<std::string> arguments;
    for (const std::string& argument : GetParam().Arguments)
        arguments.push_back(substituted(argument));
    const TRun run = Cli(arguments);
    // Every refusal exits 2 with nothing on standard output, the exact message and a hint on
    // standard error, and not a single command byte sent to the simulator.
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Out, "");
    const std::string message = substituted(GetParam().Message);
    EXPECT_EQ(run.Err, "trelvo-cli: " + message + "\nTry 'trelvo-cli --help'.\n");
    EXPECT_EQ(Sim.Exchanges(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, CliRefusals,
    testing::Values(
        TRefusal{"NoPort", {"identity"}, "no --port given"},
        TRefusal{"NoCommand", {"--port", "<DEV>"}, "no command given"},
        TRefusal{"UnknownCommand", {"--port", "<DEV>", "frobnicate"}, "unknown command 'frobnicate'"},
        TRefusal{"UnknownOption", {"--port", "<DEV>", "identity", "--colour"}, "unknown option --colour"},
        TRefusal{"PortTwice", {"--port", "<DEV>", "--port", "<DEV>", "identity"}, "--port <DEV> given twice"},
        TRefusal{"FlagWithValue", {"--json=yes", "--port", "<DEV>", "identity"}, "--json takes no value"},
        TRefusal{"OptionOfAnotherCommand", {"--port", "<DEV>", "identity", "--verify"}, "--verify is not an option of identity"},
        TRefusal{"YearOutOfRange", {"--port", "<DEV>", "identity", "--set", "year=22"},
                 "'22' is out of range for the production year (0 to 21)"},
        TRefusal{"UnknownField", {"--port", "<DEV>", "identity", "--set", "colour=red"},
                 "--set: unknown field 'colour' (fields: month, part, serial, year)"},
        TRefusal{"UnknownPart", {"--port", "<DEV>", "identity", "--set", "part=QZ9999"},
                 "part: 'QZ9999' is not a valid integer value"},
        TRefusal{"BeepOutOfRange", {"--port", "<DEV>", "settings", "--set", "beep=256"},
                 "'256' is out of range for the beep time (0 to 255)"},
        TRefusal{"TableNine", {"--port", "<DEV>", "table", "read", "--table", "9"}, "--table: '9' is out of range (1 to 8)"},
        TRefusal{"TableWithoutAction", {"--port", "<DEV>", "table"}, "table needs read or write"},
        TRefusal{"WriteWithoutFile", {"--port", "<DEV>", "table", "write"}, "table write needs a FILE"},
        TRefusal{"FileWithABadRow", {"--port", "<DEV>", "table", "write", "<FILE>"},
                 "<FILE>:3: '70000' is outside the range 0 to 65535"},
        TRefusal{"MissingFile", {"--port", "<DEV>", "table", "write", "/nonexistent/table.txt"},
                 "/nonexistent/table.txt: cannot be read"},
        TRefusal{"PageEight", {"--port", "<DEV>", "archive", "--page", "8"}, "--page: '8' is out of range (0 to 7)"},
        TRefusal{"UnknownBlock", {"--port", "<DEV>", "memory", "--block", "flash", "--window", "0"},
                 "--block: 'flash' is not ram, eeprom or seeprom"},
        TRefusal{"WindowBetweenWindows", {"--port", "<DEV>", "memory", "--block", "ram", "--window", "0x180"},
                 "--window: '0x180' is not one of 0x000, 0x100, ... 0xF00"},
        TRefusal{"ReadingsWithoutCount", {"--port", "<DEV>", "readings"}, "readings needs --count"},
        TRefusal{"ValueMissing", {"--port", "<DEV>", "readings", "--count"}, "--count needs a value"},
        TRefusal{"OptionForAValue", {"--port", "<DEV>", "--trace", "--json", "identity"}, "--trace needs a value"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CliTest, TableFileRowWithoutATabIsRefused)
{
    const std::string file = File("spaces.txt");
    WriteFile(file, "300 40\n");
    const TRun run = Cli({"--port", Dev, "table", "write", file});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find(file + ":1: expected a code and a gap separated by one TAB"), std::string::npos) << run.Err;
}

TEST_F(CliTest, PortNamesAsInTheWindow)
{
    // A port name such as COM2 is looked up in an environment variable made from the name. The
    // records keep the name as given, not the device it stands for.
    setenv("TRELVO_COM2", Dev.c_str(), 1);
    const TRun run = Cli({"--port", "COM2", "identity"});
    // Unset before any check, so later tests never see it.
    unsetenv("TRELVO_COM2");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, Records("COM2", {"identity\tQZ5520\t32\t4\t12\t300", "status\t0\tdone"}));
}

TEST_F(CliTest, PortThatDoesNotOpen)
{
    const TRun run = Cli({"--port", "/nonexistent/tty", "identity"});
    // Status 3 for a port that will not open. The identity record is still printed, empty, and the
    // status message carries the system's reason after the path, so only the start is compared.
    EXPECT_EQ(run.Status, 3);
    EXPECT_EQ(run.Out.rfind("/nonexistent/tty\tidentity\t\t\t\t\t\n/nonexistent/tty\tstatus\t3\tFailed to open port: /nonexistent/tty (", 0), 0u)
        << run.Out;
    const TRun json = Cli({"--json", "--port", "/nonexistent/tty", "identity"});
    // In JSON the empty identity fields become null.
    EXPECT_EQ(json.Out.rfind("{\"port\":\"/nonexistent/tty\",\"kind\":\"identity\",\"part\":null,\"code\":null,\"year\":null,"
                             "\"month\":null,\"serial\":null}\n{\"port\":\"/nonexistent/tty\",\"kind\":\"status\",\"status\":3,", 0), 0u)
        << json.Out;
}

}  // namespace

namespace {

// The figures as JSON numbers beside the window's texts: no unit, no float artefacts.
TEST_F(CliTest, JsonFiguresAreNumbers)
{
    // With 999, 1000 and 999 queued, the mean is 999.3333 and sigma is sqrt(2/9) = 0.4714, which
    // is 0.4714 / 999.3333 = 0.04717 % of the mean.
    Sim.SetReadings({.RatePerSecond = 0});
    Sim.QueueCodes({999, 1000, 999});
    const TRun readings = Cli({"--json", "--port", Dev, "readings", "--count", "3"});
    EXPECT_EQ(readings.Status, 0) << readings.Err;
    // The text field "average" carries more digits than the number average_value beside it.
    EXPECT_NE(readings.Out.find("\"number\":3,\"code\":999,\"average\":\"999.333312988281\",\"sigma\":\"0.04717 %\","
                                "\"average_value\":999.3333,\"sigma_percent\":0.04717}"),
              std::string::npos)
        << readings.Out;

    Edit([](TImage& image) {
        image.SetWord(TBlock::Seeprom, 0x400, 3);
        for (int e = 0; e < 3; ++e)
            image.SetWord(TBlock::Seeprom, 0x40C + 2 * e, static_cast<std::uint16_t>(1000 + e));
    });
    // Archive statistics in JSON carry the texts and the numbers side by side.
    const TRun archive = Cli({"--json", "--port", Dev, "archive", "--page", "0"});
    EXPECT_EQ(archive.Status, 0) << archive.Err;
    EXPECT_NE(archive.Out.find("\"kind\":\"statistics\",\"page\":0,\"avg\":\"1001\",\"sigma\":\"0.8165\",\"max\":\"1002\","
                               "\"min\":\"1000\",\"avg_value\":1001,\"sigma_value\":0.8165,\"max_value\":1002,\"min_value\":1000}"),
              std::string::npos)
        << archive.Out;
}

TEST_F(CliTest, BlockNamesInAnyCase)
{
    const TRun lower = Cli({"--port", Dev, "memory", "--block", "seeprom", "--window", "0x100"});
    EXPECT_EQ(lower.Status, 0) << lower.Err;
    // Upper and mixed case must give output identical to lowercase.
    for (const char* block : {"SEEPROM", "SeePrOm"}) {
        const TRun run = Cli({"--port", Dev, "memory", "--block", block, "--window", "0x100"});
        EXPECT_EQ(run.Status, 0) << block << ": " << run.Err;
        EXPECT_EQ(run.Out, lower.Out) << block;
    }
}

// A table that the window's "Add" could not have made is refused before the session opens.
TEST_F(CliTest, TableOutOfOrderIsRefused)
{
    struct TCase {
        const char* Rows;
        const char* Message;
    };
    const std::string file = File("order.txt");
    for (const TCase& c : {
             TCase{"500\t40\n400\t30\n", ":2: code 400 comes after the greater code 500: the codes must ascend, as \"Add\" keeps them"},
             TCase{"# codes\n100\t40\n\n100\t30\n", ":4: code 100 is given twice (entries 0 and 1)"},
             TCase{"100\t40\n200\t50\n300\t40\n", ":3: gap 40 is given twice (entries 0 and 2)"},
         }) {
        WriteFile(file, c.Rows);
        const TRun run = Cli({"--port", Dev, "table", "write", file});
        EXPECT_EQ(run.Status, 2) << c.Rows;
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, "trelvo-cli: " + file + c.Message + "\nTry 'trelvo-cli --help'.\n");
    }
    // Each refusal comes from reading the file, and the instrument saw no command at all.
    EXPECT_EQ(Sim.Exchanges(), 0);
}

// An adapter unplugged while a page is read: that page is reported failed, and no later page is tried.
TEST_F(CliTest, UnpluggedDuringTheArchiveStopsAtThatPage)
{
    // Eight pages of 122 values each, so every page takes 123 reads.
    Edit([](TImage& image) { image.FillArchive(100); });
    std::atomic<bool> done = false;
    std::thread unplug([&] {
        // Once the third page is part-read: each page takes a header read and 122 value reads (0x61 each;
        // no address byte of the archive is 0x61).
        while (!done) {
            const auto host = Sim.HostBytes();
            // 2 * 123 + 20 reads: pages 0 and 1 complete, plus page 2's header and 19 of its
            // values.
            if (std::count(host.begin(), host.end(), 0x61) >= 2 * 123 + 20) {
                // Stop drops the pseudo-terminal as an unplugged adapter would, and the front end
                // sees a hang-up on its next read or write.
                Sim.Stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const TRun run = Cli({"--port", Dev, "archive"});
    done = true;
    unplug.join();
    EXPECT_EQ(run.Status, 1);
    // Page 2 is reported, no page 3 record appears, and the message says that the device is gone.
    EXPECT_NE(run.Out.find(Dev + "\tpage\t2\t"), std::string::npos) << run.Out;
    EXPECT_EQ(run.Out.find(Dev + "\tpage\t3\t"), std::string::npos) << "a page tried after the device was gone:\n" << run.Out;
    EXPECT_NE(run.Out.find("the device is gone"), std::string::npos) << run.Out;
}

TEST_F(CliTest, PortsListsTheSerialDevicesWithoutAPort)
{
    std::string expected;
    std::string json;
    // The expected listing comes from ListSerialDevices in this same process, so the test holds
    // whatever serial devices the machine has, none included.
    for (const TSerialDevice& device : ListSerialDevices()) {
        expected += device.Name + "\tdevice\t" + device.Path + "\t" + device.ById + "\n";
        json += "{\"port\":\"" + device.Name + "\",\"kind\":\"device\",\"path\":\"" + device.Path + "\",\"by_id\":\"" +
                device.ById + "\"}\n";
    }
    TRun run = Cli({"ports"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, expected);
    run = Cli({"--json", "ports"});
    EXPECT_EQ(run.Out, json);

    run = Cli({"--port", Dev, "ports"});
    EXPECT_EQ(run.Status, 2);
    // ports lists devices and opens none, so options that need a port are refused.
    EXPECT_EQ(run.Err, "trelvo-cli: ports takes no --port, --output-dir or --trace\nTry 'trelvo-cli --help'.\n");
}

// Relative port paths name plain, visible files; two names for one file are still refused.
TEST_F(CliTest, FileNamesOfRelativePorts)
{
    TSimulator second;
    ASSERT_TRUE(second.Start()) << second.Error();
    const std::filesystem::path folder = File("work");
    std::filesystem::create_directory(folder);
    // Two symbolic links to the simulators' devices, reached below only by relative paths.
    std::filesystem::create_symlink(Dev, folder / "inst1");
    std::filesystem::create_symlink(second.DevicePath(), folder / "inst2");
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory is changed for the two runs and restored before any check, so a failed
    // expectation never leaves it changed.
    std::filesystem::current_path(folder);
    const TRun run = Cli({"--port", "./inst1", "--port", "../work/inst2", "--output-dir", "h2", "--trace", "tr", "identity"});
    const TRun twice = Cli({"--port", "./inst1", "--port", "inst1", "--output-dir", "h3", "identity"});
    std::filesystem::current_path(before);

    EXPECT_EQ(run.Status, 0) << run.Err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).string());
    // File names drop the "." and ".." parts and join the rest with '_': "./inst1" gives inst1 and
    // "../work/inst2" gives work_inst2. Each trace file is "tr." plus that name.
    EXPECT_EQ(names, (std::set<std::string>{"h2", "h2/inst1.tsv", "h2/work_inst2.tsv", "inst1", "inst2", "tr.inst1", "tr.work_inst2"}));
    // Records keep the port as typed, "./inst1", while the file is named inst1.
    EXPECT_EQ(FileText((folder / "h2/inst1.tsv").string()), Records("./inst1", {"identity\tQZ5520\t32\t4\t12\t300", "status\t0\tdone"}));
    EXPECT_EQ(twice.Status, 2);
    // "./inst1" and "inst1" map to the same file name, so the run is refused with status 2.
    EXPECT_EQ(twice.Err, "trelvo-cli: two ports would write the same file inst1; name each port once\nTry 'trelvo-cli --help'.\n");
}

TEST(PortFileName, PlainAndVisible)
{
    // The cases: folders are joined with '_', a leading '.' is dropped so that no name is hidden,
    // "rack/.." cancels lexically, and "port" is used when nothing is left, as for "/".
    for (const auto& [port, name] : std::vector<std::pair<std::string, std::string>>{
             {"COM1", "COM1"}, {"/dev/ttyUSB0", "dev_ttyUSB0"}, {"./inst1", "inst1"}, {"../lab/./inst1", "lab_inst1"},
             {".hidden", "hidden"}, {"rack/../inst2", "inst2"}, {"/", "port"}})
        EXPECT_EQ(PortFileName(port), name) << port;
}

// On a terminal, one progress line carries every port's share; it is cleared at the end.
TEST_F(CliTest, ProgressOfSeveralPortsOnOneLine)
{
    TSimulator second;
    ASSERT_TRUE(second.Start()) << second.Error();
    // Each port polls for a good 400 ms, so both are under way together.
    for (TSimulator* sim : {&Sim, &second}) {
        sim->SetReadings({.RatePerSecond = 0});
        // Three queued codes at rate 0 keep each port polling until all three are taken.
        sim->QueueCodes({1000, 1001, 1002});
    }
    std::ostringstream out;
    std::ostringstream err;
    // RunCommandLine is called directly with streams of the test's own, so that all of standard
    // error can be inspected.
    const int status = RunCommandLine({"--port", Dev, "--port", second.DevicePath(), "readings", "--count", "3"}, out, err, true);
    EXPECT_EQ(status, 0) << err.str();
    const std::string progress = err.str();
    // No line break at all: progress is drawn with carriage returns only, and nothing else went to
    // standard error.
    EXPECT_EQ(progress.find('\n'), std::string::npos) << "only the progress line: " << progress;
    // Redrawn in place, the ports in command-line order, however far each has come.
    const std::regex both("\r" + Dev + " [0-2]/3 readings  " + second.DevicePath() + " [0-2]/3 readings");
    EXPECT_TRUE(std::regex_search(progress, both)) << progress;
    // Ends with the line cleared: blanks over the longest line drawn, the cursor back at its start.
    ASSERT_GE(progress.size(), 2u);
    // The second-last carriage return starts the clearing text; between it and the final '\r'
    // there may be only blanks.
    const std::size_t last = progress.rfind('\r', progress.size() - 2);
    EXPECT_EQ(progress.back(), '\r');
    EXPECT_EQ(progress.substr(last + 1, progress.size() - last - 2).find_first_not_of(' '), std::string::npos) << progress;
}

// A stop request (what the program's signal handler sends) ends every port's readings at the next safe
// point, the sessions ended as usual; the next run starts afresh.
TEST_F(CliTest, StopDuringARunOfFourPorts)
{
    std::vector<std::unique_ptr<TSimulator>> sims;
    std::vector<std::string> arguments;
    for (int i = 0; i < 4; ++i) {
        TOptions options;
        if (i == 3)
            options.Fault = {TFault::Silent, TFaultWhen::Always};
        sims.push_back(std::make_unique<TSimulator>(options));
        ASSERT_TRUE(sims.back()->Start()) << sims.back()->Error();
        arguments.insert(arguments.end(), {"--port", sims.back()->DevicePath()});
    }
    // A count no run reaches, so only the stop request ends the readings.
    arguments.insert(arguments.end(), {"readings", "--count", "1000000"});
    std::atomic<bool> done = false;
    std::thread stop([&] {
        // Once every answering instrument has been polled a few times.
        while (!done) {
            // More than four exchanges each means every answering instrument has opened its
            // session and been polled a few times.
            if (std::all_of(sims.begin(), sims.begin() + 3, [](const auto& sim) { return sim->Exchanges() > 4; })) {
                StopAllPorts(ExitStatus::Stopped);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const TRun run = Cli(arguments);
    done = true;
    stop.join();
    // 130 is the run's status when it was stopped.
    EXPECT_EQ(run.Status, 130);
    for (int i = 0; i < 3; ++i) {
        const TSimulator& sim = *sims[static_cast<std::size_t>(i)];
        EXPECT_NE(run.Out.find(Records(sim.DevicePath(), {"status\t130\tstopped"})), std::string::npos) << run.Out;
        EXPECT_EQ(sim.HostBytes().back(), 0x55) << "the session ended";
    }
    // The silent port keeps its own failure, status 1, rather than the stop's 130.
    EXPECT_NE(run.Out.find(Records(sims[3]->DevicePath(), {"status\t1\tOpenSession error: echo of 0xAA: no answer within 100 ms"})),
              std::string::npos)
        << run.Out;

    // The stop leaves no state behind: a fresh run on the fixture's instrument succeeds.
    const TRun next = Cli({"--port", Dev, "identity"});
    EXPECT_EQ(next.Status, 0) << next.Err;
}

}  // namespace
