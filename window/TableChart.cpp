/*
 * Draws a calibration table as a line of gap against code with its points marked, and lays its
 * out-of-order entries over it as large red markers, with a line of notes. ShowCurve replaces both
 * series as a whole, fits each axis to the curve's extent and rebuilds the notes. The constructor
 * calls it with an empty curve, so the chart starts with default axes and the empty-table note.
 */
#include "window/TableChart.h"

#include "service/Formats.h"

#include <QChart>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>

TTableChart::TTableChart(QWidget* parent) : TChartWindow(QStringLiteral("Calibration curve"), parent)
{
    AxisX->setTitleText(QStringLiteral("Code"));
    AxisY->setTitleText(QStringLiteral("Gap"));
    Curve = new QLineSeries;
    Curve->setName(QStringLiteral("Gap against code"));
    Curve->setPen(QPen(QColor(0x1f, 0x5f, 0xbf), 2));
    Curve->setPointsVisible(true);
    Curve->setMarkerSize(4);
    AddSeries(Curve, true);
    OutOfOrder = new QScatterSeries;
    OutOfOrder->setName(QStringLiteral("Out of order"));
    OutOfOrder->setMarkerShape(QScatterSeries::MarkerShapeRotatedRectangle);
    OutOfOrder->setMarkerSize(16);
    OutOfOrder->setColor(QColor(0xd0, 0x20, 0x20));
    OutOfOrder->setBorderColor(QColor(0xd0, 0x20, 0x20));
    AddSeries(OutOfOrder, true);
    ShowCurve({});
}

void TTableChart::ShowCurve(const TTableCurve& curve)
{
    Curve->replace(QList<QPointF>(curve.Curve.begin(), curve.Curve.end()));
    OutOfOrder->replace(QList<QPointF>(curve.OutOfOrder.begin(), curve.OutOfOrder.end()));

    if (curve.Curve.empty()) {
        // An empty curve still gets axes, 0 to 100 on both.
        SetRange(AxisX, {0, 100});
        SetRange(AxisY, {0, 100});
    } else {
        // The axes fit the Curve points only, and the code and gap extents are found separately.
        const auto [codeLow, codeHigh] = std::minmax_element(
            curve.Curve.begin(), curve.Curve.end(), [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); });
        const auto [gapLow, gapHigh] = std::minmax_element(
            curve.Curve.begin(), curve.Curve.end(), [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
        SetRange(AxisX, FittedRange(codeLow->x(), codeHigh->x()));
        SetRange(AxisY, FittedRange(gapLow->y(), gapHigh->y()));
    }

    QStringList notes;
    // The empty note is left out when some rows were unreadable, because those rows get notes of
    // their own.
    if (curve.Curve.empty() && curve.UnreadableRows.empty())
        notes.append(QStringLiteral("The table is empty"));
    for (const QPointF& entry : curve.OutOfOrder)
        notes.append(QStringLiteral("Out of order: code %1, gap %2").arg(IntToStr(qRound64(entry.x())), IntToStr(qRound64(entry.y()))));
    for (const int row : curve.UnreadableRows)
        notes.append(QStringLiteral("Not drawn: row %1 holds no code and gap of 0 to 65535").arg(row + 1));
    Note->setText(notes.join(QStringLiteral("; ")));
}
