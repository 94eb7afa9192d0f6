// The readings of the point list against their number, live while "Enable Input" collects, with the running
// mean, its ±1 sigma band and the readings that "Filter" removed.
#pragma once

#include "window/ChartWindow.h"

class QScatterSeries;

class TReadingsChart : public TChartWindow {
    Q_OBJECT

public:
    TReadingsChart(const TReadingsPlot& plot, QWidget* parent);

    // The plot's last reading has just arrived: it is appended, nothing else is redrawn.
    void Appended();
    // The plot changed as a whole (a new point, "Filter").
    void Rebuild();

    TChunkedBand Band;
    TChunkedLine Mean;
    TChunkedLine Readings;
    QScatterSeries* Removed = nullptr;

private:
    void ShowRanges();
    void ShowNote();

    const TReadingsPlot& Plot;
};
