#include "window/Core.h"

#include "service/PartProfiles.h"
#include "service/PointStatistics.h"
#include "serial/PrintableText.h"
#include "service/SettingsRecord.h"
#include "service/SessionRecording.h"
#include "window/TrafficView.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextLayout>

#include <exception>

namespace {

constexpr int LogRows = 10;
// The event log's rows lie on a fixed pitch below the data font's own line spacing, so that eleven rows,
// which a wrapped message in a full log leaves, show whole within the memo's 137 pixels.
constexpr int LogRowPitch = 12;

// The page control keeps its five tabs within the window's width and gives each page 216 x 488 pixels.
class TPageControlStyle : public QProxyStyle {
public:
    TPageControlStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_TabBarTabHSpace)
            return 10;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override
    {
        if (element == SE_TabWidgetTabContents) {
            const QRect pane = QProxyStyle::subElementRect(SE_TabWidgetTabPane, option, widget);
            return QRect(pane.left() + 4, pane.bottom() - 3 - PageHeight, pane.width() - 8, PageHeight);
        }
        return QProxyStyle::subElementRect(element, option, widget);
    }

private:
    static constexpr int PageHeight = 488;
};

QFont WindowFont(int pixelSize)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

QFont DataFont(int pixelSize)
{
    QFont font;
    font.setFamilies({QStringLiteral("Lucida Console"), QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    return font;
}

// A quoted text longer than this shows only its start and "…" in an error box, so that the box stays within
// the screen whatever the technician typed.
constexpr int QuotedTextShown = 40;

QString ShortenQuotedTexts(const QString& message)
{
    // A quote ends at an apostrophe before a blank or the end, so a text may hold apostrophes of its own.
    static const QRegularExpression quoted(QStringLiteral("'(.*?)'(?=\\s|$)"));
    QString result;
    qsizetype done = 0;
    for (QRegularExpressionMatchIterator it = quoted.globalMatch(message); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString text = match.captured(1);
        if (text.size() > QuotedTextShown)
            text = text.left(QuotedTextShown) + QChar(0x2026);
        result += message.mid(done, match.capturedStart() - done) + QLatin1Char('\'') + text + QLatin1Char('\'');
        done = match.capturedEnd();
    }
    return result + message.mid(done);
}

// The rows a paragraph takes in the memo, wrapped at word boundaries as the memo wraps it.
QList<int> WrappedRowLengths(const QString& text, const QFont& font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> lengths;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lengths.append(line.textLength());
    }
    layout.endLayout();
    if (lengths.isEmpty())
        lengths.append(0);
    return lengths;
}

}  // namespace

QString CellText(const QTableWidget* grid, int column, int row)
{
    const QTableWidgetItem* cell = grid->item(row, column);
    return cell ? cell->text() : QString();
}

void SetCellText(QTableWidget* grid, int column, int row, const QString& text)
{
    if (row >= grid->rowCount()) {
        if (text.isEmpty())
            return;
        grid->setRowCount(row + 1);
    }
    if (QTableWidgetItem* cell = grid->item(row, column))
        cell->setText(text);
    else
        grid->setItem(row, column, new QTableWidgetItem(text));
}

void ShowText(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

TFCore::TFCore(QWidget* parent) : QMainWindow(parent)
{
    setupUi(this);
    setFixedSize(size());
    move(466, 159);
    setWindowIcon(QIcon(QStringLiteral(":/trelvo.png")));
    auto* pageStyle = new TPageControlStyle;
    pageStyle->setParent(this);
    PCCore->setStyle(pageStyle);
    PCCore->tabBar()->setStyle(pageStyle);
    SetFonts();

    Timer = new QTimer(this);
    Timer->setInterval(PollIntervalMs);
    SaveDialog = new QFileDialog(this);
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setNameFilter(QStringLiteral("Text (*.txt)"));
    SaveDialog->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);

    Handle(BPort, &QPushButton::clicked, &TFCore::BPortClick);
    Handle(CBPart, &QComboBox::activated, &TFCore::CBPartChange);
    Handle(BSettRead, &QPushButton::clicked, &TFCore::BSettReadClick);
    Handle(BSettWrite, &QPushButton::clicked, &TFCore::BSettWriteClick);
    Handle(CBBeep, &QCheckBox::toggled, &TFCore::CBBeepClick);
    Handle(CBShutDown, &QCheckBox::toggled, &TFCore::CBShutDownClick);
    Handle(CBInput, &QCheckBox::toggled, &TFCore::CBInputClick);
    Handle(CBTrack, &QCheckBox::toggled, &TFCore::CBTrackClick);
    Handle(Timer, &QTimer::timeout, &TFCore::TimerTimer);
    Handle(BFilter, &QPushButton::clicked, &TFCore::BFilterClick);
    Handle(BClear, &QPushButton::clicked, &TFCore::BClearClick);
    Handle(BStore, &QPushButton::clicked, &TFCore::BStoreClick);
    Handle(BAdd, &QPushButton::clicked, &TFCore::BAddClick);
    Handle(BRemove, &QPushButton::clicked, &TFCore::BRemoveClick);
    Handle(BTabRead, &QPushButton::clicked, &TFCore::BTabReadClick);
    Handle(BTabWrite, &QPushButton::clicked, &TFCore::BTabWriteClick);
    Handle(BTabClear, &QPushButton::clicked, &TFCore::BTabClearClick);
    Handle(BPageRead, &QPushButton::clicked, &TFCore::BPageReadClick);
    Handle(BTblClear, &QPushButton::clicked, &TFCore::BTblClearClick);
    Handle(BTblExport, &QPushButton::clicked, &TFCore::BTblExportClick);
    Handle(CBAddr, &QComboBox::activated, &TFCore::CBAddrChange);
    Handle(CBBlock, &QComboBox::activated, &TFCore::CBBlockChange);
    connect(CBPort, &TPortList::DroppingDown, this, &TFCore::RefreshPortList);
    connect(SGTable, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
        if (SelectingFromCode)
            return;
        RunHandler([&] {
            bool canSelect = true;
            SGTableSelectCell(column, row, canSelect);
        });
    });
    connect(StatusBar, &QStatusBar::messageChanged, StatusBar, &QWidget::setToolTip);
    // Only the window writes the event log. The line traffic and the session log are entries more in its own
    // menu: the layout stays as it is.
    Memo->setReadOnly(true);
    Memo->setUndoRedoEnabled(false);
    Memo->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const std::unique_ptr<QMenu> menu(Memo->createStandardContextMenu());
        menu->addSeparator();
        menu->addAction(QStringLiteral("Line traffic..."), this, &TFCore::ShowLineTraffic);
        menu->addAction(QStringLiteral("Session log..."), this, &TFCore::ShowSessionLog);
        menu->addAction(QStringLiteral("Records..."), this, [this] { RunHandler([this] { ShowRecords(); }); });
        menu->exec(Memo->mapToGlobal(at));
    });
    SetUpCharts();
    FollowPointList();
    qApp->installEventFilter(this);

    FormCreate();
    RestoreRemembered();
    FitIntoScreen();
}

TFCore::~TFCore()
{
    qApp->removeEventFilter(this);
    Remember();
    FormDestroy();
}

template <typename Sender, typename Signal>
void TFCore::Handle(Sender* sender, Signal signal, void (TFCore::*handler)())
{
    connect(sender, signal, this, [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
}

void TFCore::RunHandler(const std::function<void()>& handler)
{
    ++HandlerDepth;
    try {
        handler();
    } catch (const std::exception& error) {
        ShowError(QString::fromUtf8(error.what()));
    }
    --HandlerDepth;
    if (HandlerDepth == 0 && Port && Port->IsOpen && Port->Fault() == TPortFault::DeviceGone)
        PortGone();
    if (HandlerDepth == 0)
        EndSessionIfClosed();
}

void TFCore::EndSessionIfClosed()
{
    if (SessionLog.InSession() && !(Port && Port->IsOpen))
        SessionLog.EndSession();
}

void TFCore::ShowError(const QString& message)
{
    QString text = ShortenQuotedTexts(message);
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text, QMessageBox::Ok, this);
    box.exec();
}

void TFCore::SetFonts()
{
    setFont(WindowFont(11));
    for (QWidget* control : std::initializer_list<QWidget*>{Memo, CBPort, CBPart, EYear, EMonth, ESerial, SGPoint, EAverage,
                                                             ESigma, SGTable, ECode, CBGap})
        control->setFont(DataFont(13));
    // Rows start at the memo's top edge; the fixed pitch leaves room above the capitals.
    QTextFrameFormat logFrame = Memo->document()->rootFrame()->frameFormat();
    logFrame.setTopMargin(0);
    logFrame.setBottomMargin(0);
    Memo->document()->rootFrame()->setFrameFormat(logFrame);
    ETrCode->setFont(DataFont(19));
    ETrGap->setFont(DataFont(19));
    Label5->setFont(WindowFont(19));
}

// Enter presses the default button of the page shown. On "Control" there are two: in the "Settings"
// box Enter means "Write" (and does nothing while it is disabled), anywhere else "Open" or "Close".
bool TFCore::PressDefaultButton()
{
    QWidget* focus = QApplication::focusWidget();
    if (auto* button = qobject_cast<QPushButton*>(focus)) {
        if (button->isEnabled())
            button->click();
        return true;
    }
    QPushButton* target = nullptr;
    const QWidget* page = PCCore->currentWidget();
    if (page == TabSheet4)
        target = focus && GroupBox3->isAncestorOf(focus) ? BSettWrite : BPort;
    else if (page == TabSheet1)
        target = BStore;
    else if (page == TabSheet2)
        target = BAdd;
    if (target && target->isEnabled())
        target->click();
    return target != nullptr;
}

void TFCore::PaintStatusBar()
{
    QPainter painter(StatusBar);
    QStyleOption panel;
    panel.initFrom(StatusBar);
    StatusBar->style()->drawPrimitive(QStyle::PE_PanelStatusBar, &panel, &painter, StatusBar);
    // The bar keeps its text this far from either end.
    constexpr int inset = 6;
    const QRect area = StatusBar->rect().adjusted(inset, 0, -inset, 0);
    painter.setPen(StatusBar->palette().windowText().color());
    painter.drawText(area, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                     StatusBar->fontMetrics().elidedText(StatusBar->currentMessage(), Qt::ElideRight, area.width()));
}

bool TFCore::eventFilter(QObject* watched, QEvent* event)
{
    if (DropInputDuringRead(watched, event))
        return true;
    if (watched == StatusBar && event->type() == QEvent::Paint) {
        PaintStatusBar();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter && widget && widget->window() == this && widget != Memo && !Memo->isAncestorOf(widget) &&
            !QApplication::activePopupWidget() && !QApplication::activeModalWidget())
            return PressDefaultButton();
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFCore::SelectNextPage(bool forward)
{
    const int count = PCCore->count();
    PCCore->setCurrentIndex((PCCore->currentIndex() + (forward ? 1 : count - 1)) % count);
}

void TFCore::ShowProgress(const QString& text)
{
    StatusBar->showMessage(text);
    StatusBar->repaint();
}

void TFCore::ShowLineTraffic()
{
    if (!TrafficView)
        TrafficView = new TTrafficView(Traffic, this);
    TrafficView->Refresh();
    TrafficView->show();
    TrafficView->raise();
}

void TFCore::ShowSessionLog()
{
    if (!SessionLogView)
        SessionLogView = new TSessionLogView(SessionLog, this);
    SessionLogView->show();
    SessionLogView->raise();
}

// Start, end and the event log.

void TFCore::FormCreate()
{
    Port = std::make_unique<TCommPort>();
    Port->SetObserver(Traffic.Observer());
    CommandSending = Traffic.CommandObserver();
    PointCount = 0;
    TableCount = 0;
    RefreshPortList();
    CBPort->setCurrentIndex(0);
    CBTable->setCurrentIndex(0);
    CBRange->setCurrentIndex(0);
    CBPage->setCurrentIndex(0);
    CBAddr->setCurrentIndex(0);
    CBBlock->setCurrentIndex(2);
    SGMem->setColumnWidth(1, 30);
    SGMem->setColumnWidth(2, 30);
    SGMem->setColumnWidth(3, 38);
    SGMem->setColumnWidth(4, 38);
    SetConnectedState(false);
    LogMessage(QStringLiteral("> Trelvo 2.00"));
    LogMessage(QStringLiteral("> (c) Trelvo 2025-2026"));
}

void TFCore::FormDestroy()
{
    if (Port && Port->IsOpen) {
        StopWatchingForHangUp();
        EndSession(*this, TCloseForm::Echoed);
        Port->Close();
    }
    EndRecording();
    Port.reset();
}

void TFCore::LogMessage(QString text)
{
    // Names typed or found on the machine may hold control characters: none reaches the log as such.
    text = QString::fromStdString(PrintableText(text.toStdString()));
    QTextCursor end(Memo->document());
    end.movePosition(QTextCursor::End);
    if (!Memo->document()->isEmpty())
        end.insertBlock();
    QTextBlockFormat row;
    row.setLineHeight(LogRowPitch, QTextBlockFormat::FixedHeight);
    end.setBlockFormat(row);
    end.insertText(text);

    // Count the rows the memo shows; a wrapped message counts as the rows it takes.
    const QFont font = Memo->font();
    const qreal width = Memo->width() - 2 * Memo->frameWidth() - 2 * Memo->document()->documentMargin();
    int rows = 0;
    for (QTextBlock block = Memo->document()->begin(); block.isValid(); block = block.next())
        rows += static_cast<int>(WrappedRowLengths(block.text(), font, width).size());
    if (Memo->document()->lastBlock().text().isEmpty())
        --rows;

    if (rows > LogRows) {
        // Delete the first row only, which may be the first part of a wrapped message.
        const QTextBlock first = Memo->document()->begin();
        const int length = WrappedRowLengths(first.text(), font, width).first();
        QTextCursor cursor(first);
        if (length >= first.length() - 1)
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        else
            cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, length);
        cursor.removeSelectedText();
    }
    // The newest row is always in view; the memo has no scroll bar to reach it.
    Memo->verticalScrollBar()->setValue(Memo->verticalScrollBar()->maximum());
    StatusBar->showMessage(text);

    if (text.startsWith(QStringLiteral("+ Port open: ")))
        SessionLog.BeginSession();
    if (const auto failure = SessionLog.Add(text))
        LogMessage(QStringLiteral("- Session log not written: ") + *failure);
}

// Connection, identity and part profiles.

void TFCore::BPortClick()
{
    const QString portName = CBPort->currentText().trimmed();
    if (Port->IsOpen) {
        CBInput->setChecked(false);
        CBTrack->setChecked(false);
        EndSession(*this, TCloseForm::Raw);
        EndConnection(QStringLiteral("+ Port closed: ") + portName);
        return;
    }

    const std::string name = portName.toStdString();
    if (!Port->Open(name, LinkBaud, LinkQueueSize)) {
        LogMessage(QStringLiteral("- Failed to open port: ") + portName);
        LogMessage(QStringLiteral("> ") + QString::fromStdString(PrintableText(Port->ErrorText())));
        return;
    }
    LogMessage(QStringLiteral("+ Port open: ") + portName);
    if (TCommPort::IsComAlias(name))
        LogMessage(QStringLiteral("> %1 is %2").arg(portName, QString::fromStdString(PrintableText(TCommPort::DevicePath(name)))));
    BeginRecording(portName);
    const TSessionStart start = StartSession(*this);
    if (start.Ok) {
        LastSerial = start.Identity.SerialNo;
        ShowIdentity(start.Identity);
        LogMessage(QStringLiteral("> ") + CBPart->currentText() + QStringLiteral(" ") + EYear->text() + EMonth->text() +
                   ESerial->text());
        SetConnectedState(true);
        BPort->setText(QStringLiteral("Close"));
        ApplyPartProfile();
        WatchForHangUp();
    } else {
        LogMessage(QStringLiteral("- OpenSession error"));
        LogMessage(QStringLiteral("> ") + QString::fromStdString(start.Reason()));
        EndRecording();
        Port->Close();
        SetConnectedState(false);
        // Whatever instrument is on the line now, the fields no longer show it.
        ClearIdentityFields();
        ClearSettingsFields();
    }
}

void TFCore::LogFailure(const QString& line, const TTaskResult& result)
{
    if (result.DeviceGone)
        return;
    LogMessage(line);
    LogMessage(QStringLiteral("> ") + QString::fromStdString(result.Reason()));
}

void TFCore::PortGone()
{
    // Closed first: unchecking the polling modes runs their handlers, which must find the port closed
    // rather than gone once more.
    Port->Close();
    CBInput->setChecked(false);
    CBTrack->setChecked(false);
    EndConnection(QStringLiteral("- Port gone: ") + CBPort->currentText().trimmed());
}

void TFCore::WatchForHangUp()
{
    // The descriptor reads as ready when bytes come or the device hangs up; nothing is polled meanwhile.
    HangUpWatch = new QSocketNotifier(Port->Descriptor(), QSocketNotifier::Read, this);
    connect(HangUpWatch, &QSocketNotifier::activated, this, [this] {
        if (!Port->IdleLineGone())
            return;
        // A hung-up device stays ready: one look is enough.
        HangUpWatch->setEnabled(false);
        // Inside a handler (an error box open while the timer polls) its end deals with the gone device.
        if (HandlerDepth == 0) {
            PortGone();
            EndSessionIfClosed();
        }
    });
}

void TFCore::StopWatchingForHangUp()
{
    // Possibly from inside the watch's own signal: it goes once control is back in the event loop.
    if (HangUpWatch) {
        HangUpWatch->setEnabled(false);
        HangUpWatch->deleteLater();
        HangUpWatch = nullptr;
    }
}

void TFCore::EndConnection(const QString& logLine)
{
    StopWatchingForHangUp();
    EndRecording();
    Port->Close();
    BPort->setText(QStringLiteral("Open"));
    LogMessage(logLine);
    SetConnectedState(false);
}

void TFCore::RefreshPortList()
{
    CBPort->ShowDevices(ListSerialDevices());
}

void TFCore::SetConnectedState(bool connected)
{
    if (connected) {
        ETmBeep->setEnabled(CBBeep->isChecked());
        ETmShutDown->setEnabled(CBShutDown->isChecked());
    } else {
        ETmBeep->setEnabled(false);
        ETmShutDown->setEnabled(false);
        BSettWrite->setEnabled(false);
    }
    CBPort->setEnabled(!connected);
    for (QWidget* control : std::initializer_list<QWidget*>{
             CBPart,  EYear,    EMonth, ESerial, ETrgCount, ETrgMask, CBBeep, CBShutDown, BSettRead,            // Control
             CBPage,  BPageRead, BTblExport, BTblClear,                                                       // Archive
             CBInput, BStore,   BFilter, BClear,  EAverage,  ESigma,   SGPoint,                                 // Point
             CBTable, CBRange,  ECode,  CBGap,   BAdd,      BRemove,  BTabRead, BTabWrite, BTabClear, SGTable,  // Table
             CBAddr,  CBBlock,  CBTrack})                                                                       // Misc
        control->setEnabled(connected);
}

void TFCore::ShowIdentity(const TIdentity& identity)
{
    PartCode = identity.PartCode;
    ProdYear = identity.ProdYear;
    ProdMonth = identity.ProdMonth;
    SerialNo = identity.SerialNo;
    CBPart->setCurrentIndex(PartIndex(PartCode));
    ShowText(EYear, ZeroPad(ProdYear, 2));
    ShowText(EMonth, ZeroPad(ProdMonth, 2));
    ShowText(ESerial, ZeroPad(SerialNo, 4));
    SessionLog.NameInstrument(SerialNo);
    // Only the exact codes of the parts with one fixed range: a code read as 17 leaves the range list alone.
    if (const TPartProfile& profile = ProfileForCode(PartCode); profile.FixedRange()) {
        CBRange->setCurrentIndex(profile.RangeChoice);
        CBRange->setEnabled(false);
    }
}

void TFCore::ApplyPartProfile()
{
    const TPartProfile& profile = ProfileAt(CBPart->currentIndex());
    PartCode = profile.Code;
    EnableTableAndArchive(profile.TableTools);
    // Replaced in place: the list keeps its two items, and a label the profile does not give stays.
    for (int range = 0; range < 2; ++range) {
        const std::string_view label = profile.RangeLabels[static_cast<std::size_t>(range)];
        if (!label.empty())
            CBRange->setItemText(range, QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
    }
    CBRange->setCurrentIndex(profile.RangeChoice);
}

void TFCore::EnableTableAndArchive(bool enabled)
{
    for (QWidget* control : std::initializer_list<QWidget*>{CBRange, CBTable, CBPage, BPageRead, BTblExport, BTblClear})
        control->setEnabled(enabled);
}

void TFCore::CBPartChange()
{
    ApplyPartProfile();
}
