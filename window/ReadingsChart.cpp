/*
 * Draws the point list's readings as three chunked series plus a scatter of the readings that
 * "Filter" removed. Every value is read from a TReadingsPlot held by reference, so the plot must
 * outlive the chart. Appended adds only the newest value of each series, while Rebuild replaces
 * all of them; both then reset the axis ranges and the note.
 */
#include "window/ReadingsChart.h"

#include <QAreaSeries>
#include <QChart>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

namespace {

const QColor ReadingColour(0x1f, 0x5f, 0xbf);
const QColor MeanColour(0xd0, 0x70, 0x10);
const QColor RemovedColour(0xd0, 0x20, 0x20);

}  // namespace

TReadingsChart::TReadingsChart(const TReadingsPlot& plot, QWidget* parent)
    : TChartWindow(QStringLiteral("Readings of the point"), parent),
      Band(this, QStringLiteral("Mean \u00b1 1 sigma"),
           [](QAreaSeries* area) {
               QColor fill = MeanColour;
               // The band uses the mean's colour at alpha 50 of 255, so the mean line stays
               // visible through it.
               fill.setAlpha(50);
               area->setBrush(fill);
               area->setPen(Qt::NoPen);
           }),
      Mean(this, QStringLiteral("Running mean"),
           [](QLineSeries* line) { line->setPen(QPen(MeanColour, 2)); }),
      Readings(this, QStringLiteral("Readings"),
               [](QLineSeries* line) {
                   line->setPen(QPen(ReadingColour, 1));
                   line->setPointsVisible(true);
                   line->setMarkerSize(3);
               }),
      Plot(plot)
{
    AxisX->setTitleText(QStringLiteral("Reading"));
    AxisY->setTitleText(QStringLiteral("Code"));
    Rebuild();
}

void TReadingsChart::Appended()
{
    // This is called only after the plot has taken the new reading; each of its four sequences
    // must then be non-empty for back().
    Band.Append(Plot.Upper().back(), Plot.Lower().back());
    Mean.Append(Plot.Mean().back());
    Readings.Append(Plot.Readings().back());
    ShowRanges();
    ShowNote();
}

void TReadingsChart::Rebuild()
{
    Band.Replace(Plot.Upper(), Plot.Lower());
    Mean.Replace(Plot.Mean());
    Readings.Replace(Plot.Readings());
    // Made anew over the lines, so that a removed reading is never hidden under them.
    if (Removed)
        RemoveSeries(Removed);
    Removed = new QScatterSeries;
    Removed->setName(QStringLiteral("Removed by Filter"));
    Removed->setMarkerShape(QScatterSeries::MarkerShapeRotatedRectangle);
    Removed->setMarkerSize(7);
    Removed->setColor(RemovedColour);
    Removed->setBorderColor(RemovedColour);
    for (const QPointF& point : Plot.Removed())
        Removed->append(point);
    AddSeries(Removed, true);
    ShowRanges();
    ShowNote();
}

void TReadingsChart::ShowRanges()
{
    SetRange(AxisX, Plot.NumberRange());
    SetRange(AxisY, Plot.ValueRange());
}

void TReadingsChart::ShowNote()
{
    // The kept count comes from the plot and the removed count from the scatter series, so the
    // note relies on Rebuild having made Removed. For example, 20 kept and 4 removed reads "20
    // readings in the list, 4 removed by Filter".
    const int kept = static_cast<int>(Plot.Readings().size());
    const int removed = Removed->count();
    // The hint appears only when both counts are zero; a list that was emptied by filtering shows
    // "0 readings in the list" with its removed count instead.
    QString text = kept == 0 && removed == 0 ? QStringLiteral("No readings yet: check \"Enable Input\" on the Point page")
                                             : QStringLiteral("%1 readings in the list").arg(kept);
    if (removed > 0)
        text += QStringLiteral(", %1 removed by Filter").arg(removed);
    Note->setText(text);
}
