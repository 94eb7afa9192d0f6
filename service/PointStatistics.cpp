/*
 * Derives the reference point's figures and trimming steps from the list's cell texts: the mean
 * and relative spread, the number of trim rounds, the rows one round empties, and the whole-number
 * code from a shown mean. Cells are parsed with the shared converters, so a cell that does not
 * parse throws TConversionError.
 */
#include "service/PointStatistics.h"

#include "service/Formats.h"

#include <cmath>

TPointFigures PointFigures(const QStringList& readings)
{
    if (readings.isEmpty())
        return {};
    const long double count = readings.size();

    // Each addition is done in long double and then rounded back to float.
    float sum = 0;
    for (const QString& reading : readings)
        sum = static_cast<float>(static_cast<long double>(sum) + StrToFloat(reading));
    const float mean = static_cast<float>(sum / count);

    float squares = 0;
    for (const QString& reading : readings) {
        const double deviation = static_cast<double>(StrToFloat(reading) - static_cast<long double>(mean));
        squares = static_cast<float>(static_cast<long double>(squares) + deviation * deviation);
    }
    // This is the population sigma: the squares are divided by the count, not by count - 1.
    const float sigma = static_cast<float>(std::sqrt(static_cast<double>(squares / count)));

    const long double relative = mean == 0 ? 0.0L : static_cast<long double>(sigma) * 100 / mean;
    return {FloatToStr(mean), FloatToStrF(static_cast<double>(relative), 4) + QStringLiteral(" %"),
            static_cast<double>(relative)};
}

int FilterRounds(int count)
{
    // For example, 12 readings give 2 rounds, 6 give 1 and 5 give none.
    return count < 6 ? 0 : count / 5;
}

TExtremeRows FindExtremes(const QStringList& cells)
{
    // Readings lie within 0 to 65535, so these bounds let the first reading set both extremes.
    int largest = -1;
    int smallest = 65536;
    TExtremeRows rows;
    for (int row = 0; row < cells.size(); ++row) {
        if (cells[row].isEmpty())
            continue;
        const int value = StrToInt(cells[row]);
        // The comparisons are strict, so when values tie the earliest row keeps its place.
        if (value > largest) {
            largest = value;
            rows.Largest = row;
        }
        if (value < smallest) {
            smallest = value;
            rows.Smallest = row;
        }
    }
    return rows;
}

QString RoundedCode(const QString& averageText)
{
    // For example, "100.5" gives 101 and "100.49" gives 100. FloatToStr shows a whole number
    // without a separator.
    return FloatToStr(std::floor(StrToFloat(averageText) + 0.5));
}
