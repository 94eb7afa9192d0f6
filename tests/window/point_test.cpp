// The "Point" page and the poll timer, driven through the widgets against the simulated instrument:
// readings collect into the list, the figures, "Filter", "Clear", "Store", tracking mode and the failures.
#include "tests/support/PointCases.h"
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QTest>
#include <QTableWidget>

using trelvo::sim::TFault;
using trelvo::sim::TFaultPlan;
using trelvo::sim::TFaultWhen;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Each test starts with a session open and the page at TabSheet1 current; when the base SetUp has
// failed fatally, SetUp returns before Connect rather than work with a window that may not be
// usable.
class PointPage : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        if (HasFatalFailure())
            return;
        Connect();
        W->PCCore->setCurrentWidget(W->TabSheet1);
    }

    // The instrument offers `codes` one per tick; waits until the list holds them all.
    void Arrive(const std::vector<std::uint16_t>& codes)
    {
        // The target counts from the current PointCount, so rows already there, such as preloaded
        // ones, are included: 32 preloaded plus Arrive({133}) waits for 33.
        const int expected = W->PointCount + static_cast<int>(codes.size());
        Sim.QueueCodes(codes);
        // The timeout grows with the number of codes because one arrives per tick: three codes
        // allow 5000 + 1200 = 6200 ms.
        ASSERT_TRUE(WaitFor([&] { return W->PointCount == expected; }, 5000 + 400 * static_cast<int>(codes.size())))
            << "the list holds " << W->PointCount << " of " << expected << " readings";
    }

    // A list that arrived earlier, put straight into the grid, with its figures.
    void Preload(const std::vector<std::uint16_t>& codes)
    {
        // The rows are written straight into column 0, so no exchange with the instrument happens.
        for (std::size_t row = 0; row < codes.size(); ++row)
            SetCellText(W->SGPoint, 0, static_cast<int>(row), QString::number(codes[row]));
        // Setting PointCount and recomputing the figures makes the window treat these rows as a
        // list it already holds.
        W->PointCount = static_cast<int>(codes.size());
        W->UpdatePointStatistics();
    }

    // Column 0 of rows first to first + count - 1; a count of 0 gives an empty list.
    QStringList Rows(int first, int count) const
    {
        QStringList texts;
        for (int row = first; row < first + count; ++row)
            texts.append(CellText(W->SGPoint, 0, row));
        return texts;
    }
    // Only the rows PointCount counts; anything written below them is left out.
    QStringList List() const { return Rows(0, W->PointCount); }
};

// The span the glyph of character `index` of an edit's text takes in the edit, as the edit now paints it.
QRectF Glyph(QLineEdit* edit, int index)
{
    edit->grab();  // the edit places its text (and scrolls it) when it paints
    const QRectF cursor = edit->inputMethodQuery(Qt::ImCursorRectangle).toRectF();
    const QFontMetricsF metrics(edit->font());
    const QString text = edit->text();
    // The text cursor stands in the middle of the rectangle the edit reports for it.
    const qreal start = cursor.center().x() - metrics.horizontalAdvance(text.left(edit->cursorPosition())) +
                        metrics.horizontalAdvance(text.left(index));
    // The glyph is as wide as that one character's advance and borrows its top and height from the
    // cursor rectangle.
    return QRectF(start, cursor.top(), metrics.horizontalAdvance(text.at(index)), cursor.height());
}

// A glyph counts as shown only when it lies wholly within the contents rectangle; a partly clipped
// one does not.
bool Shown(QLineEdit* edit, int index)
{
    const QRectF glyph = Glyph(edit, index);
    return glyph.left() >= edit->contentsRect().left() && glyph.right() <= edit->contentsRect().right();
}

// Codes as the decimal texts the grid shows for them.
QStringList Texts(const std::vector<std::uint16_t>& codes)
{
    QStringList texts;
    for (const std::uint16_t code : codes)
        texts.append(QString::number(code));
    return texts;
}

// A count of 0 gives an empty list, which the tests use to expect no vacated rows.
QStringList Repeated(const QString& text, int count)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(text);
    return texts;
}

// Both ends are included: Ascending(1, 10) gives ten codes, and from > to gives none.
std::vector<std::uint16_t> Ascending(int from, int to)
{
    std::vector<std::uint16_t> codes;
    for (int code = from; code <= to; ++code)
        codes.push_back(static_cast<std::uint16_t>(code));
    return codes;
}

class PointFiguresShown : public PointPage, public testing::WithParamInterface<TPointCase> {};

// Pressing Enter in the grid is the "Store" of the test's name: it moves to TabSheet2, puts the
// case's code in ECode and gives CBGap the focus.
TEST_P(PointFiguresShown, AsReadingsArriveAndStoreHandsOnTheRoundedMean)
{
    Click(W->CBInput);
    Arrive(GetParam().Readings);
    EXPECT_EQ(List(), Texts(GetParam().Readings));
    EXPECT_EQ(W->EAverage->text().toStdString(), GetParam().Average);
    EXPECT_EQ(W->ESigma->text().toStdString(), GetParam().Sigma);

    PressEnter(W->SGPoint);
    EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet2);
    EXPECT_EQ(W->ECode->text().toStdString(), GetParam().Code);
    EXPECT_TRUE(W->CBGap->hasFocus());
}

INSTANTIATE_TEST_SUITE_P(Readings, PointFiguresShown, testing::ValuesIn(PointCases));

// A mean of 15 digits is wider than its edit: the edit shows where the number begins, as every edit filled
// by code does, and the keyboard reaches the rest.
TEST_F(PointPage, AverageTooWideForItsEditShowsItsFirstDigits)
{
    // 302 / 3 appears with 15 significant digits, more than the edit can hold.
    Click(W->CBInput);
    Arrive({100, 101, 101});
    ASSERT_EQ(W->EAverage->text(), "100.666664123535");
    // Without this check, the Shown checks below could pass on a text that fits entirely.
    ASSERT_GT(Glyph(W->EAverage, W->EAverage->text().size() - 1).right(), W->EAverage->contentsRect().right())
        << "the whole number fits; nothing to show";
    EXPECT_TRUE(Shown(W->EAverage, 0));
    EXPECT_TRUE(Shown(W->EAverage, 3)) << "the decimal separator after the whole number part";

    W->EAverage->setFocus();
    // End moves the cursor to the last character, so the edit scrolls its text left.
    QTest::keyClick(W->EAverage, Qt::Key_End);
    EXPECT_TRUE(Shown(W->EAverage, W->EAverage->text().size() - 1));
    EXPECT_FALSE(Shown(W->EAverage, 0));
    Click(W->CBInput);
}

TEST_F(PointPage, StoreWithAnEmptyListMovesThePageAndReportsTheConversion)
{
    W->ECode->setText("77");
    // There is no list, so the mean's text is empty and its conversion fails; the page still
    // moves, but ECode keeps its text and CBGap does not get the focus.
    const TModalSeen seen = WithModal([&] { PressEnter(W->SGPoint); });
    EXPECT_TRUE(seen.Shown);
    EXPECT_EQ(seen.Title, QCoreApplication::applicationName());
    EXPECT_EQ(seen.Text, "'' is not a valid floating point value.");
    EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet2);
    EXPECT_EQ(W->ECode->text(), "77");
    EXPECT_FALSE(W->CBGap->hasFocus());
}

// Readings are preloaded, Left is what the rows hold after Filter, and Average is the mean edit's
// text.
struct TFilterCase {
    const char* Name;
    std::vector<std::uint16_t> Readings;
    QStringList Left;
    const char* Average;
};

TEST_F(PointPage, FilterRemovesAFifthFromEachEndInRounds)
{
    // The cases show the rounds: five readings get none, six get one, ten two and thirty-two six.
    // Each round removes the first row holding the lowest value and the first holding the highest,
    // or only one row where those are the same row, as with all-equal readings. For example, {3,
    // 4, 1, 5} is left, with a mean of 13 / 4 = 3.25.
    const TFilterCase cases[] = {
        {"five readings stay", {10, 20, 30, 40, 50}, {"10", "20", "30", "40", "50"}, "30"},
        {"six lose one of each end", {3, 1, 4, 1, 5, 9}, {"3", "4", "1", "5"}, "3.25"},
        {"ten run two rounds", Ascending(1, 10), Texts(Ascending(3, 8)), "5.5"},
        {"thirty-two run six rounds", Ascending(1, 32), Texts(Ascending(7, 26)), "16.5"},
        {"first rows of the ties go", {5, 9, 9, 1, 1, 5}, {"5", "9", "1", "5"}, "5"},
        {"equal readings lose one", {7, 7, 7, 7, 7, 7}, Repeated("7", 5), "7"},
        {"all 0 lose one", {0, 0, 0, 0, 0, 0}, Repeated("0", 5), "0"},
        {"all 65535 lose one", {65535, 65535, 65535, 65535, 65535, 65535}, Repeated("65535", 5), "65535"},
    };
    for (const TFilterCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int count = static_cast<int>(c.Readings.size());
        // Each case starts from an empty list.
        Click(W->BClear);
        Preload(c.Readings);
        // A row just past the list shows that Filter touches only the counted rows; the rows it
        // vacates are emptied.
        SetCellText(W->SGPoint, 0, count, "999");  // left from an earlier list

        Click(W->BFilter);
        EXPECT_EQ(W->PointCount, c.Left.size());
        EXPECT_EQ(List(), c.Left);
        EXPECT_EQ(Rows(W->PointCount, count - W->PointCount), Repeated(QString(), count - W->PointCount));
        EXPECT_EQ(CellText(W->SGPoint, 0, count), "999");
        EXPECT_EQ(W->EAverage->text(), c.Average);
        // The marker row is emptied so that it cannot leak into the next case.
        SetCellText(W->SGPoint, 0, count, QString());
    }
}

TEST_F(PointPage, ClearEmptiesTheListAndTheFigures)
{
    Preload({1000, 1002, 1004});
    SetCellText(W->SGPoint, 0, 3, "999");
    Click(W->BClear);
    EXPECT_EQ(W->PointCount, 0);
    EXPECT_EQ(Rows(0, 3), Repeated(QString(), 3));
    // Clear empties only the rows the list counted, as the marker at row 3 shows.
    EXPECT_EQ(CellText(W->SGPoint, 0, 3), "999");
    EXPECT_EQ(W->EAverage->text(), "");
    EXPECT_EQ(W->ESigma->text(), "");
}

TEST_F(PointPage, InputModeStartsAFreshListInTheFirstTwentyRows)
{
    std::vector<std::uint16_t> old = Ascending(101, 125);
    Preload(old);
    Click(W->CBInput);
    EXPECT_TRUE(W->Timer->isActive());
    EXPECT_TRUE(W->PointMode);
    EXPECT_EQ(W->PointCount, 0);
    EXPECT_EQ(Rows(0, 20), Repeated(QString(), 20));
    EXPECT_EQ(Rows(20, 5), Texts(Ascending(121, 125)));
    // Until a reading arrives, the figures still describe the old list, whose mean of 101 to 125
    // is 113.
    EXPECT_EQ(W->EAverage->text(), "113");
    EXPECT_EQ(W->ESigma->text(), "6.382 %");

    Arrive({2000});
    EXPECT_EQ(CellText(W->SGPoint, 0, 0), "2000");
    // The first reading replaces those figures with figures for a list of one.
    EXPECT_EQ(W->EAverage->text(), "2000");
    EXPECT_EQ(W->ESigma->text(), "0 %");
    EXPECT_EQ(Rows(20, 5), Texts(Ascending(121, 125)));
}

TEST_F(PointPage, ReadingsPastTheVisibleRowsAreKeptAndCounted)
{
    Click(W->CBInput);
    // The preload comes after input mode is turned on, since turning it on empties the first
    // twenty rows and resets the count.
    Preload(std::vector<std::uint16_t>(32, 100));
    Arrive({133});
    EXPECT_EQ(W->PointCount, 33);
    EXPECT_EQ(CellText(W->SGPoint, 0, 32), "133");
    EXPECT_GE(W->SGPoint->rowCount(), 33) << "the 33rd reading can be scrolled to";
    EXPECT_EQ(W->EAverage->text(), "101");  // (32 x 100 + 133) / 33

    Click(W->BFilter);  // 6 rounds: the 133 and the first 100, then one 100 a round
    EXPECT_EQ(W->PointCount, 26);
    EXPECT_EQ(List(), Repeated("100", 26));
}

TEST_F(PointPage, TheModesExcludeEachOtherAndTheListOutlivesThem)
{
    Click(W->CBInput);
    Arrive({500, 502});

    // Turning tracking on turns input mode off but keeps the timer running, and the list and its
    // figures stay.
    Click(W->CBTrack);
    EXPECT_FALSE(W->CBInput->isChecked());
    EXPECT_TRUE(W->Timer->isActive());
    EXPECT_FALSE(W->PointMode);
    EXPECT_TRUE(W->ETrCode->isEnabled());
    EXPECT_TRUE(W->ETrGap->isEnabled());
    EXPECT_EQ(List(), (QStringList{"500", "502"}));
    EXPECT_EQ(W->EAverage->text(), "501");

    Click(W->CBTrack);
    EXPECT_FALSE(W->Timer->isActive());
    EXPECT_FALSE(W->ETrCode->isEnabled());
    EXPECT_FALSE(W->ETrGap->isEnabled());

    Click(W->CBTrack);
    // Turning input mode on while tracking is off restarts the timer that tracking's end stopped,
    // and leaves tracking unchecked.
    Click(W->CBInput);
    EXPECT_FALSE(W->CBTrack->isChecked());
    EXPECT_FALSE(W->ETrCode->isEnabled());
    EXPECT_TRUE(W->Timer->isActive()) << "the timer starts after tracking mode stopped it";
    EXPECT_TRUE(W->PointMode);

    Click(W->CBInput);
    EXPECT_FALSE(W->Timer->isActive());
    EXPECT_EQ(W->EAverage->text(), "501") << "turning input mode off keeps the figures";
}

TEST_F(PointPage, NothingNewMeansNoReadingAndNoMessage)
{
    const QStringList before = LogLines();
    Click(W->CBInput);
    const int exchanges = Sim.Exchanges();
    // Three exchanges with no queued codes pass without adding a row or a log line.
    ASSERT_TRUE(WaitFor([&] { return Sim.Exchanges() >= exchanges + 3; }));
    EXPECT_EQ(W->PointCount, 0);
    EXPECT_EQ(LogLines(), before);
}

TEST_F(PointPage, AFailedCodeReadIsReportedAndTheModeStaysOn)
{
    Sim.QueueCodes({1500});
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 2});  // the first GetCode
    Click(W->CBInput);
    // The log shows the failure line followed by its reason.
    ASSERT_TRUE(WaitFor([&] { return LastLogs(2).first() == "- GetData Failed"; }));
    Sim.SetFault({});
    EXPECT_EQ(LastLog(), "> echo of 0x06: no answer within 100 ms");
    EXPECT_EQ(W->PointCount, 0);
    EXPECT_TRUE(W->CBInput->isChecked());
    EXPECT_TRUE(W->Timer->isActive());

    // The failed tick does not lose the queued code: once the fault is cleared, a later tick adds
    // it.
    ASSERT_TRUE(WaitFor([&] { return W->PointCount == 1; })) << "the next tick takes the reading";
    EXPECT_EQ(CellText(W->SGPoint, 0, 0), "1500");
}

TEST_F(PointPage, TrackingShowsTheCodeAndTheGap)
{
    Sim.SetReadings({.RatePerSecond = 0, .Gap = 777});
    Sim.QueueCodes({4321});
    Click(W->CBTrack);
    ASSERT_TRUE(WaitFor([&] { return W->ETrCode->text() == "4321"; }));
    const int gap = W->ETrGap->text().toInt();
    EXPECT_TRUE(gap >= 776 && gap <= 778) << W->ETrGap->text().toStdString();
    // Tracking shows the reading without adding it to the list.
    EXPECT_EQ(W->PointCount, 0);

    Click(W->CBTrack);
    EXPECT_FALSE(W->ETrCode->isEnabled());
    EXPECT_EQ(W->ETrCode->text(), "4321") << "the texts stay";
}

TEST_F(PointPage, AGoodCodeFollowedByAFailedGapShowsTheNewCodeAndTheOldGap)
{
    Sim.SetReadings({.RatePerSecond = 0, .Gap = 300});
    Sim.QueueCodes({1111});
    Click(W->CBTrack);
    ASSERT_TRUE(WaitFor([&] { return W->ETrCode->text() == "1111"; }));
    // Tracking is stopped so the first gap's text can be taken as the one to keep.
    Click(W->CBTrack);
    const QString oldGap = W->ETrGap->text();

    Sim.SetReadings({.RatePerSecond = 0, .Gap = 900});
    Sim.QueueCodes({2222});
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 3});  // status, code, then the gap
    Click(W->CBTrack);
    ASSERT_TRUE(WaitFor([&] { return LastLogs(2).first() == "- GetData Failed"; }));
    Sim.SetFault({});
    EXPECT_EQ(LastLog(), "> echo of 0x04: no answer within 100 ms");
    EXPECT_EQ(W->ETrCode->text(), "2222");
    // The failed gap read leaves the previous gap text in place next to the new code.
    EXPECT_EQ(W->ETrGap->text(), oldGap);
    EXPECT_TRUE(W->CBTrack->isChecked());
}

TEST_F(PointPage, AStatusCommandUnansweredTwiceTurnsBothModesOff)
{
    // Both modes are run through the same case; the fault stays on for every exchange.
    for (QCheckBox* mode : {W->CBInput, W->CBTrack}) {
        SCOPED_TRACE(mode->objectName().toStdString());
        Click(W->BClear);
        Preload({40, 41});
        Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
        Click(mode);
        // The list is taken after the click because turning input mode on empties it, while
        // tracking keeps {40, 41}.
        const QStringList list = List();
        Sim.ClearTrace();
        ASSERT_TRUE(WaitFor([&] { return !mode->isChecked(); }));
        Sim.SetFault({});
        EXPECT_EQ(LastLogs(2), (QStringList{"- GetStatus Failed", "> echo of 0x07: no answer within 100 ms"}));
        EXPECT_FALSE(W->CBInput->isChecked());
        EXPECT_FALSE(W->CBTrack->isChecked());
        EXPECT_FALSE(W->Timer->isActive());
        EXPECT_FALSE(W->ETrCode->isEnabled());
        EXPECT_EQ(List(), list);
        // The trace was cleared after the click, so these are the two status commands the silence
        // drew.
        EXPECT_EQ(Sim.HostBytes(), (Bytes{0x07, 0x07})) << "one retry, then nothing more";
    }
    // After the loop, the mode last turned on was tracking.
    EXPECT_FALSE(W->ETrGap->isEnabled()) << "tracking mode's fields go off with it";
}

}  // namespace
