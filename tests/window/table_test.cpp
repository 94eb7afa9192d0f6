// The "Table" page, driven through the widgets against the simulated instrument: the calibration loop from
// the keyboard, "Add", "Remove", selecting rows, reading and writing tables where each part type keeps them,
// and the refusals and failures.
#include "tests/support/WindowTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using trelvo::sim::TFault;
using trelvo::sim::TFaultPlan;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TImage;
using SimBlock = trelvo::sim::TBlock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One entry as PutTable lays it into the image: a 16-bit code and a 16-bit gap, stored four bytes
// apart per entry after the four-byte header.
struct TEntry {
    std::uint16_t Code;
    std::uint16_t Gap;
};

// Each test calls Open before anything else, so the part code is in the image before the session
// is connected and the "Table" page is shown.
class TablePage : public WindowTest {
protected:
    // Opens the session with an instrument that reports `partCode`, and shows the "Table" page.
    void Open(std::uint8_t partCode)
    {
        // The identity byte is edited before Connect, so the session opened next sees `partCode`.
        Edit([&](TImage& image) { image.Identity[0] = partCode; });
        Connect();
        W->PCCore->setCurrentWidget(W->TabSheet2);
    }

    // A refused entry raises a modal error box, so tests that expect a refusal wrap this call in
    // ExpectRefused.
    void Add(const QString& code, const QString& gap)
    {
        Type(W->ECode, code);
        Type(W->CBGap, gap);
        Click(W->BAdd);
    }

    // The table as "code/gap" texts, rows 0 to TableCount - 1.
    QStringList Rows() const { return Rows(0, W->TableCount); }
    // Rows past TableCount can be read too; a blank row comes out as "/", which tests use to check
    // that nothing is left behind the table.
    QStringList Rows(int first, int count) const
    {
        QStringList rows;
        for (int row = first; row < first + count; ++row)
            rows.append(CellText(W->SGTable, 0, row) + u'/' + CellText(W->SGTable, 1, row));
        return rows;
    }

    // Header byte `base` holds the range in its top bit (range 1 gives 0x80, range 0 gives 0),
    // byte `base + 1` holds the entry count cast to a byte, and bytes `base + 2` and `base + 3`
    // are left as they were. Entry i's code goes to `base + 4 + 4i` and its gap to `base + 6 +
    // 4i`; for example, entry 2 of a table at 0x100 has its code at 0x10C.
    static void PutTable(TImage& image, SimBlock block, int base, int range, const std::vector<TEntry>& entries)
    {
        image.At(block, base) = static_cast<std::uint8_t>(range << 7);
        image.At(block, base + 1) = static_cast<std::uint8_t>(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            image.SetWord(block, base + 4 + 4 * static_cast<int>(i), entries[i].Code);
            image.SetWord(block, base + 6 + 4 * static_cast<int>(i), entries[i].Gap);
        }
    }

    // The header's two bytes and `count` entries as "code/gap", as the instrument holds them.
    QStringList TableInImage(SimBlock block, int base, int count) const
    {
        const TImage image = Sim.Image();
        // The header is shown as the range byte in hex and the count in decimal, so range 1 with
        // three entries reads "80/3"; the entries follow in decimal.
        QStringList table{QString::number(image.At(block, base), 16) + u'/' + QString::number(image.At(block, base + 1))};
        for (int i = 0; i < count; ++i)
            table.append(QString::number(image.Word(block, base + 4 + 4 * i)) + u'/' +
                         QString::number(image.Word(block, base + 6 + 4 * i)));
        return table;
    }

    // Presses "Write", answering the question it may ask with `answer`; what the question said, if any.
    TModalSeen Write(QMessageBox::StandardButton answer)
    {
        // The second callable answers only a QMessageBox, clicking its `answer` button; the
        // returned TModalSeen tells whether any box came up and what it said.
        return WithModal([&] { Click(W->BTabWrite); },
                         [answer](QWidget* modal) {
                             if (auto* box = qobject_cast<QMessageBox*>(modal))
                                 box->button(answer)->click();
                         });
    }

    // Runs `action`, which must raise the error box with `text`.
    void ExpectRefused(const std::function<void()>& action, const QString& text)
    {
        // The whole message text is compared, so the refusal must match it exactly.
        const TModalSeen seen = WithModal(action);
        EXPECT_TRUE(seen.Shown);
        EXPECT_EQ(seen.Text, text);
    }
};

// Codes rise by 10 from 100 and gaps by 1 from 1000, so Rising(31) ends with 400/1030 and
// Rising(255) ends with 2640/1254.
std::vector<TEntry> Rising(int count)
{
    std::vector<TEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.push_back({static_cast<std::uint16_t>(100 + 10 * i), static_cast<std::uint16_t>(1000 + i)});
    return entries;
}

// Enter on the "Point" page stores, and on the "Table" page adds; the text goes to whatever has the focus.
TEST_F(TablePage, TheCalibrationLoopRunsFromTheKeyboard)
{
    // Part code 32 is the one the parameter list below names QZ5520; its table 0 sits at SEEPROM
    // 0x000.
    Open(32);
    W->PCCore->setCurrentWidget(W->TabSheet1);  // the technician picks the page's tab
    W->CBInput->setFocus();
    // Space on the focused check box turns input mode on, so the readings queued in the simulator
    // start filling the point list; the second Space at the end turns it off and stops the
    // window's timer.
    QTest::keyClick(W->CBInput, Qt::Key_Space);
    ASSERT_TRUE(W->CBInput->isChecked());

    // Each point's code is the mean of its readings shown as an integer: 1000 and 1002 give 1001,
    // and 2000, 2000 and 2001 give 2000.
    const struct {
        std::vector<std::uint16_t> Readings;
        const char* Code;
        const char* Gap;
    } points[] = {{{1000, 1002}, "1001", "100"}, {{2000, 2000, 2001}, "2000", "200"}, {{500}, "500", "50"}};
    for (const auto& point : points) {
        SCOPED_TRACE(point.Code);
        Sim.QueueCodes(point.Readings);
        // The readings arrive over time, so Enter is pressed only once the point list holds all of
        // them.
        ASSERT_TRUE(WaitFor([&] { return W->PointCount == static_cast<int>(point.Readings.size()); }));
        // Enter goes to whichever widget has the focus, as real keys do; on the "Point" page it
        // switches to "Table" with the code filled in and the focus on the gap box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_EQ(W->PCCore->currentWidget(), W->TabSheet2);
        EXPECT_EQ(W->ECode->text(), point.Code);
        ASSERT_TRUE(W->CBGap->hasFocus());
        // The gap typed here lands in the focused gap box; Enter there adds the entry and returns
        // to "Point" with the list, average and count emptied.
        QTest::keyClicks(QApplication::focusWidget(), point.Gap);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_EQ(W->PCCore->currentWidget(), W->TabSheet1);
        EXPECT_EQ(W->PointCount, 0);
        EXPECT_EQ(W->EAverage->text(), "");
    }
    QTest::keyClick(W->CBInput, Qt::Key_Space);
    EXPECT_FALSE(W->Timer->isActive());
    // The rows are in code order, not in the order they were added: 500 came last yet stands
    // first.
    EXPECT_EQ(Rows(), (QStringList{"500/50", "1001/100", "2000/200"}));

    W->PCCore->setCurrentWidget(W->TabSheet2);
    // Range 1 makes the header byte 0x80, which is the "80/3" expected in the image below.
    Pick(W->CBRange, 1);
    W->BTabWrite->setFocus();
    // Space on the focused "Write" button presses it, as a keyboard user would.
    QTest::keyClick(W->BTabWrite, Qt::Key_Space);
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    EXPECT_EQ(TableInImage(SimBlock::Seeprom, 0x000, 3), (QStringList{"80/3", "500/50", "1001/100", "2000/200"}));
}

// Code and Gap are the third entry, added after 10/100 and 20/200; Rows is the expected table and
// Selected is the row left current.
struct TAddCase {
    const char* Code;
    const char* Gap;
    QStringList Rows;
    int Selected;
};

class AddingAnEntry : public TablePage, public testing::WithParamInterface<TAddCase> {};

TEST_P(AddingAnEntry, ReplacesByCodeOrGapOrInsertsInOrder)
{
    Open(32);
    Add("10", "100");
    Add("20", "200");
    // This third entry decides between replacing by equal code, replacing by equal gap, and
    // inserting in code order.
    Add(GetParam().Code, GetParam().Gap);
    EXPECT_EQ(Rows(), GetParam().Rows);
    EXPECT_EQ(W->TableCount, GetParam().Rows.size());
    EXPECT_EQ(W->SGTable->currentRow(), GetParam().Selected);
    // The row after the table must be blank, so a replacement leaves no stale row behind it.
    EXPECT_EQ(Rows(W->TableCount, 1), QStringList{"/"});
    EXPECT_EQ(W->ECode->text(), GetParam().Code);
    EXPECT_EQ(W->CBGap->currentText(), GetParam().Gap);
}

// 20/250 shares row 1's code and replaces it. 30/100 shares row 0's gap, which lies before where
// 30 would go, and replaces it in place, out of code order. 5/200 goes in at row 0 because its gap
// match lies after that point. 15 and 40 match nothing and go in by code.
INSTANTIATE_TEST_SUITE_P(
    TenAndTwenty, AddingAnEntry,
    testing::Values(TAddCase{"15", "150", {"10/100", "15/150", "20/200"}, 1},
                    TAddCase{"20", "250", {"10/100", "20/250"}, 1},
                    TAddCase{"30", "100", {"30/100", "20/200"}, 0},  // a match by gap is replaced where it stands
                    TAddCase{"5", "200", {"5/200", "10/100", "20/200"}, 0},  // a gap after the insertion point
                    TAddCase{"40", "400", {"10/100", "20/200", "40/400"}, 2}));

// The cells hold the texts exactly as typed, leading zero and leading space included.
TEST_F(TablePage, AddingToAnEmptyTableKeepsTheTextsAsTyped)
{
    Open(32);
    Add("007", " 12");
    EXPECT_EQ(Rows(), QStringList{"007/ 12"});
    EXPECT_EQ(W->SGTable->currentRow(), 0);
}

// The readings are 101, 102, and so on. Twelve of them leave nothing, with average and sigma
// blank; twenty-five leave the last five, 121 to 125, with mean 123.
TEST_F(TablePage, AddingInInputModeReturnsToAFreshPointList)
{
    const struct {
        int Readings;
        QStringList Left;
        const char* Average;
    } cases[] = {
        {12, {}, ""},
        {25, {"121", "122", "123", "124", "125"}, "123"},
    };
    Open(32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Readings);
        W->PCCore->setCurrentWidget(W->TabSheet1);
        Click(W->CBInput);
        // The point grid and its count are set directly rather than through the simulator, so
        // UpdatePointStatistics must be called for the shown figures to match them.
        for (int row = 0; row < c.Readings; ++row)
            SetCellText(W->SGPoint, 0, row, QString::number(101 + row));
        W->PointCount = c.Readings;
        W->UpdatePointStatistics();

        W->PCCore->setCurrentWidget(W->TabSheet2);
        // The entries added are 1012/12 and 1025/25, the two rows checked once every case has run.
        Type(W->ECode, QString::number(1000 + c.Readings));
        Type(W->CBGap, QString::number(c.Readings));
        PressEnter(W->CBGap);
        EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet1);
        EXPECT_EQ(W->PointCount, c.Left.size());
        QStringList list;
        for (int row = 0; row < W->PointCount; ++row)
            list.append(CellText(W->SGPoint, 0, row));
        EXPECT_EQ(list, c.Left);
        EXPECT_EQ(CellText(W->SGPoint, 0, W->PointCount), "");
        EXPECT_EQ(W->EAverage->text(), c.Average);
        EXPECT_EQ(W->ESigma->text().isEmpty(), c.Left.isEmpty());
        // Input mode is turned off again, so the next case starts by turning it on.
        Click(W->CBInput);
    }
    EXPECT_EQ(Rows(), (QStringList{"1012/12", "1025/25"}));
}

// A row taken from the end leaves the one above it current; row 5 lies below the three entries, so
// nothing is removed and the selection stays there.
TEST_F(TablePage, RemoveTakesOutTheSelectedRow)
{
    const struct {
        int Selected;
        QStringList Rows;
        int SelectedAfter;
    } cases[] = {
        {1, {"10/100", "30/300"}, 1},
        {2, {"10/100", "20/200"}, 1},
        {0, {"20/200", "30/300"}, 0},
        {5, {"10/100", "20/200", "30/300"}, 5},  // below the table: nothing happens
    };
    Open(32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Selected);
        Click(W->BTabClear);
        Add("10", "100");
        Add("20", "200");
        Add("30", "300");
        // Selecting a row fills the fields from it, so the code is captured after the selection;
        // Remove must leave that text alone.
        W->SGTable->setCurrentCell(c.Selected, 0);
        const QString code = W->ECode->text();
        Click(W->BRemove);
        EXPECT_EQ(Rows(), c.Rows);
        EXPECT_EQ(Rows(W->TableCount, 1), QStringList{"/"});
        EXPECT_EQ(W->SGTable->currentRow(), c.SelectedAfter);
        EXPECT_EQ(W->ECode->text(), code) << "the fields keep their texts";
    }

    // Removing the only entry leaves an empty table with row 0 current.
    Click(W->BTabClear);
    Add("10", "100");
    Click(W->BRemove);
    EXPECT_EQ(W->TableCount, 0);
    EXPECT_EQ(Rows(0, 1), QStringList{"/"});
    EXPECT_EQ(W->SGTable->currentRow(), 0);
}

TEST_F(TablePage, SelectingARowFillsTheFields)
{
    Open(32);
    Add("10", "100");
    Add("20", "200");
    // The click lands on the centre of the gap cell in the viewport, as a mouse click would; row 5
    // lies past both entries, so its cell is blank.
    const auto clickRow = [&](int row) {
        const QRect cell = W->SGTable->visualRect(W->SGTable->model()->index(row, 1));
        QTest::mouseClick(W->SGTable->viewport(), Qt::LeftButton, {}, cell.center());
    };
    clickRow(0);
    EXPECT_EQ(W->ECode->text(), "10");
    EXPECT_EQ(W->CBGap->currentText(), "100");
    QTest::keyClick(W->SGTable, Qt::Key_Down);
    EXPECT_EQ(W->ECode->text(), "20");
    EXPECT_EQ(W->CBGap->currentText(), "200");
    clickRow(5);
    EXPECT_EQ(W->ECode->text(), "");
    EXPECT_EQ(W->CBGap->currentText(), "");
    // A blank row empties both fields and puts nothing into the gap list.
    EXPECT_EQ(W->CBGap->count(), 0) << "the gap list stays empty";
}

// The trace is cleared first, so any byte Clear sent would show in HostBytes; the fields, the
// range and the current row all stay.
TEST_F(TablePage, ClearEmptiesTheTableOnlyInTheWindow)
{
    Open(32);
    Add("10", "100");
    Add("20", "200");
    Pick(W->CBRange, 1);
    Sim.ClearTrace();
    Click(W->BTabClear);
    EXPECT_EQ(W->TableCount, 0);
    EXPECT_EQ(Rows(0, 2), (QStringList{"/", "/"}));
    EXPECT_EQ(W->ECode->text(), "20");
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
    EXPECT_EQ(W->SGTable->currentRow(), 1);
    EXPECT_TRUE(Sim.HostBytes().empty());
}

// Name labels the test; PartCode is the identity the session sees; TableIndex is the entry picked
// in the table box; Block and Base are where that table sits in the image.
struct TTablePlace {
    const char* Name;
    std::uint8_t PartCode;
    int TableIndex;
    SimBlock Block;
    int Base;
};

// Lets googletest print a parameter by its name in failure messages.
void PrintTo(const TTablePlace& place, std::ostream* out)
{
    *out << place.Name;
}

// Open needs the window that WindowTest::SetUp builds, so it runs here after that setup, and not
// at all once that setup has failed fatally. Table index 0 is not picked, leaving the selection
// the window makes on opening.
class TableInTheInstrument : public TablePage, public testing::WithParamInterface<TTablePlace> {
protected:
    void SetUp() override
    {
        TablePage::SetUp();
        if (HasFatalFailure())
            return;
        Open(GetParam().PartCode);
        if (GetParam().TableIndex > 0)
            Pick(W->CBTable, GetParam().TableIndex);
    }
    // The command byte is Block * 0x20 + 1 for a header and + 2 for an entry, with 0x80 added for
    // a write; the SEEPROM traces further down show 0x61, 0x62, 0xE1 and 0xE2.
    int Block() const { return static_cast<int>(GetParam().Block); }
    // Addresses go out high byte first: 0x380 becomes 0x03, then 0x80.
    std::uint8_t High(int address) const { return static_cast<std::uint8_t>(address >> 8); }
    std::uint8_t Low(int address) const { return static_cast<std::uint8_t>(address & 0xFF); }
};

TEST_P(TableInTheInstrument, ReadsHeaderAndEntriesFromItsPlace)
{
    const int base = GetParam().Base;
    // The entries include 65535 and 0, the two ends of a 16-bit value.
    Edit([&](TImage& image) { PutTable(image, GetParam().Block, base, 1, {{1200, 500}, {65535, 0}, {7, 300}}); });
    Sim.ClearTrace();
    Click(W->BTabRead);
    EXPECT_EQ(LastLog(), "+ GetTable successful");
    EXPECT_EQ(Rows(), (QStringList{"1200/500", "65535/0", "7/300"}));
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
    const std::uint8_t one = static_cast<std::uint8_t>(Block() * 0x20 + 1);
    const std::uint8_t two = static_cast<std::uint8_t>(Block() * 0x20 + 2);
    // Only what the host sends is compared: one header command, then one entry command at each of
    // base + 4, + 8 and + 12, each followed by its two address bytes.
    EXPECT_EQ(Sim.HostBytes(), (Bytes{one, High(base), Low(base), two, High(base + 4), Low(base + 4), two,
                                      High(base + 8), Low(base + 8), two, High(base + 12), Low(base + 12)}));
}

TEST_P(TableInTheInstrument, WritesHeaderThenEntriesInRowOrderAndReadsThemBack)
{
    const int base = GetParam().Base;
    // "$10" is hexadecimal 16 and "007" is 7, so in code order the rows become 7, 16, 300.
    Add("$10", "16");
    Add("007", "70");
    Add("300", "3000");
    Pick(W->CBRange, 1);
    Sim.ClearTrace();
    const QStringList log = LogLines();
    Click(W->BTabWrite);
    EXPECT_EQ(LogLines(), log + QStringList{"+ PutTable successful"});
    EXPECT_EQ(TableInImage(GetParam().Block, base, 3), (QStringList{"80/3", "7/70", "16/16", "300/3000"}));
    const std::uint8_t one = static_cast<std::uint8_t>(0x80 + Block() * 0x20 + 1);
    const std::uint8_t two = static_cast<std::uint8_t>(0x80 + Block() * 0x20 + 2);
    // Each write sends its command, the address, and then the data. The header sends only its
    // first two bytes: 0x80 for range 1 and 3 for the count. Each entry sends code and gap high
    // byte first, so 300/3000 goes out as 0x01 0x2C 0x0B 0xB8.
    EXPECT_EQ(Sim.HostBytes(),
              (Bytes{one, High(base), Low(base), 0x80, 3,                                   //
                     two, High(base + 4), Low(base + 4), 0, 7, 0, 70,                       //
                     two, High(base + 8), Low(base + 8), 0, 16, 0, 16,                      //
                     two, High(base + 12), Low(base + 12), 0x01, 0x2C, 0x0B, 0xB8}));

    // The table is cleared and range 0 is picked first, so the read alone must bring back both the
    // entries and range 1.
    Click(W->BTabClear);
    Pick(W->CBRange, 0);
    Click(W->BTabRead);
    EXPECT_EQ(Rows(), (QStringList{"7/70", "16/16", "300/3000"})) << "plain decimal texts come back";
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
}

// With no entries the read takes one exchange, the header. Writing an empty table asks first; with
// Yes it sends a header of range 0 and count 0.
TEST_P(TableInTheInstrument, AnEmptyTableIsTheHeaderAlone)
{
    const int base = GetParam().Base;
    Edit([&](TImage& image) { PutTable(image, GetParam().Block, base, 1, {}); });
    int exchanges = Sim.Exchanges();
    Click(W->BTabRead);
    EXPECT_EQ(LastLog(), "+ GetTable successful");
    EXPECT_EQ(W->TableCount, 0);
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
    EXPECT_EQ(Sim.Exchanges(), exchanges + 1);

    Pick(W->CBRange, 0);
    Sim.ClearTrace();
    EXPECT_TRUE(Write(QMessageBox::Yes).Shown) << "an empty table is written only when confirmed";
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    const std::uint8_t one = static_cast<std::uint8_t>(0x80 + Block() * 0x20 + 1);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{one, High(base), Low(base), 0x00, 0x00}));
}

// Picking table 5 of the generic part (code 8) still reads EEPROM 0x20, the same place as the
// QZ4410's table. SEEPROM tables lie 0x80 apart: index 2 at 0x100 and index 7 at 0x380. A slot of
// 0x80 bytes holds the 4-byte header plus 31 four-byte entries, hence the 31-entry limit.
INSTANTIATE_TEST_SUITE_P(
    PartTypes, TableInTheInstrument,
    testing::Values(TTablePlace{"generic part, table 5 ignored", 8, 4, SimBlock::Eeprom, 0x20},
                    TTablePlace{"QZ4410 mm", 24, 0, SimBlock::Eeprom, 0x20},
                    TTablePlace{"QZ5520 table 3", 32, 2, SimBlock::Seeprom, 0x100},
                    TTablePlace{"VR83KE table 8", 48, 7, SimBlock::Seeprom, 0x380}),
    [](const testing::TestParamInfo<TTablePlace>& info) {
        // Only letters and digits are kept, since googletest test names allow no spaces or
        // punctuation.
        std::string name;
        for (const char* c = info.param.Name; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

// With part code 0 the range box has no selection, and the header byte is written as 0.
TEST_F(TablePage, APartWithoutRangesWritesRange0)
{
    Open(0);
    ASSERT_EQ(W->CBRange->currentIndex(), -1);
    Add("10", "100");
    Click(W->BTabWrite);
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    EXPECT_EQ(TableInImage(SimBlock::Eeprom, 0x20, 1), (QStringList{"0/1", "10/100"}));
}

// A new code is refused once the table is full, but 110 equals row 1's code, so 110/999 replaces
// that row and the count stays 31.
TEST_F(TablePage, AFullSeepromTableTakesReplacementsButNoNewEntry)
{
    Open(32);
    Edit([&](TImage& image) { PutTable(image, SimBlock::Seeprom, 0x380, 0, Rising(31)); });
    Pick(W->CBTable, 7);
    Click(W->BTabRead);
    ASSERT_EQ(W->TableCount, 31);
    const QStringList full = Rows();

    ExpectRefused([&] { Add("5", "5"); }, "A SEEPROM table holds at most 31 entries.");
    EXPECT_EQ(Rows(), full);
    EXPECT_EQ(Rows(31, 1), QStringList{"/"});

    Add("110", "999");
    EXPECT_EQ(W->TableCount, 31);
    EXPECT_EQ(Rows(1, 1), QStringList{"110/999"});
}

// The 32 entries fit the generic part's EEPROM table; after switching back to the QZ5520 the same
// table is too large, and the refusal must come before any byte is sent, the image changes or a
// log line appears.
TEST_F(TablePage, WriteRefusesATableThatDoesNotFitBeforeSendingAnything)
{
    Open(32);
    Pick(W->CBPart, 1);  // the generic part's EEPROM table has room for 32
    for (int i = 0; i < 32; ++i)
        Add(QString::number(i), QString::number(1000 + i));
    ASSERT_EQ(W->TableCount, 32);
    Pick(W->CBPart, 4);  // back to QZ5520: a SEEPROM slot
    const TImage before = Sim.Image();
    const QStringList log = LogLines();
    Sim.ClearTrace();
    ExpectRefused([&] { Click(W->BTabWrite); }, "A SEEPROM table holds at most 31 entries.");
    EXPECT_TRUE(Sim.HostBytes().empty());
    EXPECT_TRUE(Sim.Image() == before);
    EXPECT_EQ(LogLines(), log);
}

// The header claims 40 entries, but the read stops at the slot's end: 1 header plus 31 entries
// makes 32 exchanges, and the 7/7 of the next table at 0x080 never appears as row 31.
TEST_F(TablePage, ASeepromHeaderClaimingMoreThanTheSlotHoldsIsReadUpToTheSlotsEnd)
{
    Open(32);
    Edit([&](TImage& image) {
        PutTable(image, SimBlock::Seeprom, 0x000, 0, Rising(31));
        image.At(SimBlock::Seeprom, 0x001) = 40;
        PutTable(image, SimBlock::Seeprom, 0x080, 0, {{7, 7}});
    });
    const int exchanges = Sim.Exchanges();
    Click(W->BTabRead);
    EXPECT_EQ(W->TableCount, 31);
    EXPECT_EQ(Sim.Exchanges(), exchanges + 32);
    EXPECT_EQ(Rows(30, 2), (QStringList{"400/1030", "/"}));
}

// The count byte caps the EEPROM table at 255 entries.
TEST_F(TablePage, TheEepromTableHoldsWhatItsCountByteHolds)
{
    Open(8);
    Edit([&](TImage& image) { PutTable(image, SimBlock::Eeprom, 0x20, 0, Rising(255)); });
    Click(W->BTabRead);
    ASSERT_EQ(W->TableCount, 255);
    EXPECT_EQ(Rows(254, 1), QStringList{"2640/1254"});
    ExpectRefused([&] { Add("5", "5"); }, "The EEPROM table holds at most 255 entries.");
    EXPECT_EQ(W->TableCount, 255);

    // The instrument's table is emptied, yet "Write" sends the 255 read entries without asking;
    // the last code lands at 0x20 + 4 + 4 * 254 = 0x41C.
    Edit([&](TImage& image) { PutTable(image, SimBlock::Eeprom, 0x20, 0, {}); });
    Click(W->BTabWrite);
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    EXPECT_EQ(TableInImage(SimBlock::Eeprom, 0x20, 0), QStringList{"0/255"});
    EXPECT_EQ(Sim.Image().Word(SimBlock::Eeprom, 0x20 + 4 + 4 * 254), 2640);
}

// Empty marks the cases that start from an empty table; otherwise 10/100 and 20/200 are there
// first. Each message quotes the text exactly as typed.
TEST_F(TablePage, AddRefusesTextsThatAreNoTableValuesBeforeAnythingMoves)
{
    const struct {
        bool Empty;
        const char* Code;
        const char* Gap;
        const char* Message;
    } cases[] = {
        {false, "abc", "150", "'abc' is not a valid integer value."},
        {false, "15", "", "'' is not a valid integer value."},
        {false, "10", "x", "'x' is not a valid integer value."},  // the code matches row 0, the gap is still checked
        {false, "70000", "150", "'70000' is outside the range 0 to 65535."},
        {false, "15", "-5", "'-5' is outside the range 0 to 65535."},
        {true, "1.5", "3", "'1.5' is not a valid integer value."},
        {true, "3", "65536", "'65536' is outside the range 0 to 65535."},
        // A negative hexadecimal text is the negative number it writes, not a 32-bit pattern that wraps into range.
        {true, "-$FFFF0001", "3", "'-$FFFF0001' is outside the range 0 to 65535."},
        {true, "3", "-$FFFFFFFF", "'-$FFFFFFFF' is outside the range 0 to 65535."},
    };
    Open(32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        Click(W->BTabClear);
        if (!c.Empty) {
            Add("10", "100");
            Add("20", "200");
        }
        // Input mode on with one reading: a refused "Add" must not start a fresh list.
        W->PCCore->setCurrentWidget(W->TabSheet1);
        Click(W->CBInput);
        // One reading is put in by hand; only the count is checked afterwards, so no statistics
        // update is needed.
        SetCellText(W->SGPoint, 0, 0, "1200");
        W->PointCount = 1;
        W->PCCore->setCurrentWidget(W->TabSheet2);

        const QStringList rows = Rows();
        ExpectRefused([&] { Add(c.Code, c.Gap); }, c.Message);
        EXPECT_EQ(Rows(), rows);
        EXPECT_EQ(Rows(W->TableCount, 1), QStringList{"/"});
        EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet2);
        EXPECT_EQ(W->PointCount, 1) << "the point list stays";
        Click(W->CBInput);
    }
}

// SetCellText makes the gap of 30/300 out of range without going through Add's checks; "Write"
// must find it before sending the header.
TEST_F(TablePage, WriteChecksEveryRowBeforeTheHeaderGoesOut)
{
    Open(32);
    Add("10", "100");
    Add("20", "200");
    Add("30", "300");
    SetCellText(W->SGTable, 1, 2, "70000");  // no "Add" lets such a text in
    const TImage before = Sim.Image();
    const QStringList log = LogLines();
    Sim.ClearTrace();
    ExpectRefused([&] { Click(W->BTabWrite); }, "'70000' is outside the range 0 to 65535.");
    EXPECT_TRUE(Sim.HostBytes().empty());
    EXPECT_TRUE(Sim.Image() == before);
    EXPECT_EQ(LogLines(), log);
}

// Exchanges count as header first, then entry 0, then entry 1, so every third exchange is the
// second entry. Its echo never comes, so its address bytes are never sent, and only entry 0 and
// the header's range remain.
TEST_F(TablePage, AReadFailingMidwayKeepsOnlyTheEntriesThatArrived)
{
    Open(32);
    Pick(W->CBTable, 2);
    Edit([&](TImage& image) { PutTable(image, SimBlock::Seeprom, 0x100, 1, Rising(5)); });
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 3});  // the second entry
    Sim.ClearTrace();
    const int exchanges = Sim.Exchanges();
    Click(W->BTabRead);
    Sim.SetFault({});
    EXPECT_EQ(LastLogs(2), (QStringList{"- GetTable failed", "> echo of 0x62: no answer within 100 ms"}));
    EXPECT_EQ(W->TableCount, 1);
    EXPECT_EQ(Rows(0, 5), (QStringList{"100/1000", "/", "/", "/", "/"}));
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
    EXPECT_EQ(Sim.Exchanges(), exchanges + 3);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x61, 0x01, 0x00, 0x62, 0x01, 0x04, 0x62})) << "nothing after the failure";
}

// The bad checksum on the header empties the table, dropping the 10/100 added before, while the
// range picked stays at 1.
TEST_F(TablePage, AReadWhoseHeaderFailsLeavesTheRangeAndAnEmptyTable)
{
    Open(32);
    Add("10", "100");
    Pick(W->CBRange, 1);
    Sim.SetFault({.Kind = TFault::WrongChecksum, .When = TFaultWhen::Once});
    Sim.ClearTrace();
    Click(W->BTabRead);
    EXPECT_EQ(LastLogs(2), (QStringList{"- GetTable failed", "> checksum of 0x61 at 0x0000: received 0x07, expected 0x06"}));
    EXPECT_EQ(W->TableCount, 0);
    EXPECT_EQ(Rows(0, 1), QStringList{"/"});
    EXPECT_EQ(W->CBRange->currentIndex(), 1);
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x61, 0x00, 0x00}));
}

// The third exchange writes entry 1 at 0x108 and is refused with a nonzero acknowledgement. By
// then the header (range 0, count 4) and entry 0 (10/100 as 0x00 0x0A 0x00 0x64) are written, so
// the image header already reads "0/4"; the failure is logged once and nothing follows it.
TEST_F(TablePage, AWriteFailingMidwaySendsNothingMoreAndLogsOnce)
{
    Open(32);
    Pick(W->CBTable, 2);
    for (const auto& [code, gap] : {std::pair{"10", "100"}, {"20", "200"}, {"30", "300"}, {"40", "400"}})
        Add(code, gap);
    Sim.SetFault({.Kind = TFault::NonZeroAck, .When = TFaultWhen::EveryNth, .N = 3});  // the second entry
    Sim.ClearTrace();
    const QStringList log = LogLines();
    Click(W->BTabWrite);
    Sim.SetFault({});
    EXPECT_EQ(LastLogs(3), (QStringList{log.last(), "- PutTable failed",
                                        "> acknowledgement of 0xE2 at 0x0108: received 0x01, expected 0x00"}));
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0xE1, 0x01, 0x00, 0x00, 0x04, 0xE2, 0x01, 0x04, 0x00, 0x0A, 0x00, 0x64, 0xE2,
                                      0x01, 0x08}));
    EXPECT_EQ(TableInImage(SimBlock::Seeprom, 0x100, 1).first(), "0/4");
}

// An empty table at address 0 is all zeros: a checksum byte that never comes must not pass for the last
// acknowledgement, which is 0 too.
TEST_F(TablePage, AnEmptyTableWriteThatTheInstrumentNeverConfirmsFails)
{
    // Table 0 with range 0 and no entries sends only zeros after 0xE1.
    Open(32);
    Pick(W->CBTable, 0);
    Pick(W->CBRange, 0);
    ASSERT_EQ(W->TableCount, 0);
    // The simulator answers just two bytes, so the write must fail for want of the checksum rather
    // than take a 0 as that checksum.
    Sim.SetFault({.Kind = TFault::SilentAfter, .Bytes = 2});  // the echo and the acknowledgement only
    Sim.ClearTrace();
    Write(QMessageBox::Yes);
    EXPECT_EQ(LastLogs(2), (QStringList{"- PutTable failed", "> checksum of 0xE1 at 0x0000: no answer within 100 ms"}));
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0xE1, 0x00, 0x00, 0x00, 0x00}));
}

// "Write" never erases the instrument's table unasked: a table that no successful read and no edit of the
// technician's made, and a table without entries, are sent only once the technician says yes; "No" (the
// default) sends nothing.
struct TUnaskedWriteCase {
    // The instance generator uses this name directly as the test name, so it may hold only
    // letters, digits or underscores.
    const char* Name;
    TFaultPlan ReadFault;  // the read before the write fails so
    bool EditAfterRead;    // then the technician adds an entry
    const char* Question;  // how the question begins; none when the write goes out unasked
};

class UnaskedWrite : public TablePage, public testing::WithParamInterface<TUnaskedWriteCase> {};

// Table 0 holds three entries in range 1 and is read under the case's fault, then optionally
// edited. "Write" is then answered No: that must send nothing and leave the image and the log as
// they were. It is then answered Yes.
TEST_P(UnaskedWrite, NeverErasesTheInstrumentsTable)
{
    const TUnaskedWriteCase& c = GetParam();
    Open(32);
    Pick(W->CBTable, 0);
    Edit([&](TImage& image) { PutTable(image, SimBlock::Seeprom, 0x000, 1, Rising(3)); });
    Sim.SetFault(c.ReadFault);
    Click(W->BTabRead);
    Sim.SetFault({});
    if (c.EditAfterRead)
        Add("500", "5000");
    const QStringList held = TableInImage(SimBlock::Seeprom, 0x000, 3);
    const QStringList log = LogLines();
    Sim.ClearTrace();

    const TModalSeen no = Write(QMessageBox::No);
    if (!c.Question) {
        EXPECT_FALSE(no.Shown) << no.Text.toStdString();
        EXPECT_EQ(LastLog(), "+ PutTable successful");
        return;
    }
    ASSERT_TRUE(no.Shown);
    EXPECT_TRUE(no.Text.startsWith(c.Question)) << no.Text.toStdString();
    EXPECT_TRUE(no.Text.contains("table 1")) << no.Text.toStdString();
    EXPECT_TRUE(Sim.HostBytes().empty()) << "No sent something";
    EXPECT_EQ(TableInImage(SimBlock::Seeprom, 0x000, 3), held);
    EXPECT_EQ(LogLines(), log);

    EXPECT_TRUE(Write(QMessageBox::Yes).Shown);
    EXPECT_EQ(LastLog(), "+ PutTable successful");
    // The count in the written header must equal the number of rows the window shows.
    EXPECT_EQ(TableInImage(SimBlock::Seeprom, 0x000, 0).first().split(u'/').last(), QString::number(W->TableCount))
        << "Yes writes the table shown";
}

// A bad checksum fails the header and leaves no entries. A silent third exchange leaves one entry
// from a failed read. Adding an entry after that failure makes the table the technician's, so it
// goes out unasked, as does the result of a successful read.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnaskedWrite,
    testing::Values(
        TUnaskedWriteCase{"ReadWithABadChecksumLeavesNoEntries", {.Kind = TFault::WrongChecksum, .When = TFaultWhen::Once},
                          false, "The table shown has no entries"},
        TUnaskedWriteCase{"ReadCutShortLeavesPartOfTheTable", {.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 3},
                          false, "The table shown did not come from a successful read"},
        TUnaskedWriteCase{"EditsAfterAFailedReadAreTheTechniciansTable",
                          {.Kind = TFault::Silent, .When = TFaultWhen::EveryNth, .N = 3}, true, nullptr},
        TUnaskedWriteCase{"ASuccessfulReadIsWrittenUnasked", {}, false, nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
