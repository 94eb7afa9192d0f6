/*
 * Prepares data for the charts: TReadingsPlot keeps a live plot of readings with a running mean
 * and a band of one sigma either side and widens its axes to fit, ArchivePlotPages reads pages
 * back out of archive grid rows, ArchivePageNames labels them, and TableCurve turns a calibration
 * table's text into a curve, marking unreadable and out-of-order rows. In TReadingsPlot, All holds
 * every reading and KeptIndex maps each kept row to its place in All; Start and Remove rebuild the
 * kept series from All, while Append extends them in place. Between Starts the value range only
 * grows, through Cover.
 */
#include "service/ChartData.h"

#include "service/Formats.h"
#include "protocol/InstrumentLink.h"
#include "service/TableRules.h"

#include <algorithm>
#include <cmath>
#include <numeric>

double NiceStep(double value)
{
    // Zero, negative values and NaN all get a step of 1.
    if (!(value > 0))
        return 1;
    // The first of 1, 2 or 5 times the power of ten at or above the value: 37 gives power 10 and a
    // step of 50; 10 gives 10.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (factor * power >= value)
            return factor * power;
    }
    return 10 * power;
}

TAxisRange FittedRange(double low, double high)
{
    // A single value still gets a range of its own size around it.
    const double span = std::max(high - low, 1.0);
    // For 100..120: span 20, room 5, step 5, range 95..125. A single value 100 gets span 1, room
    // 0.25 and step 0.5, so 99.5..100.5.
    const double room = span / 4;
    const double step = NiceStep(room);
    return {std::floor((low - room) / step) * step, std::ceil((high + room) / step) * step};
}

void TReadingsPlot::Start(const std::vector<std::uint16_t>& readings)
{
    All.clear();
    // The reading axis goes back to 0..10 and the value range to EmptyValues, so the next Cover
    // fits the range afresh instead of widening the old one.
    Numbers = {0, 10};
    Values = EmptyValues;
    ValuesSet = false;
    for (const std::uint16_t reading : readings)
        All.push_back({static_cast<int>(All.size()) + 1, reading, false});
    RecomputeKept();
}

void TReadingsPlot::Append(std::uint16_t reading)
{
    All.push_back({static_cast<int>(All.size()) + 1, reading, false});
    // A new reading is kept and is the newest in All, so the kept series can be extended in place
    // without a rebuild.
    KeptIndex.push_back(static_cast<int>(All.size()) - 1);
    AddKept(All.back());
}

void TReadingsPlot::Remove(const std::vector<int>& rows)
{
    for (const int row : rows) {
        // rows index the kept readings; as KeptIndex is not touched until the rebuild, all rows in
        // one call refer to the same kept list. Rows out of range are ignored.
        if (row >= 0 && row < static_cast<int>(KeptIndex.size()))
            All[static_cast<std::size_t>(KeptIndex[static_cast<std::size_t>(row)])].Removed = true;
    }
    RecomputeKept();
}

std::vector<QPointF> TReadingsPlot::Removed() const
{
    std::vector<QPointF> points;
    for (const TReading& reading : All) {
        if (reading.Removed)
            points.emplace_back(reading.Number, reading.Value);
    }
    return points;
}

void TReadingsPlot::AddKept(const TReading& reading)
{
    TRunning& r = Running;
    ++r.Count;
    // The plotted mean comes from a float sum rounded at every step, while sigma uses Welford's
    // update in double: readings 10 and 20 give mean 15, Squares 50 and sigma 5, so the band spans
    // 10 to 20.
    r.Sum = static_cast<float>(static_cast<long double>(r.Sum) + reading.Value);
    const float mean = static_cast<float>(r.Sum / static_cast<long double>(r.Count));
    const double delta = reading.Value - r.Mean;
    r.Mean += delta / r.Count;
    r.Squares += delta * (reading.Value - r.Mean);
    // max with 0 keeps a tiny negative sum from rounding out of the square root.
    const double sigma = std::sqrt(std::max(r.Squares, 0.0) / r.Count);

    const double x = reading.Number;
    Kept.emplace_back(x, reading.Value);
    Means.emplace_back(x, mean);
    Uppers.emplace_back(x, mean + sigma);
    Lowers.emplace_back(x, mean - sigma);

    // The newest reading never sits on the axis's end.
    if (x >= Numbers.Max)
        Numbers.Max = NiceStep(x * 1.2);
    // The range is widened to hold both the reading and the band around it.
    Cover(std::min<double>(reading.Value, mean - sigma), std::max<double>(reading.Value, mean + sigma));
}

void TReadingsPlot::RecomputeKept()
{
    KeptIndex.clear();
    Kept.clear();
    Means.clear();
    Uppers.clear();
    Lowers.clear();
    Running = {};
    for (std::size_t i = 0; i < All.size(); ++i) {
        if (All[i].Removed) {
            // Removed readings are still drawn, through Removed, so the value range covers them
            // too.
            Cover(All[i].Value, All[i].Value);
            continue;
        }
        KeptIndex.push_back(static_cast<int>(i));
        AddKept(All[i]);
    }
}

void TReadingsPlot::Cover(double low, double high)
{
    if (ValuesSet && Values.Contains(low, high))
        return;
    if (ValuesSet) {
        // Around everything shown so far: the range follows the data, never the other way round.
        low = std::min(low, DataLow);
        high = std::max(high, DataHigh);
    }
    // DataLow and DataHigh keep the unpadded extremes, so each refit pads from the data and not
    // from the padded range.
    DataLow = low;
    DataHigh = high;
    Values = FittedRange(low, high);
    ValuesSet = true;
}

namespace {

bool EmptyRow(const TPageRow& row)
{
    return std::all_of(row.begin(), row.end(), [](const QString& cell) { return cell.isEmpty(); });
}

}  // namespace

std::vector<TArchivePlotPage> ArchivePlotPages(const std::vector<TPageRow>& rows)
{
    std::vector<TArchivePlotPage> pages;
    bool inPage = false;
    for (const TPageRow& row : rows) {
        // The page number is in cell 1 and the count in cell 4, as PageRows lays out the header;
        // rows before the first Page row are skipped.
        if (row[0] == QLatin1String("Page:")) {
            pages.push_back({StrToInt(row[1]), StrToInt(row[4]), {}, {}, {}, {}});
            inPage = true;
        } else if (!inPage) {
            continue;
        } else if (EmptyRow(row)) {
            // The empty row that closes a page ends it, so rows after it count only once another
            // Page row begins.
            inPage = false;
        } else if (row[0] == QLatin1String("Avg:")) {
            pages.back().Mean = StrToFloat(row[1]);
            pages.back().Maximum = StrToFloat(row[4]);
        } else if (row[0] == QLatin1String("Sigma:")) {
            // Only the minimum is taken from the Sigma row; the sigma itself is not read back.
            pages.back().Minimum = StrToFloat(row[4]);
        } else if (row[0] != QLatin1String("Failed:")) {
            for (const QString& cell : row) {
                if (!cell.isEmpty())
                    pages.back().Values.push_back(static_cast<std::uint16_t>(StrToInt(cell)));
            }
        }
    }
    return pages;
}

QStringList ArchivePageNames(const std::vector<TArchivePlotPage>& pages)
{
    QStringList names;
    std::vector<int> reads(MemoryMap::Pages, 0);
    for (const TArchivePlotPage& page : pages) {
        // Pages outside 0..MemoryMap::Pages-1 always count as a first read. Two reads of page 3
        // are named "Page 3" and "Page 3, read 2".
        const int read = page.Page >= 0 && page.Page < MemoryMap::Pages ? ++reads[static_cast<std::size_t>(page.Page)] : 1;
        names.append(read == 1 ? QStringLiteral("Page %1").arg(page.Page)
                               : QStringLiteral("Page %1, read %2").arg(page.Page).arg(read));
    }
    return names;
}

TTableCurve TableCurve(const QStringList& codes, const QStringList& gaps)
{
    struct TEntry {
        int Row;
        double Code;
        double Gap;
    };
    TTableCurve curve;
    std::vector<TEntry> entries;
    // Rows are paired up to the shorter list; a row whose code or gap TableValue cannot read is
    // listed as unreadable and left out of both the order check and the curve.
    for (int row = 0; row < codes.size() && row < gaps.size(); ++row) {
        try {
            entries.push_back({row, static_cast<double>(TableValue(codes[row])), static_cast<double>(TableValue(gaps[row]))});
        } catch (const TConversionError&) {
            curve.UnreadableRows.push_back(row);
        }
    }

    // The longest run of entries whose codes ascend in row order stays in order; the rest break it.
    const std::size_t n = entries.size();
    // length[i] is the longest strictly ascending run ending at entry i, so equal codes never
    // extend a run.
    std::vector<int> length(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (entries[j].Code < entries[i].Code)
                length[i] = std::max(length[i], length[j] + 1);
        }
    }
    std::vector<bool> inOrder(n, false);
    if (n > 0) {
        // From the latest entry that ends a longest run, back through the latest fitting predecessors.
        std::size_t at = n - 1;
        const int longest = *std::max_element(length.begin(), length.end());
        while (length[at] != longest)
            --at;
        inOrder[at] = true;
        for (std::size_t j = at; j-- > 0;) {
            // Only a predecessor one step shorter and with a smaller code continues the same run.
            if (length[j] == length[at] - 1 && entries[j].Code < entries[at].Code) {
                inOrder[j] = true;
                at = j;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!inOrder[i]) {
            curve.OutOfOrderRows.push_back(entries[i].Row);
            curve.OutOfOrder.emplace_back(entries[i].Code, entries[i].Gap);
        }
    }

    // Every readable entry, out of order or not, is drawn in code order; stable_sort keeps equal
    // codes in row order.
    std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) { return a.Code < b.Code; });
    for (const TEntry& entry : entries)
        curve.Curve.emplace_back(entry.Code, entry.Gap);
    return curve;
}
