/*
 * Lays out one archive page for the grid: PageRows places the values five to a row and closes with
 * either a Failed row or the Avg and Sigma rows from PageFigures, which formats PageStatistics
 * with FloatToStrF at five significant digits.
 */
#include "service/ArchivePage.h"

#include "service/Formats.h"

#include <cmath>

namespace {

constexpr int StatisticsPrecision = 5;

QString StatisticText(float value)
{
    return FloatToStrF(static_cast<double>(value), StatisticsPrecision);
}

}  // namespace

TPageStatistics PageStatistics(const std::vector<std::uint16_t>& values)
{
    TPageStatistics statistics;
    const float count = static_cast<float>(values.size());
    for (const std::uint16_t word : values) {
        const float value = word;
        // Minimum starts at 65535 and Maximum at 0, the ends of the uint16 range, so the first
        // value sets both.
        if (value < statistics.Minimum)
            statistics.Minimum = value;
        if (value > statistics.Maximum)
            statistics.Maximum = value;
        // Each value is divided by the count before it is added, and the sum is rounded to float
        // at every step, so the mean can differ in its last digits from one sum divided once.
        statistics.Mean = static_cast<float>(static_cast<double>(statistics.Mean) +
                                             static_cast<double>(value) / static_cast<double>(count));
    }
    float sumOfSquares = 0;
    for (const std::uint16_t word : values) {
        // Deviations are taken from that rounded float mean, and the sum of squares is rounded to
        // float after each term too.
        const double deviation = static_cast<double>(word) - static_cast<double>(statistics.Mean);
        sumOfSquares = static_cast<float>(static_cast<double>(sumOfSquares) + deviation * deviation);
    }
    statistics.Sigma = static_cast<float>(std::sqrt(static_cast<double>(sumOfSquares) / static_cast<double>(count)));
    return statistics;
}

TPageFigures PageFigures(const std::vector<std::uint16_t>& values)
{
    const TPageStatistics statistics = PageStatistics(values);
    return {StatisticText(statistics.Mean), StatisticText(statistics.Sigma), StatisticText(statistics.Maximum),
            StatisticText(statistics.Minimum)};
}

std::vector<TPageRow> PageRows(int page, int count, const std::vector<std::uint16_t>& values)
{
    std::vector<TPageRow> rows;
    rows.push_back({QStringLiteral("Page:"), IntToStr(page), QString(), QStringLiteral("Count:"), IntToStr(count)});
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Value i goes to column i % 5 of a new row begun at every fifth value: 7 values give one
        // full row and a second row holding two cells, the other three empty.
        if (i % PageColumns == 0)
            rows.emplace_back();
        rows.back()[i % PageColumns] = IntToStr(values[i]);
    }
    if (static_cast<int>(values.size()) < count) {
        // values.size() is the zero-based index of the first value that was not read, and no
        // statistics are computed over a partial page.
        rows.push_back({QStringLiteral("Failed:"), IntToStr(static_cast<qint64>(values.size())), QString(), QString(),
                        QString()});
    } else {
        const TPageFigures figures = PageFigures(values);
        rows.push_back({QStringLiteral("Avg:"), figures.Mean, QString(), QStringLiteral("Max:"), figures.Maximum});
        rows.push_back({QStringLiteral("Sigma:"), figures.Sigma, QString(), QStringLiteral("Min:"), figures.Minimum});
    }
    rows.emplace_back();
    return rows;
}
