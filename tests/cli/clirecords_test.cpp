// trelvo-cli and the service records: every port's session recorded as it ran, read back with `records`,
// as found and as left, the certificate of the real program, a workshop's PostgreSQL server shared by many
// ports at once, and a database that cannot be reached.
#include "cli/Cli.h"
#include "tests/support/CliRun.h"
#include "service/RecordStore.h"
#include "service/SessionReport.h"
#include "sim/Simulator.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/Program.h"
#include "tests/support/System.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TSimulator;

namespace {

// Splits the text at newlines and parses each line as a JSON object; a line that is not a JSON
// object becomes an empty object rather than being skipped, so the count of objects is the count
// of lines.
std::vector<QJsonObject> JsonLines(const std::string& text)
{
    std::vector<QJsonObject> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return objects;
}

// A missing member or a member that is not a string gives "", so comparisons with "" cannot tell
// an absent field from an empty one.
std::string Field(const QJsonObject& object, const char* name)
{
    return object.value(QLatin1String(name)).toString().toStdString();
}

// Gives each test a started simulator, a temporary folder, and XDG_DATA_HOME and XDG_STATE_HOME
// pointed into that folder, so the default records location lies inside it; TearDown puts both
// variables back.
class CliRecordsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before any command runs against a simulator that is
        // not there.
        ASSERT_TRUE(Sim.Start()) << Sim.Error();
        Dev = Sim.DevicePath();
        // The records of this test alone, in the default place.
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            // Keeps whether each variable was set at all, so TearDown can unset one that was
            // absent instead of leaving it set to something else.
            const char* outer = std::getenv(name);
            Outer.emplace_back(name, outer ? std::optional<std::string>(outer) : std::nullopt);
        }
        // The overwrite flag 1 replaces any value inherited from the outer environment.
        setenv("XDG_DATA_HOME", Folder.File("data").c_str(), 1);
        setenv("XDG_STATE_HOME", Folder.File("state").c_str(), 1);
        // Three rows of code and gap separated by a tab; they must match FileTable, which the
        // tests expect as the table left on the instrument.
        std::ofstream(TableFile) << "100\t20\n200\t40\n300\t60\n";
    }
    void TearDown() override
    {
        // Restores each variable, or unsets it where it had no value before the test.
        for (const auto& [name, value] : Outer) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // The sessions `records --json` lists, with the options given.
    std::vector<QJsonObject> Sessions(std::vector<std::string> options = {})
    {
        // Puts "--json records" in front, so {"--serial", "301"} runs as --json records --serial
        // 301.
        options.insert(options.begin(), {"--json", "records"});
        const TRun run = Cli(options);
        // EXPECT rather than ASSERT, since this helper returns a value; on a failing status the
        // test goes on with whatever lines were printed.
        EXPECT_EQ(run.Status, 0) << run.Err;
        return JsonLines(run.Out);
    }

    TSessionValues Values(const std::string& sessionId)
    {
        // Reads the session from the store directly rather than through the command line, so found
        // and left values can be compared as structures.
        TRecordStore store(ChooseRecordsLocation({}));
        return SessionValues(store.Session(QString::fromStdString(sessionId)));
    }

    TSimulator Sim;
    std::string Dev;
    TTempFolder Folder;
    // Initialised from Folder, which works only because Folder is declared before this member.
    const std::string TableFile = Folder.File("table.tsv");
    std::vector<std::pair<std::string, std::optional<std::string>>> Outer;
};

// The table the instrument holds as found in block 3 at 0x0000, six rows against FileTable's
// three; the certificate test relies on rows four to six having no value as left.
const std::vector<TTableEntry> DemoTable = {{600, 50}, {840, 160}, {1080, 270}, {1320, 380}, {1560, 490}, {1800, 600}};
const std::vector<TTableEntry> FileTable = {{100, 20}, {200, 40}, {300, 60}};

TEST_F(CliRecordsTest, AFullServiceSessionIsReadBack)
{
    // Four separate runs make four sessions; the first sets serial 301, and every one of the four
    // is expected under that serial.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"identity", "--set", "serial=301"}, {"settings", "--set", "count=7"},
          {"table", "write", "--verify", TableFile}, {"archive", "--page", "2"}}) {
        std::vector<std::string> arguments{"--port", Dev};
        arguments.insert(arguments.end(), command.begin(), command.end());
        const TRun run = Cli(arguments);
        ASSERT_EQ(run.Status, 0) << run.Err;
        // Empty standard error means no warning, such as records not saved, was printed.
        EXPECT_EQ(run.Err, "");
    }
    // Another instrument's session is not listed under this one's serial number.
    Sim.ChangeImage([](trelvo::sim::TImage& image) {
        // After this change the instrument answers with the serial number queried below as 9.
        image.Identity[2] = 0;
        image.Identity[3] = 9;
    });
    // A fifth session, recorded under the other serial.
    ASSERT_EQ(Cli({"--port", Dev, "identity"}).Status, 0);

    const std::vector<QJsonObject> sessions = Sessions({"--serial", "301"});
    // ASSERT, so the loop's index into done stays in range.
    ASSERT_EQ(sessions.size(), 4u);
    struct TDone {
        const char* Read;
        const char* Written;
        const char* Verified;
        const char* Harvested;
    };
    // One entry per session in run order: every session reads identity first, the table write
    // reads the table before writing and verifying it, and the archive run writes nothing and
    // harvests page 2.
    const TDone done[] = {{"identity", "identity", "", ""},
                          {"identity; settings", "settings", "", ""},
                          {"identity; table in block 3 at 0x0000", "table in block 3 at 0x0000",
                           "table in block 3 at 0x0000: passed", ""},
                          {"identity", "", "", "2"}};
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const QJsonObject& session = sessions[i];
        EXPECT_EQ(Field(session, "kind"), "session");
        EXPECT_EQ(Field(session, "frontend"), "cli");
        EXPECT_EQ(Field(session, "port"), Dev);
        EXPECT_EQ(session.value("serial").toInt(), 301);
        EXPECT_EQ(Field(session, "part"), "QZ5520");
        // A non-empty end time shows each session reached its end record.
        EXPECT_FALSE(Field(session, "ended").empty());
        EXPECT_EQ(Field(session, "read"), done[i].Read) << i;
        EXPECT_EQ(Field(session, "written"), done[i].Written) << i;
        EXPECT_EQ(Field(session, "verified"), done[i].Verified) << i;
        EXPECT_EQ(Field(session, "harvested"), done[i].Harvested) << i;
        EXPECT_EQ(Field(session, "failures"), "") << i;
    }
    // Four sessions of serial 301 plus one of serial 9.
    EXPECT_EQ(Sessions().size(), 5u);
    EXPECT_EQ(Sessions({"--serial", "9"}).size(), 1u);
    EXPECT_EQ(Sessions({"--since", "2999-01-01"}).size(), 0u);
    // An early date and a serial together keep all four, so the filters combine rather than
    // exclude each other.
    EXPECT_EQ(Sessions({"--since", "2000-01-01T00:00Z", "--serial", "301"}).size(), 4u);

    // The table session's records, in the order they were made.
    const std::string tableSession = Field(sessions[2], "id");
    const TRun show = Cli({"records", "show", tableSession});
    ASSERT_EQ(show.Status, 0) << show.Err;
    std::vector<std::string> kinds;
    std::istringstream lines(show.Out);
    // Each line is tab-separated: the word record, a sequence number, a time and a kind, with any
    // further fields ignored.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string record, sequence, time, kind;
        std::getline(fields, record, '\t');
        std::getline(fields, sequence, '\t');
        std::getline(fields, time, '\t');
        std::getline(fields, kind, '\t');
        EXPECT_EQ(record, "record");
        // Sequence numbers start at 0 and rise by one, checked against the number of lines already
        // read.
        EXPECT_EQ(sequence, std::to_string(kinds.size()));
        kinds.push_back(kind);
    }
    // table_verified follows table_written because the run was given --verify.
    EXPECT_EQ(kinds, (std::vector<std::string>{"session_started", "identity_read", "table_read", "table_written",
                                               "table_verified", "session_ended"}));
    const TSessionValues table = Values(tableSession);
    // Tables are keyed by block and address, here the block 3 at 0x0000 named in the session
    // summary.
    const auto& place = table.Tables.at({3, 0});
    EXPECT_EQ(place.Found, (TTableValues{0, DemoTable}));
    EXPECT_EQ(place.Left, (TTableValues{0, FileTable}));

    const TSessionValues settings = Values(Field(sessions[1], "id"));
    ASSERT_TRUE(settings.Settings.Found && settings.Settings.Left);
    EXPECT_EQ(settings.Settings.Left->TriggerCount, 7);
    // count=7 appears as TriggerCount 7 as left, while as found keeps 5, the value before the
    // write.
    EXPECT_EQ(settings.Settings.Found->TriggerCount, 5);

    // The export holds every record of every session, each line a record: each session's opening, identity
    // and end, and what it did (identity --set and settings --set read back what they wrote).
    const TRun exported = Cli({"records", "export"});
    EXPECT_EQ(exported.Status, 0);
    // Five sessions with three records each give 15, plus 2 for identity --set, 3 for settings
    // --set, 3 for the table's read, write and verify, and 1 for the harvest: 24 lines.
    EXPECT_EQ(JsonLines(exported.Out).size(), 5u * 3 + 2 + 3 + 3 + 1);

    const TRun unknown = Cli({"records", "show", "no-such-session"});
    // An unknown session id ends with status 1 and an error that names the id.
    EXPECT_EQ(unknown.Status, 1);
    EXPECT_NE(unknown.Err.find("no-such-session"), std::string::npos) << unknown.Err;
}

TEST_F(CliRecordsTest, AsFoundAndAsLeftAfterAFailedAndARepeatedWrite)
{
    // The instrument refuses the table's first write: the session keeps the table as found, no table as
    // left, and the failure with its reason.
    Sim.SetFault({.Kind = TFault::NonZeroAck, .When = TFaultWhen::Once});
    const TRun failed = Cli({"--port", Dev, "table", "write", TableFile});
    EXPECT_EQ(failed.Status, 1);
    const TRun repeated = Cli({"--port", Dev, "table", "write", TableFile});
    EXPECT_EQ(repeated.Status, 0) << repeated.Err;

    // 300 is the serial this instrument reports unchanged; the two sessions come back in run
    // order.
    const std::vector<QJsonObject> sessions = Sessions({"--serial", "300"});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(Field(sessions[0], "written"), "");
    const std::string failure = Field(sessions[0], "failures");
    // rfind at 0 returning 0 means the failures text starts with "table write: ", with the reason
    // after it.
    EXPECT_EQ(failure.rfind("table write: ", 0), 0u) << failure;
    EXPECT_EQ(Field(sessions[1], "failures"), "");

    const TSessionValues first = Values(Field(sessions[0], "id"));
    EXPECT_EQ(first.Tables.at({3, 0}).Found, (TTableValues{0, DemoTable}));
    // An empty optional: a refused write leaves no table recorded as left.
    EXPECT_FALSE(first.Tables.at({3, 0}).Left);
    const TSessionValues second = Values(Field(sessions[1], "id"));
    // Only that a table was found is checked; its rows after the refused write are not pinned
    // here.
    EXPECT_TRUE(second.Tables.at({3, 0}).Found);
    EXPECT_EQ(second.Tables.at({3, 0}).Left, (TTableValues{0, FileTable}));
}

TEST_F(CliRecordsTest, CertificateOfTheRealProgram)
{
    ASSERT_EQ(Cli({"--port", Dev, "table", "write", "--verify", TableFile}).Status, 0);
    // The store is fresh, so the one session listed is the table write just run.
    const std::string session = Field(Sessions().at(0), "id");
    const std::string pdf = Folder.File("certificate.pdf");
    // Runs the built program as a separate process, writing the certificate for that serial and
    // session to the given file.
    TProgram certificate(CommandLineProgram(),
                         {"certificate", "--serial", "300", "--session", session, "--output", pdf});
    ASSERT_EQ(certificate.Finish(), 0) << certificate.StandardError;
    // Standard output is one line: certificate, the session id and the file written.
    EXPECT_EQ(certificate.StandardOutput, "certificate\t" + session + "\t" + pdf + "\n");

    // -layout keeps the table's columns on one line each, and "-" sends the text to standard
    // output.
    TProgram text("/usr/bin/pdftotext", {"-layout", pdf, "-"});
    ASSERT_EQ(text.Finish(), 0) << text.StandardError;
    const std::string& page = text.StandardOutput;
    EXPECT_NE(page.find("Serial number"), std::string::npos) << page;
    EXPECT_NE(page.find("300"), std::string::npos);
    // Every row of the table: its code and gap as found, then as left where the session left one.
    for (std::size_t row = 0; row < DemoTable.size(); ++row) {
        // Row number from 1, then the code and gap as found, then as left or "- +-", with " +"
        // matching one or more spaces; row 0 gives "\n1 +600 +50 +100 +20", row 3 "\n4 +1320 +380
        // +- +-".
        std::string pattern = "\n" + std::to_string(row + 1) + " +" + std::to_string(DemoTable[row].Code) + " +" +
                              std::to_string(DemoTable[row].Gap) + " +";
        pattern += row < FileTable.size()
                       ? std::to_string(FileTable[row].Code) + " +" + std::to_string(FileTable[row].Gap)
                       : std::string("- +-");
        EXPECT_TRUE(std::regex_search(page, std::regex(pattern))) << pattern << "\n" << page;
    }

    // A serial number without a session, a session of another instrument: nothing is written.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"certificate", "--serial", "7", "--output", pdf + ".2"},
          {"certificate", "--serial", "7", "--session", session, "--output", pdf + ".2"}}) {
        TProgram program(CommandLineProgram(), refused);
        EXPECT_EQ(program.Finish(), 1);
        EXPECT_NE(program.StandardError.find("trelvo-cli: "), std::string::npos);
        // The stream is not good when the file does not exist, so this checks no file was left
        // behind.
        EXPECT_FALSE(std::ifstream(pdf + ".2").good());
    }
    // The first refused case also lacked --session yet ended with 1, so status 2 here comes from
    // the missing --output.
    TProgram usage(CommandLineProgram(), {"certificate", "--serial", "300"});
    EXPECT_EQ(usage.Finish(), 2);
}

TEST_F(CliRecordsTest, EightPortsAtOnceOnAWorkshopServer)
{
    // Records go to this server through --records; the default store of the fixture stays out of
    // it.
    TPostgresServer server;
    std::vector<std::unique_ptr<TSimulator>> instruments;
    std::vector<std::string> arguments{"--records", server.Url()};
    // Eight simulators, each given as its own --port, all driven by one run of the command.
    for (int i = 0; i < 8; ++i) {
        instruments.push_back(std::make_unique<TSimulator>());
        ASSERT_TRUE(instruments.back()->Start()) << instruments.back()->Error();
        arguments.insert(arguments.end(), {"--port", instruments.back()->DevicePath()});
    }
    arguments.insert(arguments.end(), {"archive", "--page", "1"});
    const TRun run = Cli(arguments);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");

    // The listing reads back from the same server URL, since the options follow "records".
    const std::vector<QJsonObject> sessions = Sessions({"--records", server.Url()});
    // A multiset, so a port recorded twice or not at all makes the comparison fail.
    std::multiset<std::string> ports;
    for (const QJsonObject& session : sessions) {
        ports.insert(Field(session, "port"));
        EXPECT_EQ(Field(session, "harvested"), "1");
        EXPECT_FALSE(Field(session, "ended").empty());
    }
    std::multiset<std::string> expected;
    for (const auto& instrument : instruments)
        expected.insert(instrument->DevicePath());
    EXPECT_EQ(ports, expected);
    // Nothing went to the default file.
    EXPECT_TRUE(Sessions().empty());
}

TEST_F(CliRecordsTest, ADatabaseThatCannotBeReachedStopsNothing)
{
    // TRELVO_RECORDS is taken without --records; a server that is not there is said once per port.
    const std::string nowhere = "postgresql:///records?host=" + Folder.File("no-server");
    setenv("TRELVO_RECORDS", nowhere.c_str(), 1);
    const TRun run = Cli({"--port", Dev, "table", "write", "--verify", TableFile});
    // Unset at once, so the later listings use the default location again.
    unsetenv("TRELVO_RECORDS");
    // Status 0: an unreachable records database does not fail the run.
    EXPECT_EQ(run.Status, 0);
    const std::string said = "trelvo-cli: " + Dev + ": records not saved: ";
    // The message starts standard error and is not found again from position 1, so it is said
    // exactly once for the one port.
    EXPECT_EQ(run.Err.rfind(said, 0), 0u) << run.Err;
    EXPECT_EQ(run.Err.find(said, 1), std::string::npos) << run.Err;
    // The verification still ran and reported its result on standard output.
    EXPECT_NE(run.Out.find("verified\t3"), std::string::npos);
    // The records were not moved to the default location either.
    EXPECT_TRUE(Sessions().empty());
    // The session's records wait in the spool of that location, for the next run that reaches it.
    EXPECT_TRUE(std::filesystem::exists(
        RecordsSpoolPath(TRecordsLocation::FromText(QString::fromStdString(nowhere))).toStdString()));

    // A text that names no location is a bad command line.
    setenv("TRELVO_RECORDS", "mysql://host/db", 1);
    const TRun bad = Cli({"records"});
    unsetenv("TRELVO_RECORDS");
    EXPECT_EQ(bad.Status, 2);
    EXPECT_EQ(bad.Err.rfind("trelvo-cli: TRELVO_RECORDS: ", 0), 0u) << bad.Err;
    EXPECT_EQ(Cli({"--records", "", "records"}).Status, 2);
}

}  // namespace
