// The window's service records: each session recorded as it ran, "Records..." with the instrument's
// sessions, a session's records and its table as found beside as left, the certificate it saves, the
// reference points "Store" hands to the table, and a database that cannot be reached.
#include "service/RecordStore.h"
#include "service/SessionReport.h"
#include "tests/support/WindowTest.h"
#include "window/RecordsView.h"
#include "window/WindowMemory.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTimer>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;

namespace {

class ServiceRecords : public WindowTest {
protected:
    void Add(const QString& code, const QString& gap)
    {
        Type(W->ECode, code);
        Type(W->CBGap, gap);
        Click(W->BAdd);
    }

    // The sessions kept in the default place, oldest first; the window's session must have ended.
    std::vector<TSessionRecords> Kept() { return TRecordStore(ChooseRecordsLocation({})).Sessions({}); }

    static QStringList Column(const QTableWidget* grid, int column)
    {
        QStringList texts;
        for (int row = 0; row < grid->rowCount(); ++row)
            texts.append(grid->item(row, column) ? grid->item(row, column)->text() : QString());
        return texts;
    }
};

TEST_F(ServiceRecords, ASessionWithAFailedAndARepeatedWriteShowsAsFoundAndAsLeft)
{
    Connect();
    W->PCCore->setCurrentWidget(W->TabSheet2);
    Click(W->BTabRead);
    ASSERT_EQ(W->TableCount, 6);
    Add("2000", "700");
    // The instrument refuses the first write; the second one goes through.
    Sim.SetFault({.Kind = TFault::NonZeroAck, .When = TFaultWhen::Once});
    WithModal([&] { Click(W->BTabWrite); });
    Sim.SetFault({});
    Click(W->BTabWrite);
    ASSERT_EQ(LastLog(), "+ PutTable successful");
    Click(W->BPort);

    ChooseFromTheLogsMenu("Records...");
    TRecordsView* view = W->RecordsView;
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(view->Heading->text().startsWith("Instrument 300: 1 sessions")) << view->Heading->text().toStdString();
    ASSERT_EQ(view->SessionGrid->rowCount(), 1);
    EXPECT_EQ(view->SessionGrid->item(0, 1)->text(), "window");
    EXPECT_EQ(view->SessionGrid->item(0, 4)->text(), "COM1");
    const QString failures = view->SessionGrid->item(0, 6)->text();
    EXPECT_TRUE(failures.startsWith("table write: ")) << failures.toStdString();

    EXPECT_EQ(Column(view->RecordGrid, 2), (QStringList{"session_started", "identity_read", "table_read", "failure",
                                                        "table_written", "session_ended"}));
    ASSERT_EQ(view->TableChoice->count(), 1);
    EXPECT_EQ(view->TableChoice->currentText(), "table in block 3 at 0x0000");
    // The six rows as found stay; the seventh is new, and only it is marked.
    ASSERT_EQ(view->TableGrid->rowCount(), 7);
    EXPECT_EQ(Column(view->TableGrid, 1), (QStringList{"600", "840", "1080", "1320", "1560", "1800", "-"}));
    EXPECT_EQ(Column(view->TableGrid, 3), (QStringList{"600", "840", "1080", "1320", "1560", "1800", "2000"}));
    EXPECT_EQ(Column(view->TableGrid, 4), (QStringList{"50", "160", "270", "380", "490", "600", "700"}));
    EXPECT_EQ(Column(view->TableGrid, 5), (QStringList{"", "", "", "", "", "", "changed"}));
    EXPECT_TRUE(view->TableGrid->item(6, 3)->font().bold());
    EXPECT_FALSE(view->TableGrid->item(0, 3)->font().bold());

    const QString pdf = QString::fromStdString(UserFolders->File("certificate.pdf"));
    const TModalSeen seen = WithModal([&] { Click(view->CertificateButton); }, [&](QWidget* dialog) {
        AnswerSaveDialog(dialog, QString::fromStdString(UserFolders->Path()), pdf);
    });
    EXPECT_TRUE(seen.Shown);
    QFile written(pdf);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.read(5) == "%PDF-");
}

TEST_F(ServiceRecords, EachSessionOnceAndTheHistoryOfTheLastInstrument)
{
    Connect();
    Click(W->BPort);
    Edit([](trelvo::sim::TImage& image) {
        image.Identity[2] = 0;
        image.Identity[3] = 9;
    });
    Connect();
    Click(W->BSettRead);
    Click(W->BPort);
    // A session that does not open is no session.
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    Click(W->BPort);
    Sim.SetFault({});

    const std::vector<TSessionRecords> kept = Kept();
    ASSERT_EQ(kept.size(), 2u);
    const TSessionSummary last = SummarizeSession(kept[1]);
    EXPECT_EQ(last.Identity->SerialNo, 9);
    EXPECT_EQ(last.Read, (QStringList{"identity", "settings"}));
    EXPECT_TRUE(last.Ended);

    // The history is the last instrument's, with the port closed.
    ChooseFromTheLogsMenu("Records...");
    ASSERT_NE(W->RecordsView, nullptr);
    EXPECT_EQ(W->RecordsView->SessionGrid->rowCount(), 1);
    EXPECT_TRUE(W->RecordsView->Heading->text().startsWith("Instrument 9:"));
    EXPECT_EQ(W->RecordsView->TableGrid->rowCount(), 0);
}

TEST_F(ServiceRecords, StoredPointIsRecordedWithTheGapItWasAddedAt)
{
    Connect();
    W->PCCore->setCurrentWidget(W->TabSheet1);
    Click(W->CBInput);
    const std::vector<std::uint16_t> codes{1000, 1002, 1004, 1006, 1008, 1200};
    Sim.QueueCodes(codes);
    ASSERT_TRUE(WaitFor([&] { return W->PointCount == 6; }, 10000));
    Click(W->CBInput);
    Click(W->BFilter);  // one round: the 1200 and the 1000 go
    Click(W->BStore);
    ASSERT_EQ(W->ECode->text(), "1005");
    Type(W->CBGap, "500");
    Click(W->BAdd);
    // A code typed by hand is no stored point.
    Add("3000", "900");
    Click(W->BPort);

    const std::vector<TSessionRecords> kept = Kept();
    ASSERT_EQ(kept.size(), 1u);
    const std::vector<TReferencePoint> points = SessionValues(kept[0]).Points;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].Code, 1005);
    EXPECT_EQ(points[0].Gap, 500);
    EXPECT_EQ(points[0].Readings, 4);
    EXPECT_TRUE(points[0].Filtered);
    EXPECT_NEAR(points[0].SigmaPercent, 0.2225, 0.0001);
}

TEST_F(ServiceRecords, ADatabaseThatCannotBeReachedIsSaidOnceAndStopsNothing)
{
    QSettings(WindowMemoryFile(), QSettings::IniFormat)
        .setValue("records", QString::fromStdString("postgresql:///records?host=" + UserFolders->File("no-server")));
    Connect();
    ASSERT_TRUE(WaitFor([&] { return LogLines().join('\n').contains("> records not saved: "); }));
    Click(W->BSettRead);
    Click(W->BPort);
    Wait(100);
    EXPECT_EQ(LogLines().filter("> records not saved: ").size(), 1);
    EXPECT_TRUE(Kept().empty());

    // TRELVO_RECORDS stands above the setting.
    const std::string file = UserFolders->File("elsewhere.sqlite");
    setenv("TRELVO_RECORDS", file.c_str(), 1);
    Connect();
    Click(W->BPort);
    unsetenv("TRELVO_RECORDS");
    EXPECT_EQ(TRecordStore(TRecordsLocation::FromText(QString::fromStdString(file))).Sessions({}).size(), 1u);

    // A setting that names no location is said, and the session goes on.
    QSettings(WindowMemoryFile(), QSettings::IniFormat).setValue("records", "mysql://host/db");
    Connect();
    EXPECT_TRUE(LastLogs(2).first().startsWith("> records not saved: ")) << LastLogs(2).join(u'\n').toStdString();
    Click(W->BPort);
}

}  // namespace
