// What the three charts beside the window have in common: a window of its own that stays open beside the main
// window, can be resized, and saves its picture as PNG or SVG; and long lines drawn in pieces, so that a
// reading appended live redraws one short piece and not everything shown.
#pragma once

#include "service/ChartData.h"

#include <QList>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAbstractSeries;
class QAreaSeries;
class QChart;
class QChartView;
class QFileDialog;
class QHBoxLayout;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

class TChartWindow : public QWidget {
    Q_OBJECT

public:
    TChartWindow(const QString& title, QWidget* parent);

    // Writes the chart as it is shown: a PNG picture, or an SVG one when `path` ends in ".svg".
    // Returns why it could not, and leaves a file that was there as it was.
    std::optional<QString> SaveAs(const QString& path);

    // Shows the window, beside the main window the first time.
    void Open();

    // Adds a series on the chart's two axes; an unlisted one has no entry in the legend.
    void AddSeries(QAbstractSeries* series, bool listed);
    // Takes a series off the chart and deletes it.
    void RemoveSeries(QAbstractSeries* series);

    QChart* Chart = nullptr;
    QChartView* View = nullptr;
    QValueAxis* AxisX = nullptr;
    QValueAxis* AxisY = nullptr;
    QLabel* Note = nullptr;  // a line under the chart for what the picture alone does not say
    QPushButton* BSave = nullptr;
    QPushButton* BClose = nullptr;
    QFileDialog* SaveDialog = nullptr;

protected:
    // The row above the chart where a window puts its own controls.
    QHBoxLayout* Controls = nullptr;

    // Sets an axis's range with ticks at round values, unless it has that range already.
    static void SetRange(QValueAxis* axis, const TAxisRange& range);

private:
    void Save();
    bool Placed = false;
};

// A line with its points drawn as consecutive series of at most ChunkPoints points, each beginning at the
// last point of the one before: appending a point redraws one series of bounded length.
class TChunkedLine {
public:
    static constexpr int ChunkPoints = 256;

    TChunkedLine(TChartWindow* window, const QString& name, std::function<void(QLineSeries*)> style);
    void Append(QPointF point);
    void Replace(const std::vector<QPointF>& points);
    // Every point once, in order.
    QList<QPointF> Points() const;
    const std::vector<QLineSeries*>& Chunks() const { return Series; }

private:
    QLineSeries* NewChunk();

    TChartWindow* Window;
    QString Name;
    std::function<void(QLineSeries*)> Style;
    std::vector<QLineSeries*> Series;
};

// A band between two lines, drawn in pieces as TChunkedLine is.
class TChunkedBand {
public:
    TChunkedBand(TChartWindow* window, const QString& name, std::function<void(QAreaSeries*)> style);
    void Append(QPointF upper, QPointF lower);
    void Replace(const std::vector<QPointF>& upper, const std::vector<QPointF>& lower);
    QList<QPointF> UpperPoints() const;
    QList<QPointF> LowerPoints() const;

private:
    QAreaSeries* NewChunk();

    TChartWindow* Window;
    QString Name;
    std::function<void(QAreaSeries*)> Style;
    std::vector<QAreaSeries*> Areas;
};
