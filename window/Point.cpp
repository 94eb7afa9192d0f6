// The "Point" page and the poll timer: live readings collect into the point list (input mode) or show on the
// "Misc" page (tracking mode); "Store" hands the list's rounded mean to the calibration table.
#include "window/Core.h"
#include "window/GridTexts.h"
#include "service/PointStatistics.h"

#include <QLineEdit>
#include <QTableWidget>

void TFCore::CBInputClick()
{
    if (!CBInput->isChecked()) {
        Timer->stop();
        return;
    }
    // Unchecking "Track Values" stops the timer, so the timer starts only after it.
    CBTrack->setChecked(false);
    Timer->start();
    PointCount = 0;
    PointMode = true;
    for (int row = 0; row < FreshListRows; ++row)
        SetCellText(SGPoint, 0, row, QString());
    ReadingsPlot.Start({});
    emit ReadingsChanged();
}

void TFCore::CBTrackClick()
{
    if (!CBTrack->isChecked()) {
        Timer->stop();
        ETrCode->setEnabled(false);
        ETrGap->setEnabled(false);
        return;
    }
    CBInput->setChecked(false);
    Timer->start();
    PointMode = false;
    ETrCode->setEnabled(true);
    ETrGap->setEnabled(true);
}

void TFCore::TimerTimer()
{
    const TPoll poll = PollReading(*this, !PointMode);
    // The handler's end closes the session of a device that is gone, with its own log line alone.
    if (poll.DeviceGone)
        return;
    if (poll.State == TPollState::NotEchoed) {
        LogFailure(QStringLiteral("- GetStatus Failed"), poll);
        CBInput->setChecked(false);
        CBTrack->setChecked(false);
        return;
    }
    if (poll.State == TPollState::NothingNew)
        return;

    if (PointMode) {
        if (poll.State == TPollState::Reading) {
            SetCellText(SGPoint, 0, PointCount, IntToStr(*poll.Code));
            ++PointCount;
            UpdatePointStatistics();
            ReadingsPlot.Append(*poll.Code);
            emit ReadingAppended();
        }
    } else {
        // A good code before a failed gap is still shown; the gap keeps its old text.
        if (poll.Code)
            ShowText(ETrCode, IntToStr(*poll.Code));
        if (poll.Gap)
            ShowText(ETrGap, IntToStr(*poll.Gap));
    }
    if (poll.State == TPollState::Failed)
        LogFailure(QStringLiteral("- GetData Failed"), poll);
}

void TFCore::UpdatePointStatistics()
{
    const TPointFigures figures = PointFigures(ColumnTexts(SGPoint, 0, PointCount));
    ShowText(EAverage, figures.Average);
    ShowText(ESigma, figures.Sigma);
}

void TFCore::CompactPoints()
{
    const int oldCount = PointCount;
    int kept = 0;
    for (int row = 0; row < oldCount; ++row) {
        const QString reading = CellText(SGPoint, 0, row);
        if (reading.isEmpty())
            --PointCount;
        else
            SetCellText(SGPoint, 0, kept++, reading);
    }
    for (int row = PointCount; row < oldCount; ++row)
        SetCellText(SGPoint, 0, row, QString());
    UpdatePointStatistics();
}

void TFCore::BFilterClick()
{
    const int rounds = FilterRounds(PointCount);
    for (int round = 0; round < rounds; ++round) {
        const TExtremeRows extremes = FindExtremes(ColumnTexts(SGPoint, 0, PointCount));
        SetCellText(SGPoint, 0, extremes.Largest, QString());
        SetCellText(SGPoint, 0, extremes.Smallest, QString());
        CompactPoints();
        ReadingsPlot.Remove({extremes.Largest, extremes.Smallest});
    }
    if (rounds > 0) {
        PointsFiltered = true;
        emit ReadingsChanged();
    }
}

void TFCore::BClearClick()
{
    for (int row = 0; row < PointCount; ++row)
        SetCellText(SGPoint, 0, row, QString());
    PointCount = 0;
    PointsFiltered = false;
    CompactPoints();
    ReadingsPlot.Start({});
    emit ReadingsChanged();
}

void TFCore::BStoreClick()
{
    if (PointCount == 0)
        return LogMessage(QStringLiteral("- No readings to store"));
    SelectNextPage(true);
    ShowText(ECode, RoundedCode(EAverage->text()));
    // Recorded once "Add" puts it into the table with its gap.
    const TPointFigures figures = PointFigures(ColumnTexts(SGPoint, 0, PointCount));
    StoredPoint = TReferencePoint{0, TableValue(ECode->text()), PointCount, figures.SigmaPercent, PointsFiltered};
    CBGap->setFocus();
    // The gap typed next replaces the last one.
    CBGap->lineEdit()->selectAll();
}

void TFCore::FollowPointList()
{
    // The newest reading stays in view, and the count of readings beside the list is always the list's.
    connect(this, &TFCore::ReadingAppended, this, [this] {
        SGPoint->scrollTo(SGPoint->model()->index(PointCount - 1, 0));
        LPointCount->setNum(PointCount);
    });
    connect(this, &TFCore::ReadingsChanged, this, [this] { LPointCount->setNum(PointCount); });
}
