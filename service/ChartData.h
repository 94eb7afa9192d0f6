// What the charts beside the window show, worked out from the window's own lists: the readings of the point
// list with their running mean and sigma, the archive pages of the archive grid, and the calibration curve of
// the table. No widgets: the window only moves these values into the chart objects.
#pragma once

#include "service/ArchivePage.h"

#include <QPointF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// One axis's shown range.
struct TAxisRange {
    double Min = 0;
    double Max = 0;
    bool Contains(double low, double high) const { return low >= Min && high <= Max; }
    bool operator==(const TAxisRange&) const = default;
};

// The smallest of 1, 2 and 5 times a power of ten that is at least `value`; 1 for a value of 0 or less.
double NiceStep(double value);

// A range around `low` to `high` with round ends and a quarter of their span as room on either side.
TAxisRange FittedRange(double low, double high);

// The readings of the point list as the readings chart draws them. Every reading keeps the number it arrived
// with (1 for the first of the point); readings that "Filter" removed stay as removed ones. The running mean
// and the ±1 sigma band are drawn at every kept reading, over the kept readings up to it: the last mean is the
// one the "Point" page shows. Appending a reading costs the same however many are shown.
class TReadingsPlot {
public:
    // A new point whose list holds `readings` (none, or those left over from the last point).
    void Start(const std::vector<std::uint16_t>& readings);
    // A reading that arrived at the end of the list.
    void Append(std::uint16_t reading);
    // The rows of the list that "Filter" emptied in one round (a row may be named twice).
    void Remove(const std::vector<int>& rows);

    // The kept readings, in list order, against their numbers.
    const std::vector<QPointF>& Readings() const { return Kept; }
    std::vector<QPointF> Removed() const;
    const std::vector<QPointF>& Mean() const { return Means; }
    const std::vector<QPointF>& Upper() const { return Uppers; }
    const std::vector<QPointF>& Lower() const { return Lowers; }

    // The axes grow in steps: the reading axis to 1, 2 or 5 times a power of ten with a fifth to spare, the
    // value axis to round ends with room; neither moves while the data stays within it, and neither shrinks
    // before the next point.
    TAxisRange NumberRange() const { return Numbers; }
    TAxisRange ValueRange() const { return Values; }

private:
    struct TReading {
        int Number;
        std::uint16_t Value;
        bool Removed;
    };
    // The running figures over the kept readings appended so far.
    struct TRunning {
        int Count = 0;
        float Sum = 0;  // summed in single precision as the "Point" page sums, so the means agree exactly
        double Mean = 0;
        double Squares = 0;  // of the deviations, updated as each reading comes (Welford)
    };

    void AddKept(const TReading& reading);
    void RecomputeKept();
    void Cover(double low, double high);

    static constexpr TAxisRange EmptyValues{0, 100};

    std::vector<TReading> All;
    std::vector<int> KeptIndex;  // list row -> index into All
    std::vector<QPointF> Kept;
    std::vector<QPointF> Means;
    std::vector<QPointF> Uppers;
    std::vector<QPointF> Lowers;
    TRunning Running;
    TAxisRange Numbers{0, 10};
    TAxisRange Values = EmptyValues;
    bool ValuesSet = false;
    double DataLow = 0;  // the lowest and highest value shown since the point started
    double DataHigh = 0;
};

// One page block of the archive grid: the values, and the statistics as the grid shows them.
struct TArchivePlotPage {
    int Page = 0;  // the page index the block's header shows
    int Count = 0;  // the values its header announced
    std::vector<std::uint16_t> Values;
    // Absent when the page's read failed part-way (the grid then shows no statistics).
    std::optional<double> Mean;
    std::optional<double> Maximum;
    std::optional<double> Minimum;
};

// The page blocks of the archive grid's rows, top to bottom, read from the texts the grid holds.
std::vector<TArchivePlotPage> ArchivePlotPages(const std::vector<TPageRow>& rows);

// A name for every block: "Page 3", and "Page 3, read 2" for the second block of the same page.
QStringList ArchivePageNames(const std::vector<TArchivePlotPage>& pages);

// The calibration curve of the table's rows: gap against code, joined in order of code.
struct TTableCurve {
    std::vector<QPointF> Curve;       // every entry, in order of code (rows with equal codes in row order)
    std::vector<int> OutOfOrderRows;  // the entries that break the table's ascending order of code
    std::vector<QPointF> OutOfOrder;  // the same entries as points
    std::vector<int> UnreadableRows;  // rows whose texts are not values of 0 to 65535
};

// The entries breaking the order are the fewest whose removal leaves the codes strictly ascending in row order;
// where that choice is open, the earlier rows are the ones marked.
TTableCurve TableCurve(const QStringList& codes, const QStringList& gaps);
