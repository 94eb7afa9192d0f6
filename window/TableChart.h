// The calibration curve: gap against code for the entries of the table, joined in order of code, with the
// entries that break the table's order of code marked.
#pragma once

#include "window/ChartWindow.h"

class QScatterSeries;

class TTableChart : public TChartWindow {
    Q_OBJECT

public:
    explicit TTableChart(QWidget* parent);

    void ShowCurve(const TTableCurve& curve);

    QLineSeries* Curve = nullptr;
    QScatterSeries* OutOfOrder = nullptr;
};
