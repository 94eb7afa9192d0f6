// The window itself: its start state, the event log, opening and closing a session, the identity and
// the part profiles, and the error box. Driven through the real widgets against the simulator.
#include "tests/support/WindowTest.h"

#include "serial/Commport.h"
#include "service/PartProfiles.h"

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QScreen>
#include <QLineEdit>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QTableWidget>
#include <QTest>

#include <cstdlib>

using trelvo::sim::TFault;
using trelvo::sim::TFaultWhen;
using trelvo::sim::TImage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Helpers for checking the window against the simulator. Identify changes what the instrument will
// report. ToolsEnabled and RangeItems read back what a part profile decided. LogRowInk and
// InMemoView measure where the event log's text is painted.
class CoreWindow : public WindowTest {
protected:
    // Writes the four identity bytes into the simulator image. Tests call it before Connect,
    // because the identity is read and logged as the session opens.
    void Identify(std::array<std::uint8_t, 4> identity)
    {
        Edit([&](TImage& image) { image.Identity = identity; });
    }

    // Only the first two items are read: every profile case compares exactly two range labels.
    QStringList RangeItems() const { return {W->CBRange->itemText(0), W->CBRange->itemText(1)}; }
    // Checks that each of the six tools shares CBTable's enabled state, and names any that
    // differs, then returns CBTable's state. A caller can then compare one flag while a split
    // between the tools still fails the test.
    bool ToolsEnabled() const
    {
        // The casts give the braced list one element type, so it deduces as a list of QWidget*
        // despite the different widget classes. CBTable is in the list and so always matches
        // itself.
        for (QWidget* tool : {static_cast<QWidget*>(W->CBRange), static_cast<QWidget*>(W->CBTable),
                              static_cast<QWidget*>(W->CBPage), static_cast<QWidget*>(W->BPageRead),
                              static_cast<QWidget*>(W->BTblExport), static_cast<QWidget*>(W->BTblClear)}) {
            EXPECT_EQ(tool->isEnabled(), W->CBTable->isEnabled()) << tool->objectName().toStdString();
        }
        return W->CBTable->isEnabled();
    }

    // Where the glyphs of each displayed row of the event log lie in the memo's viewport, oldest row first.
    QList<QRectF> LogRowInk() const
    {
        QList<QRectF> rows;
        const QFontMetricsF metrics(W->Memo->font());
        const QAbstractTextDocumentLayout* layout = W->Memo->document()->documentLayout();
        // The scroll offset is subtracted so every rectangle is in viewport coordinates. Rows
        // scrolled above the view then get a negative top.
        const qreal scrolled = W->Memo->verticalScrollBar()->value();
        for (QTextBlock block = W->Memo->document()->begin(); block.isValid(); block = block.next()) {
            const QPointF origin = layout->blockBoundingRect(block).topLeft() - QPointF(0, scrolled);
            // Each wrapped line of a paragraph becomes its own rectangle, so a message that wraps
            // onto two rows adds two entries.
            for (int i = 0; i < block.layout()->lineCount(); ++i) {
                const QTextLine line = block.layout()->lineAt(i);
                const QString text = block.text().mid(line.textStart(), line.textLength());
                // tightBoundingRect is relative to the baseline, so it is moved by the line's x
                // and by its top plus ascent. Descenders then reach below the baseline as painted.
                rows.append(metrics.tightBoundingRect(text).translated(origin + QPointF(line.x(), line.y() + line.ascent())));
            }
        }
        return rows;
    }

    // True only when the ink lies wholly inside the viewport. A row clipped by even one pixel at
    // any edge fails.
    bool InMemoView(const QRectF& ink) const
    {
        return ink.top() >= 0 && ink.bottom() <= W->Memo->viewport()->height() && ink.left() >= 0 &&
               ink.right() <= W->Memo->viewport()->width();
    }
};

TEST_F(CoreWindow, StartsDisconnectedWithTheBannerLines)
{
    EXPECT_EQ(W->windowTitle(), "Trelvo");
    // The minimum size equals the maximum, so 224 by 596 is the only size the window can take.
    EXPECT_EQ(W->size(), QSize(224, 596));
    EXPECT_EQ(W->minimumSize(), W->maximumSize()) << "the window cannot be resized";
    EXPECT_EQ(W->PCCore->currentWidget(), W->TabSheet4);
    // The two banner lines are the whole log at start; the status bar repeats the newest of them.
    EXPECT_EQ(LogLines(), (QStringList{"> Trelvo 2.00", "> (c) Trelvo 2025-2026"}));
    EXPECT_EQ(StatusText(), "> (c) Trelvo 2025-2026");
    EXPECT_FALSE(W->Timer->isActive());

    struct TStart {
        QWidget* Control;
        bool Enabled;
    };
    // Before a session only the port selector, the port button, the memo, SGPage, SGMem and ETrGap
    // are enabled. Every other listed control waits for an open session.
    const TStart controls[] = {
        {W->CBPort, true},      {W->BPort, true},        {W->Memo, true},       {W->SGPage, true},
        {W->SGMem, true},       {W->ETrGap, true},       {W->ETrCode, false},   {W->BSettWrite, false},
        {W->ETmBeep, false},    {W->ETmShutDown, false}, {W->CBPart, false},    {W->EYear, false},
        {W->EMonth, false},     {W->ESerial, false},     {W->ETrgCount, false}, {W->ETrgMask, false},
        {W->CBBeep, false},     {W->CBShutDown, false},  {W->BSettRead, false}, {W->CBPage, false},
        {W->BPageRead, false},  {W->BTblExport, false},  {W->BTblClear, false}, {W->CBInput, false},
        {W->BStore, false},     {W->BFilter, false},     {W->BClear, false},    {W->EAverage, false},
        {W->ESigma, false},     {W->SGPoint, false},     {W->CBTable, false},   {W->CBRange, false},
        {W->ECode, false},      {W->CBGap, false},       {W->BAdd, false},      {W->BRemove, false},
        {W->BTabRead, false},   {W->BTabWrite, false},   {W->BTabClear, false}, {W->SGTable, false},
        {W->CBAddr, false},     {W->CBBlock, false},     {W->CBTrack, false},
    };
    // The object name is printed so a failure says which control was wrong.
    for (const TStart& c : controls)
        EXPECT_EQ(c.Control->isEnabled(), c.Enabled) << c.Control->objectName().toStdString();

    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_EQ(W->CBPort->currentText(), "COM1");
    // No part is chosen until an identity has been read, so the index is -1 and the text is empty.
    EXPECT_EQ(W->CBPart->currentIndex(), -1);
    EXPECT_EQ(W->CBPart->currentText(), "");
    EXPECT_EQ(W->CBTable->currentText(), "1");
    EXPECT_EQ(W->CBRange->currentText(), "MKM");
    EXPECT_EQ(W->CBPage->currentText(), "All");
    EXPECT_EQ(W->CBAddr->currentText(), "0x000");
    EXPECT_EQ(W->CBBlock->currentText(), "SEEPROM");
    for (QCheckBox* box : {W->CBBeep, W->CBShutDown, W->CBInput, W->CBTrack})
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    for (QLineEdit* edit : {W->EYear, W->EMonth, W->ESerial, W->ETrgCount, W->ETrgMask, W->ETmBeep, W->ETmShutDown,
                            W->EAverage, W->ESigma, W->ECode, W->ETrCode, W->ETrGap})
        EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();
    EXPECT_EQ(W->SGMem->columnWidth(0), 34);
    EXPECT_EQ(W->SGMem->columnWidth(1), 30);
    EXPECT_EQ(W->SGMem->columnWidth(4), 38);
}

TEST_F(CoreWindow, EveryTabPageHasTheSameClientArea)
{
    // Each page is made current before it is measured, so all five are compared laid out and at
    // 216 by 488.
    for (QWidget* page : {W->TabSheet4, W->Archive, W->TabSheet1, W->TabSheet2, W->TabSheet3}) {
        W->PCCore->setCurrentWidget(page);
        EXPECT_EQ(page->size(), QSize(216, 488)) << page->objectName().toStdString();
    }
}

TEST_F(CoreWindow, LogKeepsTenRowsDeletingOneRowPerMessage)
{
    // Two banner lines plus eight rows makes exactly ten rows, so nothing has been deleted yet.
    for (int i = 1; i <= 8; ++i)
        W->LogMessage(QStringLiteral("> row %1").arg(i));
    EXPECT_EQ(LogLines().size(), 10);
    EXPECT_EQ(LogLines().first(), "> Trelvo 2.00");

    W->LogMessage(QStringLiteral("> row 9"));
    EXPECT_EQ(LogLines().size(), 10);
    EXPECT_EQ(LogLines().first(), "> (c) Trelvo 2025-2026");
    EXPECT_EQ(StatusText(), "> row 9");

    // A message that wraps onto two rows counts as two and is answered by one deletion.
    const QString wrapped = QStringLiteral("- a message much too long for one row of the event log");
    W->LogMessage(wrapped);
    EXPECT_EQ(LogLines().size(), 10) << "ten paragraphs, eleven rows";
    EXPECT_EQ(LogLines().last(), wrapped);
    EXPECT_EQ(StatusText(), wrapped);

    // From now on every message deletes one row and the memo keeps eleven.
    W->LogMessage(QStringLiteral("> row 10"));
    W->LogMessage(QStringLiteral("> row 11"));
    EXPECT_EQ(LogLines().first(), "> row 3");
    EXPECT_EQ(LogLines().size(), 10);
}

// The memo has no scroll bar: what the log holds must be in view without one.
TEST_F(CoreWindow, EveryLogRowShowsWhole)
{
    // The descenders and brackets push the ink to the extremes of each row, so clipping at top or
    // bottom shows.
    for (int i = 1; i <= 10; ++i)
        W->LogMessage(QStringLiteral("> row %1 gjpqy|_([{").arg(i));
    QList<QRectF> rows = LogRowInk();
    // Twelve messages into a ten-row log: two deletions removed the banner lines.
    ASSERT_EQ(rows.size(), 10);
    EXPECT_TRUE(InMemoView(rows.first())) << rows.first().top();
    EXPECT_TRUE(InMemoView(rows.last())) << rows.last().bottom() << " of " << W->Memo->viewport()->height();

    // A port name that wraps onto a row of its own; the full log then holds eleven rows.
    W->LogMessage(QStringLiteral("- Failed to open port: COM2"));
    rows = LogRowInk();
    // The new message deletes one row and adds two: 10 − 1 + 2 = 11.
    ASSERT_EQ(rows.size(), 11);
    EXPECT_TRUE(InMemoView(rows.first())) << rows.first().top();
    EXPECT_TRUE(InMemoView(rows.last())) << rows.last().bottom() << " of " << W->Memo->viewport()->height();

    // Longer messages leave more rows than the memo shows: the newest stays in view.
    W->LogMessage(QStringLiteral("- a message that runs over three rows of the event log, the newest of all"));
    // One row deleted and three added leaves more rows than the memo can show.
    rows = LogRowInk();
    ASSERT_GT(rows.size(), 11);
    EXPECT_TRUE(InMemoView(rows.last())) << rows.last().bottom() << " of " << W->Memo->viewport()->height();
    // The newest message takes the last three rows, so index size−3 is its first row.
    EXPECT_TRUE(InMemoView(rows[rows.size() - 3])) << "the message's first row";
}

TEST_F(CoreWindow, StatusTextTooLongForTheBarIsCutWithAnEllipsisAndWholeInItsTooltip)
{
    const QString message = QStringLiteral("- Export failed: /home/technician/archive/QZ5520/2026-12-12.txt: No space left on device");
    W->LogMessage(message);
    EXPECT_EQ(StatusText(), message);
    EXPECT_EQ(W->StatusBar->toolTip(), message);

    // What the bar shows is a start of the message and "…": some such text paints the same.
    const QImage shown = W->StatusBar->grab().toImage();
    int shownLength = 0;
    // Tries prefixes from the longest down and stops at the first whose prefix plus "…" paints
    // pixel-identical to the bar. shownLength stays 0 if none matches.
    for (int length = message.size() - 1; length > 0 && shownLength == 0; --length) {
        W->StatusBar->showMessage(message.left(length) + QChar(0x2026));
        if (W->StatusBar->grab().toImage() == shown)
            shownLength = length;
    }
    // More than ten characters rules out a bar that shows only the ellipsis or a stub.
    EXPECT_GT(shownLength, 10) << "the bar shows the message's start, then \"…\"";

    W->LogMessage(QStringLiteral("> short"));
    // The tooltip follows the latest message, not the longest one.
    EXPECT_EQ(W->StatusBar->toolTip(), "> short");
}

// A text of any length quoted in an error box leaves the box within the screen.
TEST_F(CoreWindow, ErrorBoxShortensALongQuotedText)
{
    Connect();
    // Reading the settings first enables Write, which the error is raised from.
    Click(W->BSettRead);
    const QString serial(150, u'7');
    Type(W->ESerial, serial);
    QRect box;
    QRect screen;
    // The handler records the box's frame and the screen's available area, then rejects the dialog
    // so the click can return.
    const TModalSeen seen = WithModal([&] { Click(W->BSettWrite); }, [&](QWidget* modal) {
        box = modal->frameGeometry();
        screen = modal->screen()->availableGeometry();
        qobject_cast<QDialog*>(modal)->reject();
    });
    // The quoted text is cut to its first 40 characters plus "…", whatever its length.
    EXPECT_EQ(seen.Text, "'" + serial.left(40) + QChar(0x2026) + "' is not a valid integer value.");
    EXPECT_LE(box.width(), screen.width());
    EXPECT_EQ(W->ESerial->text(), serial) << "the edit keeps the whole text";
}

TEST_F(CoreWindow, DeletingTheFirstRowOfAWrappedMessageKeepsItsRest)
{
    const QString wrapped = QStringLiteral("- first words of a message that wraps");
    W->LogMessage(wrapped);
    for (int i = 1; i <= 8; ++i)
        W->LogMessage(QStringLiteral("> row %1").arg(i));
    // Rows now: banner 2, wrapped 2, rows 1..8 -> two deletions took the banner lines.
    ASSERT_EQ(LogLines().first(), wrapped);
    // Trace: the banner lines went with the first two deletions, so this deletion takes the first
    // row of the wrapped message. Its second row is left as the first line.
    W->LogMessage(QStringLiteral("> row 9"));
    EXPECT_NE(LogLines().first(), wrapped);
    EXPECT_TRUE(wrapped.endsWith(LogLines().first())) << LogLines().first().toStdString();
}

TEST_F(CoreWindow, PortThatDoesNotOpenChangesNothingButTheLog)
{
    // The variable maps the alias COM2 to a path. It is unset right after the click so later tests
    // see COM2 unmapped.
    setenv("TRELVO_COM2", "/dev/no-such-port", 1);
    Pick(W->CBPort, 1);
    Click(W->BPort);
    unsetenv("TRELVO_COM2");
    EXPECT_EQ(LogLines().mid(2), (QStringList{"- Failed to open port: COM2", "> COM2 is /dev/no-such-port, which does not exist"}));
    EXPECT_FALSE(W->Port->IsOpen);
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_TRUE(W->CBPort->isEnabled());
    EXPECT_FALSE(W->BSettRead->isEnabled());
    // Zero exchanges: a port that fails to open never reaches the simulator.
    EXPECT_EQ(Sim.Exchanges(), 0);
}

TEST_F(CoreWindow, FailedSessionStartSendsTheRawEndAndClosesThePort)
{
    // With the instrument silent, the session-start byte 0xAA gets no echo within 100 ms.
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    Click(W->BPort);
    EXPECT_EQ(LogLines().mid(2), (QStringList{"+ Port open: COM1", "> COM1 is " + QString::fromStdString(Sim.DevicePath()),
                                              "- OpenSession error", "> echo of 0xAA: no answer within 100 ms"}));
    EXPECT_FALSE(W->Port->IsOpen);
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_TRUE(W->CBPort->isEnabled());
    EXPECT_FALSE(W->CBPart->isEnabled());
    // The bytes can reach the simulator after the click returns, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return Sim.HostBytes().size() >= 2; }));
    // Exactly two bytes go out: the start 0xAA, then the raw end 0x55, and no retry.
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0xAA, 0x55}));
}

// The fields showed the instrument of the last session: a session that does not open leaves none of it shown.
TEST_F(CoreWindow, FailedSessionStartClearsTheFieldsOfTheLastSession)
{
    Connect();
    Click(W->BSettRead);
    ASSERT_TRUE(W->BSettWrite->isEnabled());
    // Closing keeps the fields, so the assertions below prove there is something for the failed
    // start to clear.
    Click(W->BPort);  // "Close" keeps the fields as they are
    ASSERT_NE(W->ESerial->text(), "");
    ASSERT_NE(W->ETrgCount->text(), "");

    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    Click(W->BPort);

    EXPECT_EQ(LastLogs(2), (QStringList{"- OpenSession error", "> echo of 0xAA: no answer within 100 ms"}));
    EXPECT_EQ(W->CBPart->currentIndex(), -1);
    for (const QLineEdit* edit : {W->EYear, W->EMonth, W->ESerial, W->ETrgCount, W->ETrgMask, W->ETmBeep, W->ETmShutDown})
        EXPECT_EQ(edit->text(), "") << edit->objectName().toStdString();
    EXPECT_FALSE(W->CBBeep->isChecked());
    EXPECT_FALSE(W->CBShutDown->isChecked());
    EXPECT_FALSE(W->BSettWrite->isEnabled());
}

TEST_F(CoreWindow, GoodSessionShowsAndLogsTheIdentity)
{
    // Decoding traced from the expected fields. 0x20 is part code 32. 0x3B is 59, giving year
    // 59/12 = 4 and month 59%12 + 1 = 12. 0x012C is serial 300, shown padded as "0300".
    Identify({0x20, 0x3B, 0x01, 0x2C});
    Connect();
    EXPECT_EQ(LogLines().mid(2), (QStringList{"+ Port open: COM1", "> COM1 is " + QString::fromStdString(Sim.DevicePath()),
                                              "> QZ5520 04120300"}));
    EXPECT_EQ(W->EYear->text(), "04");
    EXPECT_EQ(W->EMonth->text(), "12");
    EXPECT_EQ(W->ESerial->text(), "0300");
    // The decoded numbers are kept on the window as well as shown in the edits.
    EXPECT_EQ(W->PartCode, 32);
    EXPECT_EQ(W->ProdYear, 4);
    EXPECT_EQ(W->ProdMonth, 12);
    EXPECT_EQ(W->SerialNo, 300);
    EXPECT_FALSE(W->CBPort->isEnabled());
    EXPECT_TRUE(W->BSettRead->isEnabled());
    EXPECT_FALSE(W->BSettWrite->isEnabled()) << "only a good settings read enables Write";
    EXPECT_FALSE(W->ETmBeep->isEnabled());
    EXPECT_TRUE(ToolsEnabled());
    EXPECT_EQ(RangeItems(), (QStringList{"MKM", "MM"}));
    EXPECT_EQ(W->CBRange->currentIndex(), 0);
    // The tracking code field stays disabled after connecting.
    EXPECT_FALSE(W->ETrCode->isEnabled()) << "connecting never touches the tracking fields";
}

struct TIdentityCase {
    std::array<std::uint8_t, 4> Identity;
    const char* Year;
    const char* Month;
    const char* Serial;
};

class IdentityDecoding : public CoreWindow, public testing::WithParamInterface<TIdentityCase> {};

TEST_P(IdentityDecoding, PadsYearMonthAndSerial)
{
    Identify(GetParam().Identity);
    Connect();
    EXPECT_EQ(W->EYear->text(), GetParam().Year);
    EXPECT_EQ(W->EMonth->text(), GetParam().Month);
    EXPECT_EQ(W->ESerial->text(), GetParam().Serial);
}

// 255 decodes to year 21, month 4. 0xFFFF is 65535, already wider than four digits, so padding
// adds nothing. 0x270F is 9999.
INSTANTIATE_TEST_SUITE_P(Records, IdentityDecoding,
                         testing::Values(TIdentityCase{{32, 255, 0x00, 0x07}, "21", "04", "0007"},
                                         TIdentityCase{{32, 0, 0xFF, 0xFF}, "00", "01", "65535"},
                                         TIdentityCase{{32, 59, 0x27, 0x0F}, "04", "12", "9999"}));

struct TProfileCase {
    int Code;
    // In every row PartCode equals PartIndex times eight. An unknown code leaves index -1 and so
    // PartCode -8.
    int PartIndex;        // chosen in CBPart, -1 for none
    int PartCode;         // after the profile
    bool Tools;           // table selector, range selector and archive tools
    const char* Range0;   // CBRange's items after the profile
    const char* Range1;
    int RangeChoice;
    bool RangeEnabled;
};

class PartProfiles : public CoreWindow, public testing::WithParamInterface<TProfileCase> {};

TEST_P(PartProfiles, DecideToolsAndRangeLabels)
{
    const TProfileCase& c = GetParam();
    // Year byte 0, month byte 0 and serial 1 decode to "00", "01" and "0001". This is the
    // "00010001" the log check expects.
    Identify({static_cast<std::uint8_t>(c.Code), 0, 0, 1});
    Connect();
    EXPECT_EQ(W->CBPart->currentIndex(), c.PartIndex);
    EXPECT_EQ(W->PartCode, c.PartCode);
    EXPECT_EQ(ToolsEnabled(), c.Tools);
    EXPECT_EQ(RangeItems(), (QStringList{c.Range0, c.Range1}));
    EXPECT_EQ(W->CBRange->currentIndex(), c.RangeChoice);
    EXPECT_EQ(W->CBRange->isEnabled(), c.RangeEnabled);
    EXPECT_TRUE(W->BTabRead->isEnabled()) << "every part type reads and writes its table";
    if (c.PartIndex < 0) {
        EXPECT_EQ(LastLog(), ">  00010001") << "no part text: two blanks after the prompt";
    }
}

// Code 33 lands on the same part as 32. Codes 56 and 255 match no part. Each case is named after
// its code, for example Code33.
INSTANTIATE_TEST_SUITE_P(Table, PartProfiles,
                         testing::Values(TProfileCase{0, 0, 0, false, "MKM", "MM", -1, false},
                                         TProfileCase{8, 1, 8, true, "RNG0", "RNG1", 0, true},
                                         TProfileCase{16, 2, 16, false, "MKM", "MM", 0, false},
                                         TProfileCase{24, 3, 24, false, "MKM", "MM", 1, false},
                                         TProfileCase{32, 4, 32, true, "MKM", "MM", 0, true},
                                         TProfileCase{33, 4, 32, true, "MKM", "MM", 0, true},
                                         TProfileCase{40, 5, 40, false, "MKM", "MM", -1, false},
                                         TProfileCase{48, 6, 48, true, "20%", "60%", 0, true},
                                         TProfileCase{56, -1, -8, false, "MKM", "MM", -1, false},
                                         TProfileCase{255, -1, -8, false, "MKM", "MM", -1, false}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.Code); });

TEST_F(CoreWindow, PartListHoldsTheProfilesItemsInOrder)
{
    ASSERT_EQ(W->CBPart->count(), PartCount);
    for (int index = 0; index < PartCount; ++index) {
        const std::string_view item = ProfileAt(index).Item;
        // The view is converted with its explicit size, since a string_view need not be
        // null-terminated.
        EXPECT_EQ(W->CBPart->itemText(index), QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size())));
    }
}

TEST_F(CoreWindow, ChoosingAPartRelabelsOnlyItsOwnRange)
{
    // Code 48 labels the ranges "20%" and "60%".
    Identify({48, 0, 0, 1});
    Connect();
    Pick(W->CBPart, 2);  // "QZ4410 mkm"
    EXPECT_EQ(W->PartCode, 16);
    // Choosing part 16 puts back "MKM" for item 0 only, so "60%" from the earlier profile stays as
    // item 1.
    EXPECT_EQ(RangeItems(), (QStringList{"MKM", "60%"}));
    EXPECT_EQ(W->CBRange->currentIndex(), 0);
    EXPECT_FALSE(W->CBRange->isEnabled());
    EXPECT_FALSE(ToolsEnabled());
    // The count stays at the single exchange Connect made.
    EXPECT_EQ(Sim.Exchanges(), 1) << "choosing a part changes the window, not the instrument";
}

TEST_F(CoreWindow, CloseEndsTheSessionAndStopsInput)
{
    Connect();
    W->PCCore->setCurrentWidget(W->TabSheet1);
    Click(W->CBInput);
    ASSERT_TRUE(W->CBInput->isChecked());
    ASSERT_TRUE(W->Timer->isActive());

    W->PCCore->setCurrentWidget(W->TabSheet4);
    Click(W->BPort);
    EXPECT_FALSE(W->CBInput->isChecked());
    EXPECT_FALSE(W->Timer->isActive());
    EXPECT_FALSE(W->Port->IsOpen);
    EXPECT_EQ(W->BPort->text(), "Open");
    EXPECT_EQ(LastLog(), "+ Port closed: COM1");
    EXPECT_TRUE(W->CBPort->isEnabled());
    EXPECT_FALSE(W->CBInput->isEnabled());
    // Closing leaves the last identity in its fields.
    EXPECT_EQ(W->EYear->text(), "04") << "the last identity stays shown";
    // The session end 0x55 is sent after the click returns, so the test waits for it.
    ASSERT_TRUE(WaitFor([&] { return !Sim.HostBytes().empty() && Sim.HostBytes().back() == 0x55; }));

    // A second Connect shows that closing released the device.
    Connect();  // the port opens again
}

TEST_F(CoreWindow, ClosingTheWindowEndsTheSessionOnlyAfterAGoodTransaction)
{
    Connect();
    // The trace is cleared so that only the bytes sent while the window is destroyed are counted.
    Sim.ClearTrace();
    Window.reset();
    ASSERT_TRUE(WaitFor([&] { return !Sim.HostBytes().empty(); }));
    EXPECT_EQ(Sim.HostBytes(), (Bytes{0x55}));
    TCommPort again;
    // Opening the device again from a new port shows that destroying the window closed it.
    EXPECT_TRUE(again.Open(Sim.DevicePath(), 19200, 256)) << "the port was closed: " << again.ErrorText();
}

TEST_F(CoreWindow, ClosingTheWindowAfterAFailedTransactionSendsNothing)
{
    Connect();
    Sim.SetFault({.Kind = TFault::Silent, .When = TFaultWhen::Always});
    // Under the silent fault the identity read fails and LinkOk goes false.
    W->GetID();
    ASSERT_FALSE(W->LinkOk);
    Sim.ClearTrace();
    Window.reset();
    // There is no byte to wait for, so a fixed pause gives any stray send time to arrive.
    Wait(50);
    EXPECT_TRUE(Sim.HostBytes().empty());
    TCommPort again;
    EXPECT_TRUE(again.Open(Sim.DevicePath(), 19200, 256)) << "the port was closed: " << again.ErrorText();
}

TEST_F(CoreWindow, EnterPressesTheDefaultButtonOfTheControlPage)
{
    PressEnter(W->CBPort);
    EXPECT_TRUE(W->Port->IsOpen);
    EXPECT_EQ(W->BPort->text(), "Close");

    // In the settings box Enter means "Write", which stays disabled until a read: nothing happens.
    const int exchanges = Sim.Exchanges();
    PressEnter(W->ESerial);
    EXPECT_TRUE(W->Port->IsOpen);
    EXPECT_EQ(Sim.Exchanges(), exchanges);
}

TEST_F(CoreWindow, ConversionErrorShowsABoxAndTheWindowCarriesOn)
{
    Connect();
    W->PCCore->setCurrentWidget(W->TabSheet2);
    W->ECode->setText("abc");
    // The gap value is valid, so the conversion error comes from ECode's "abc" alone.
    W->CBGap->setEditText("150");
    const TModalSeen box = WithModal([&] { Click(W->BAdd); });
    ASSERT_TRUE(box.Shown);
    EXPECT_EQ(box.ClassName, "QMessageBox");
    EXPECT_EQ(box.Title, QCoreApplication::applicationName());
    EXPECT_EQ(box.Text, "'abc' is not a valid integer value.");

    W->PCCore->setCurrentWidget(W->TabSheet4);
    // A port close after the box shows that the window still handles clicks and the session.
    Click(W->BPort);
    EXPECT_EQ(LastLog(), "+ Port closed: COM1");
}

}  // namespace
