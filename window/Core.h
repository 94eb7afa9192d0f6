// TFCore: the one window. Its controls come from resources/Core.ui, one member per control named as
// the control; its link to the instrument is the TInstrumentLink it derives from. The handlers of each
// device page live in a file of their own (Settings, Point, Table, Archive, MemBrowser).
#pragma once

#include "service/ChartData.h"
#include "service/DeviceWorkflows.h"
#include "service/Formats.h"
#include "service/ServiceRecords.h"
#include "protocol/InstrumentLink.h"
#include "service/TrafficBuffer.h"
#include "window/PortList.h"
#include "window/SessionLog.h"
#include "ui_Core.h"

#include <QFileDialog>
#include <QMainWindow>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QTableWidget;
class TArchiveChart;
class TRecordsView;
class TServiceRecorder;
class TSessionRecording;
class TReadingsChart;
class TTableChart;
class TTrafficView;

// A grid cell's text; a cell never written reads as the empty text.
QString CellText(const QTableWidget* grid, int column, int row);
// Writes a cell, growing the grid when the row lies below its last one, so that every row stays reachable.
void SetCellText(QTableWidget* grid, int column, int row, const QString& text);

// Fills an edit from code showing the start of its text, where a number is read from its first digit;
// the keyboard still moves through the rest.
void ShowText(QLineEdit* edit, const QString& text);

class TFCore : public QMainWindow, public TInstrumentLink, public Ui::TFCore {
    Q_OBJECT

public:
    explicit TFCore(QWidget* parent = nullptr);
    ~TFCore() override;

    // The window's data, beside Port, LinkOk, ExchangeBuffer and Reply of the link.
    bool PointMode = false;
    std::uint8_t SettingsCopy[4] = {};  // trigger mask, trigger count, beep time, shutdown time
    std::int32_t PartCode = 0;
    std::int32_t ProdMonth = 0;
    std::int32_t ProdYear = 0;
    std::int32_t SerialNo = 0;
    std::int32_t PointCount = 0;
    std::int32_t TableCount = 0;
    std::int32_t PageRow = 0;

    QTimer* Timer = nullptr;
    QFileDialog* SaveDialog = nullptr;

    // Every byte the port moved since the window opened, the most recent ones when there are very many.
    TTrafficBuffer Traffic{200'000};
    TTrafficView* TrafficView = nullptr;
    // Every message with its clock time; each session's messages also go to a file of their own.
    TSessionLog SessionLog;
    TSessionLogView* SessionLogView = nullptr;
    // The service records of the session open: made as a session starts, gone (every record stored or
    // spooled) once it ended (Records.cpp).
    std::unique_ptr<TServiceRecorder> Recorder;
    std::unique_ptr<TSessionRecording> Recording;
    TRecordsView* RecordsView = nullptr;
    // The serial number of the instrument of the last session that opened.
    std::optional<int> LastSerial;
    // The reference point "Store" handed to the table, recorded once "Add" puts it there with its gap.
    std::optional<TReferencePoint> StoredPoint;
    bool PointsFiltered = false;  // "Filter" trimmed the point list since it began

    // The charts beside the window, made when first opened. The readings of the point list are followed from
    // the start, so that the chart knows what "Filter" removed before it was opened.
    TReadingsPlot ReadingsPlot;
    TReadingsChart* ReadingsChart = nullptr;
    TArchiveChart* ArchiveChart = nullptr;
    TTableChart* TableChart = nullptr;

signals:
    // The point list's last reading is new (ReadingsPlot has it).
    void ReadingAppended();
    // The point list changed otherwise: a new point, or "Filter".
    void ReadingsChanged();
    // The calibration table's rows, or the archive grid's, changed.
    void TableChanged();
    void ArchiveChanged();

public slots:
    // Start, end and the event log.
    void FormCreate();
    void FormDestroy();
    void LogMessage(QString text);

    // Connection, identity and part profiles.
    void BPortClick();
    // The device went away under an open session: it ends as "Close" ends it, but with no session end
    // to send and its own log line.
    void PortGone();
    void RefreshPortList();
    void SetConnectedState(bool connected);
    void ShowIdentity(const TIdentity& identity);
    void ApplyPartProfile();
    void EnableTableAndArchive(bool enabled);
    void CBPartChange();

    // Device settings.
    void BSettReadClick();
    void BSettWriteClick();
    void CBBeepClick();
    void CBShutDownClick();
    void ShowSettings();
    // Empty the fields, so that none shows what an earlier read or another instrument held; "Write" waits for
    // a good read again.
    void ClearIdentityFields();
    void ClearSettingsFields();

    // Live readings and the reference point.
    void CBInputClick();
    void CBTrackClick();
    void TimerTimer();
    void UpdatePointStatistics();
    void CompactPoints();
    void BFilterClick();
    void BClearClick();
    void BStoreClick();

    // Calibration table.
    void BAddClick();
    void BRemoveClick();
    void SGTableSelectCell(int column, int row, bool& canSelect);
    void BTabReadClick();
    void BTabWriteClick();
    void BTabClearClick();
    // Shows the entries that came and the header's range.
    void ShowTableRead(const TTableRead& read);
    void ClearTable();
    // Whether "Write" may send the table shown; asks first when it could erase what the instrument holds.
    bool TableWriteConfirmed();

    // Archive pages and export.
    void BPageReadClick();
    // Adds the page's rows to the grid and logs its state.
    void ShowPage(const TPageRead& page);
    void BTblClearClick();
    void BTblExportClick();

    // Memory browser.
    void CBAddrChange();
    void CBBlockChange();

public:
    // Moves PCCore to the next (or previous) page, wrapping around at either end.
    void SelectNextPage(bool forward);
    // Shows how far a long read has come, at once, without handling any other event meanwhile.
    void ShowProgress(const QString& text);
    // Opens the line traffic view, or brings it up to date.
    void ShowLineTraffic();
    // Opens the session log's window.
    void ShowSessionLog();
    // Opens the service records of the open (or last) instrument.
    void ShowRecords();

    // Open a chart beside the window, or bring it to the front.
    void ShowReadingsChart();
    void ShowArchiveChart();
    void ShowTableChart();
    // The chart of the page shown ("Point", "Archive" or "Table"), for the keyboard shortcut.
    void ShowChartOfPage();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Every handler runs through here: a text that does not convert ends the handler and is shown in an
    // error box, and the window carries on.
    void RunHandler(const std::function<void()>& handler);
    void ShowError(const QString& message);
    // Logs a task's failure line and then its reason ("> echo of 0x42: no answer within 100 ms"), which the
    // status bar shows. A device that is gone logs nothing here: the session ends with "- Port gone" alone.
    void LogFailure(const QString& line, const TTaskResult& result);
    // Closes the port and returns to the disconnected state with one log line.
    void EndConnection(const QString& logLine);
    // While a session is open, a hang-up of the device (an adapter unplugged between two handlers) ends it
    // at once, so that the adapter comes back under its old name.
    void WatchForHangUp();
    void StopWatchingForHangUp();
    template <typename Sender, typename Signal>
    void Handle(Sender* sender, Signal signal, void (TFCore::*handler)());
    bool PressDefaultButton();
    // The status bar's text, cut with "…" when it does not fit; the whole text is the bar's tooltip.
    void PaintStatusBar();
    void SetFonts();
    // A session ends once the handler that closed its port is done, so that its last lines belong to it.
    void EndSessionIfClosed();
    // The port, page, export folder and position of the last run (WindowMemory.cpp).
    void RestoreRemembered();
    void Remember() const;
    // Keeps the whole window within the screen's available area (ScreenFit.cpp).
    void FitIntoScreen();

    // The service records (Records.cpp): a session's recorder begins before its start and ends after its end.
    void BeginRecording(const QString& port);
    void EndRecording();
    // "Add" put `entry` into the table: the point "Store" handed on, when it is that one, is recorded.
    void RecordStoredPoint(const TTableEntry& entry);

    // The table grid's current cell is moved by code without the select-cell handler.
    bool SelectingFromCode = false;
    // Handlers run inside handlers (a check box unchecked from code); a vanished device is dealt with
    // when the outermost one has finished.
    int HandlerDepth = 0;
    // The table shown came from a successful read, or from the technician's own edits since: not from a read
    // that failed, nor from before any read.
    bool TableKnown = false;
    QSocketNotifier* HangUpWatch = nullptr;

    // A long read (StoppableRead.cpp): `read` runs with the stop request to hand to its workflow. Meanwhile
    // `button` (none: Esc alone) reads "Stop", and the window takes no input but Esc and a click on it.
    void RunStoppableRead(QPushButton* button, const std::function<void(const TStopRequest&)>& read);
    // During such a read: whether the event is dropped (all input, and the window's close); Esc, a click on
    // the read's button and the window's close ask the read to stop.
    bool DropInputDuringRead(QObject* watched, QEvent* event);
    bool ReadRunning = false;
    bool StopAsked = false;
    QPushButton* StopButton = nullptr;

    // Calibration table: makes `row` the selected row without the select-cell handler.
    void SelectTableRow(int row);

    // The charts: the "Chart..." entries of the grids' menus, the shortcut, and following the lists.
    void SetUpCharts();
    // The point list's view and count follow its readings.
    void FollowPointList();
    void RefreshArchiveChart();
    void RefreshTableChart();
    // The readings of the point list as numbers.
    std::vector<std::uint16_t> PointReadings() const;
};
