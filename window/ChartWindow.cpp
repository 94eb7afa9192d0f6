/*
 * Gives chart windows a common frame: a top-level window holding one QChart with a value axis at
 * the bottom and left, a controls row for subclasses, a note, and Save and Close buttons. Series
 * enter through AddSeries and leave through RemoveSeries, which deletes them, so callers must keep
 * pointers only to series still in the chart. Save writes the view as PNG or SVG. TChunkedLine and
 * TChunkedBand spread a long line or band over series of at most ChunkPoints points each. Each
 * later chunk repeats the last point of the one before, so the drawing has no gap.
 */
#include "window/ChartWindow.h"

#include "serial/OutputFile.h"

#include <QAreaSeries>
#include <QBuffer>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSvgGenerator>
#include <QValueAxis>
#include <QVBoxLayout>

namespace {

const QString PngFilter = QStringLiteral("PNG picture (*.png)");
const QString SvgFilter = QStringLiteral("SVG picture (*.svg)");

}  // namespace

// Qt::Window makes this a separate top-level window that still has the parent as its QObject
// owner.
TChartWindow::TChartWindow(const QString& title, QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(title);
    resize(680, 440);

    Chart = new QChart;
    Chart->setTitle(title);
    // A chart that follows live data must not replay an animation on every reading.
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->legend()->setAlignment(Qt::AlignBottom);
    AxisX = new QValueAxis;
    AxisY = new QValueAxis;
    for (QValueAxis* axis : {AxisX, AxisY}) {
        axis->setLabelFormat(QStringLiteral("%g"));
        axis->setTickType(QValueAxis::TicksDynamic);
        axis->setTickAnchor(0);
    }
    Chart->addAxis(AxisX, Qt::AlignBottom);
    Chart->addAxis(AxisY, Qt::AlignLeft);
    View = new QChartView(Chart, this);
    View->setRenderHint(QPainter::Antialiasing);

    Note = new QLabel(this);
    Note->setWordWrap(true);
    BSave = new QPushButton(QStringLiteral("Save..."), this);
    BClose = new QPushButton(QStringLiteral("Close"), this);
    Controls = new QHBoxLayout;
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Note, 1);
    buttons->addWidget(BSave);
    buttons->addWidget(BClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(Controls);
    layout->addWidget(View, 1);
    layout->addLayout(buttons);

    SaveDialog = new QFileDialog(this);
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setNameFilters({PngFilter, SvgFilter});
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);

    connect(BSave, &QPushButton::clicked, this, &TChartWindow::Save);
    // Close only hides the window, so its series stay for the next Open.
    connect(BClose, &QPushButton::clicked, this, &QWidget::hide);
}

void TChartWindow::Open()
{
    // The window is placed on the first open only, so a window moved by hand keeps its place when
    // opened again.
    if (!Placed && parentWidget()) {
        // Beside the main window, whose fixed layout stays as it is.
        const QRect main = parentWidget()->frameGeometry();
        move(main.right() + 8, main.top());
        Placed = true;
    }
    show();
    raise();
    activateWindow();
}

void TChartWindow::AddSeries(QAbstractSeries* series, bool listed)
{
    // The series goes into the chart before the shared axes are attached. An unlisted series, such
    // as a level line or a later chunk, shows no legend marker.
    Chart->addSeries(series);
    series->attachAxis(AxisX);
    series->attachAxis(AxisY);
    if (!listed) {
        for (QLegendMarker* marker : Chart->legend()->markers(series))
            marker->setVisible(false);
    }
}

void TChartWindow::RemoveSeries(QAbstractSeries* series)
{
    // removeSeries hands ownership back to the caller, so the series is deleted here and any
    // pointer to it must be dropped.
    Chart->removeSeries(series);
    delete series;
}

void TChartWindow::SetRange(QValueAxis* axis, const TAxisRange& range)
{
    // An unchanged range returns early, leaving the axis untouched when a live chart refits to the
    // same values.
    if (axis->min() == range.Min && axis->max() == range.Max)
        return;
    // About five to ten labels, at round values.
    axis->setTickInterval(NiceStep((range.Max - range.Min) / 8));
    axis->setRange(range.Min, range.Max);
}

std::optional<QString> TChartWindow::SaveAs(const QString& path)
{
    // The check ignores case, so plot.PNG passes, while plot.jpg returns the message and writes
    // nothing.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
        return QStringLiteral("the name must end in .png or .svg");

    // The whole picture is built in memory first, so failing to make it leaves any file at path as
    // it was.
    QBuffer picture;
    picture.open(QIODevice::WriteOnly);
    if (suffix == QLatin1String("svg")) {
        QSvgGenerator generator;
        generator.setOutputDevice(&picture);
        generator.setSize(View->size());
        generator.setViewBox(QRect(QPoint(0, 0), View->size()));
        generator.setTitle(windowTitle());
        // The painter ends with this block, which completes the SVG in the buffer before its bytes
        // are read below.
        QPainter painter(&generator);
        View->render(&painter);
    } else if (!View->grab().save(&picture, "PNG")) {
        return QStringLiteral("the picture could not be made");
    }
    const QByteArray& bytes = picture.data();
    if (const auto failure = ReplaceFile(QFile::encodeName(path).toStdString(),
                                         std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        return QString::fromStdString(*failure);
    return std::nullopt;
}

void TChartWindow::Save()
{
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty())
        return;
    QString path = SaveDialog->selectedFiles().first();
    // A name typed without an ending gets the one of the kind chosen.
    if (QFileInfo(path).suffix().isEmpty())
        path += SaveDialog->selectedNameFilter() == SvgFilter ? QStringLiteral(".svg") : QStringLiteral(".png");
    // Any failure, from the ending check, the picture or the write, is shown in a warning box, and
    // the chart is not changed.
    if (const auto failure = SaveAs(path)) {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QStringLiteral("The chart could not be saved: %1: %2").arg(path, *failure), QMessageBox::Ok, this);
        box.exec();
    }
}

TChunkedLine::TChunkedLine(TChartWindow* window, const QString& name, std::function<void(QLineSeries*)> style)
    : Window(window), Name(name), Style(std::move(style))
{
}

QLineSeries* TChunkedLine::NewChunk()
{
    auto* series = new QLineSeries;
    series->setName(Name);
    Style(series);
    // The legend names the line once.
    Window->AddSeries(series, Series.empty());
    Series.push_back(series);
    return series;
}

void TChunkedLine::Append(QPointF point)
{
    if (Series.empty()) {
        NewChunk()->append(point);
        return;
    }
    QLineSeries* last = Series.back();
    // When the last chunk holds ChunkPoints points, a new chunk starts with that chunk's last
    // point, so each later chunk adds ChunkPoints - 1 new points.
    if (last->count() >= ChunkPoints) {
        const QPointF joint = last->at(last->count() - 1);
        last = NewChunk();
        last->append(joint);
    }
    last->append(point);
}

void TChunkedLine::Replace(const std::vector<QPointF>& points)
{
    for (QLineSeries* series : Series)
        Window->RemoveSeries(series);
    Series.clear();
    for (std::size_t first = 0; first < points.size();) {
        QList<QPointF> chunk;
        if (first > 0)
            chunk.append(points[first - 1]);
        // A later chunk holds its joint plus ChunkPoints - 1 new points. With N as ChunkPoints,
        // points 0 to N-1 go in the first chunk and points N-1 to 2N-2 in the second. An empty
        // vector leaves no series at all.
        const std::size_t end = std::min(points.size(), first + ChunkPoints - (first > 0 ? 1 : 0));
        for (std::size_t i = first; i < end; ++i)
            chunk.append(points[i]);
        NewChunk()->replace(chunk);
        first = end;
    }
}

QList<QPointF> TChunkedLine::Points() const
{
    QList<QPointF> points;
    for (std::size_t i = 0; i < Series.size(); ++i) {
        const QList<QPointF> chunk = Series[i]->points();
        // Dropping the first point of each later chunk, its joint, gives back the points in the
        // order Append or Replace took them.
        points.append(i == 0 ? chunk : chunk.mid(1));
    }
    return points;
}

TChunkedBand::TChunkedBand(TChartWindow* window, const QString& name, std::function<void(QAreaSeries*)> style)
    : Window(window), Name(name), Style(std::move(style))
{
}

QAreaSeries* TChunkedBand::NewChunk()
{
    auto* area = new QAreaSeries;
    // The area draws its two lines and owns them.
    auto* upper = new QLineSeries(area);
    auto* lower = new QLineSeries(area);
    area->setUpperSeries(upper);
    area->setLowerSeries(lower);
    area->setName(Name);
    Style(area);
    Window->AddSeries(area, Areas.empty());
    Areas.push_back(area);
    return area;
}

void TChunkedBand::Append(QPointF upper, QPointF lower)
{
    if (Areas.empty())
        NewChunk();
    QAreaSeries* last = Areas.back();
    // Only the upper count is checked, because Append and Replace always fill both lines to the
    // same length.
    if (last->upperSeries()->count() >= TChunkedLine::ChunkPoints) {
        const QPointF upperJoint = last->upperSeries()->at(last->upperSeries()->count() - 1);
        const QPointF lowerJoint = last->lowerSeries()->at(last->lowerSeries()->count() - 1);
        last = NewChunk();
        last->lowerSeries()->append(lowerJoint);
        last->upperSeries()->append(upperJoint);
    }
    // The lower line first: the area redraws when its upper line changes, and then finds both complete.
    last->lowerSeries()->append(lower);
    last->upperSeries()->append(upper);
}

void TChunkedBand::Replace(const std::vector<QPointF>& upper, const std::vector<QPointF>& lower)
{
    for (QAreaSeries* area : Areas)
        Window->RemoveSeries(area);
    Areas.clear();
    // Points past the end of the shorter vector are dropped.
    for (std::size_t first = 0; first < upper.size() && first < lower.size();) {
        QList<QPointF> upperChunk;
        QList<QPointF> lowerChunk;
        if (first > 0) {
            upperChunk.append(upper[first - 1]);
            lowerChunk.append(lower[first - 1]);
        }
        const std::size_t end =
            std::min(std::min(upper.size(), lower.size()), first + TChunkedLine::ChunkPoints - (first > 0 ? 1 : 0));
        for (std::size_t i = first; i < end; ++i) {
            upperChunk.append(upper[i]);
            lowerChunk.append(lower[i]);
        }
        QAreaSeries* area = NewChunk();
        // The lower line is replaced first for the same reason as in Append.
        area->lowerSeries()->replace(lowerChunk);
        area->upperSeries()->replace(upperChunk);
        first = end;
    }
}

namespace {

// line picks each area's upper or lower series, and the joint at the start of each later chunk is
// skipped as in TChunkedLine::Points.
QList<QPointF> Joined(const std::vector<QAreaSeries*>& areas, QLineSeries* (QAreaSeries::*line)() const)
{
    QList<QPointF> points;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        const QList<QPointF> chunk = (areas[i]->*line)()->points();
        points.append(i == 0 ? chunk : chunk.mid(1));
    }
    return points;
}

}  // namespace

QList<QPointF> TChunkedBand::UpperPoints() const
{
    return Joined(Areas, &QAreaSeries::upperSeries);
}

QList<QPointF> TChunkedBand::LowerPoints() const
{
    return Joined(Areas, &QAreaSeries::lowerSeries);
}
