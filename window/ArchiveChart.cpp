/*
 * Draws each archive page block given to ShowPages as one line of values on the TChartWindow axes.
 * A block also gets dashed and dotted lines for its mean, maximum and minimum, but only when all
 * three are present. ShowPages replaces every series, refills the Show list and calls ShowChosen,
 * which the list also calls on each choice. ShowChosen only switches series on or off and refits
 * the axes, so the four series vectors must stay index-aligned with Pages, holding a null entry
 * where a block has no level lines.
 */
#include "window/ArchiveChart.h"

#include <QChart>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QValueAxis>

#include <algorithm>

namespace {

// One colour per page block, told apart also in print.
const QColor PageColours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xff, 0x7f, 0x0e), QColor(0x2c, 0xa0, 0x2c),
                              QColor(0xd6, 0x27, 0x28), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                              QColor(0xe3, 0x77, 0xc2), QColor(0x7f, 0x7f, 0x7f)};

// A level marked across a page's values, from before the first to after the last.
QLineSeries* Level(double level, std::size_t count, const QColor& colour, Qt::PenStyle style)
{
    // Values sit at x = 1 to count, so a level from 0.5 to count + 0.5 reaches half a step past
    // each end: with 4 values it runs from 0.5 to 4.5.
    auto* line = new QLineSeries;
    line->setPen(QPen(colour, 1.5, style));
    line->append(0.5, level);
    line->append(static_cast<double>(count) + 0.5, level);
    return line;
}

}  // namespace

TArchiveChart::TArchiveChart(QWidget* parent) : TChartWindow(QStringLiteral("Archive pages"), parent)
{
    AxisX->setTitleText(QStringLiteral("Value"));
    AxisY->setTitleText(QStringLiteral("Reading"));
    CBShown = new QComboBox(this);
    Controls->addWidget(new QLabel(QStringLiteral("Show:"), this));
    Controls->addWidget(CBShown);
    Controls->addStretch();
    connect(CBShown, &QComboBox::activated, this, &TArchiveChart::ShowChosen);
    // With an empty list the chart starts with no series, only "All pages" to choose, and the note
    // asking for a read.
    ShowPages({});
}

void TArchiveChart::ShowPages(const std::vector<TArchivePlotPage>& pages)
{
    // Blocks without level lines hold null entries, which are skipped; RemoveSeries also deletes
    // each series, so every vector is emptied before refilling.
    for (auto* lines : {&Values, &Means, &Maxima, &Minima}) {
        for (QLineSeries* line : *lines) {
            if (line)
                RemoveSeries(line);
        }
        lines->clear();
    }
    Pages = pages;
    const QStringList names = ArchivePageNames(Pages);
    for (std::size_t i = 0; i < Pages.size(); ++i) {
        const TArchivePlotPage& page = Pages[i];
        // Colours repeat after eight blocks: the ninth block takes the first colour again.
        const QColor colour = PageColours[i % std::size(PageColours)];
        auto* values = new QLineSeries;
        values->setName(names[static_cast<qsizetype>(i)]);
        values->setPen(QPen(colour, 1.5));
        values->setPointsVisible(true);
        values->setMarkerSize(2.5);
        for (std::size_t v = 0; v < page.Values.size(); ++v)
            values->append(static_cast<double>(v + 1), page.Values[v]);
        AddSeries(values, true);
        Values.push_back(values);
        // When any figure is missing, a null goes into each statistics vector, so index i still
        // names block i.
        const bool figures = page.Mean && page.Maximum && page.Minimum;
        for (auto [lines, level, style] : {std::tuple{&Means, page.Mean, Qt::DashLine},
                                           std::tuple{&Maxima, page.Maximum, Qt::DotLine},
                                           std::tuple{&Minima, page.Minimum, Qt::DotLine}}) {
            QLineSeries* line = figures ? Level(*level, page.Values.size(), colour, style) : nullptr;
            if (line)
                AddSeries(line, false);
            lines->push_back(line);
        }
    }

    // The choice stays on the same block while there is one.
    const QString chosen = CBShown->currentIndex() > 0 ? CBShown->currentText() : QString();
    CBShown->clear();
    CBShown->addItem(QStringLiteral("All pages"));
    CBShown->addItems(names);
    // indexOf gives -1 when the earlier block's name is no longer listed, which falls back to item
    // 0, "All pages"; a name found at index 2 is item 3.
    CBShown->setCurrentIndex(std::max(0, static_cast<int>(names.indexOf(chosen)) + 1));
    ShowChosen();
}

void TArchiveChart::ShowChosen()
{
    const int chosen = CBShown->currentIndex() - 1;  // -1: every block
    double low = 0;
    double high = 0;
    std::size_t longest = 0;
    bool any = false;
    QStringList partial;
    for (std::size_t i = 0; i < Pages.size(); ++i) {
        const bool shown = chosen < 0 || static_cast<int>(i) == chosen;
        for (auto* lines : {&Values, &Means, &Maxima, &Minima}) {
            if (QLineSeries* line = (*lines)[i])
                line->setVisible(shown);
        }
        if (!shown)
            continue;
        const std::vector<std::uint16_t>& values = Pages[i].Values;
        // A block without a mean is named in the note; an empty block is also skipped for the
        // ranges.
        if (!Pages[i].Mean)
            partial.append(Values[i]->name());
        if (values.empty())
            continue;
        const auto [minimum, maximum] = std::minmax_element(values.begin(), values.end());
        low = any ? std::min<double>(low, *minimum) : *minimum;
        high = any ? std::max<double>(high, *maximum) : *maximum;
        longest = std::max(longest, values.size());
        any = true;
    }
    // At least five value slots and one spare past the longest shown block: 3 values give 0 to 6,
    // 12 give 0 to 13.
    SetRange(AxisX, {0, static_cast<double>(std::max<std::size_t>(longest, 5)) + 1});
    // With nothing shown, or only empty blocks, the y axis falls back to 0 to 100.
    SetRange(AxisY, any ? FittedRange(low, high) : TAxisRange{0, 100});

    QString note = Pages.empty() ? QStringLiteral("No pages read: press \"Read\" on the Archive page")
                                 : QStringLiteral("Dashed: each page's mean; dotted: its maximum and minimum");
    if (!partial.isEmpty())
        note += QStringLiteral(". Read only in part, without figures: %1").arg(partial.join(QStringLiteral(", ")));
    Note->setText(note);
}
