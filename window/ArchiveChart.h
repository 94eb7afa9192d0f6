// The values of the archive pages read, one line per page block of the archive grid (or the block chosen),
// with each page's mean, maximum and minimum marked.
#pragma once

#include "window/ChartWindow.h"

class QComboBox;

class TArchiveChart : public TChartWindow {
    Q_OBJECT

public:
    explicit TArchiveChart(QWidget* parent);

    // The page blocks the archive grid now holds.
    void ShowPages(const std::vector<TArchivePlotPage>& pages);

    QComboBox* CBShown = nullptr;  // "All pages", then one item per block
    // One of each per block, in the grid's order; a page read only in part has no statistics lines.
    std::vector<QLineSeries*> Values;
    std::vector<QLineSeries*> Means;
    std::vector<QLineSeries*> Maxima;
    std::vector<QLineSeries*> Minima;

private:
    void ShowChosen();

    std::vector<TArchivePlotPage> Pages;
};
