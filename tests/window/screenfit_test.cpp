// The window on the screen it opens on: run on the offscreen platform's own 800 x 800 screen, on a
// 1024 x 768 one, and at 150 % scaling (533 x 533 logical pixels), as the build registers it. Frame and
// status bar lie within the screen's available area; where the window is taller than the screen its pages
// scroll, so that every control can still be reached; where it fits, it keeps its usual place and size.
#include "tests/support/WindowTest.h"

#include "window/WindowMemory.h"

#include <QGroupBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <map>
#include <string>

namespace {

// The usual place and size of the window.
const QRect UsualGeometry(466, 159, 224, 596);

class ScreenFit : public WindowTest {
protected:
    QRect Available() const { return W->screen()->availableGeometry(); }
    // The window's frame as the platform reports it, or the window itself where it draws none.
    QRect Outer() const { return W->frameGeometry(); }
    QScrollArea* Scroller() const { return W->findChild<QScrollArea*>("PageScroller"); }
};

TEST_F(ScreenFit, FrameAndStatusBarLieWithinTheAvailableArea)
{
    EXPECT_TRUE(Available().contains(Outer())) << "screen " << Available().width() << "x" << Available().height()
                                               << ", window at " << Outer().x() << "," << Outer().y() << " "
                                               << Outer().width() << "x" << Outer().height();
    const QRect statusBar(W->StatusBar->mapToGlobal(QPoint(0, 0)), W->StatusBar->size());
    EXPECT_TRUE(Available().contains(statusBar));
    EXPECT_TRUE(W->StatusBar->isVisible());
}

TEST_F(ScreenFit, EveryControlCanBeReached)
{
    // Each page in turn, each control scrolled into view where the pages scroll.
    for (int page = 0; page < W->PCCore->count(); ++page) {
        W->PCCore->setCurrentIndex(page);
        for (QWidget* control : W->PCCore->widget(page)->findChildren<QWidget*>()) {
            if (!control->isVisibleTo(W->PCCore->widget(page)) || qobject_cast<QGroupBox*>(control) ||
                control->parentWidget()->inherits("QAbstractScrollArea"))
                continue;
            // Scrolled as far as it takes to bring the control's bottom edge into view.
            if (QScrollArea* scroller = Scroller()) {
                const int bottom = control->mapTo(scroller->widget(), QPoint(0, control->height())).y();
                scroller->verticalScrollBar()->setValue(bottom - scroller->viewport()->height());
            }
            const QRect shown(control->mapTo(W, QPoint(0, 0)), control->size());
            const QRect client = W->centralWidget()->geometry();
            EXPECT_TRUE(client.contains(shown)) << control->objectName().toStdString() << " at " << shown.y() << " of "
                                                << client.height();
        }
    }
}

TEST_F(ScreenFit, KeepsItsPlaceAndSizeWhereTheyFit)
{
    const QRect available = Available();
    const int frameHeight = Outer().height() - W->height();
    if (available.height() >= UsualGeometry.bottom() + frameHeight) {
        EXPECT_EQ(W->pos(), UsualGeometry.topLeft());
        EXPECT_EQ(W->size(), UsualGeometry.size());
        EXPECT_EQ(Scroller(), nullptr);
    } else if (available.height() >= UsualGeometry.height() + frameHeight) {
        // Moved up just enough, not scrolled.
        EXPECT_EQ(W->size(), UsualGeometry.size());
        EXPECT_EQ(W->x(), UsualGeometry.x());
        EXPECT_LT(W->y(), UsualGeometry.y());
        EXPECT_EQ(Scroller(), nullptr);
    } else {
        // Too tall for the screen: as tall as it may be, the pages scrolling within it.
        ASSERT_NE(Scroller(), nullptr);
        EXPECT_GE(Outer().height(), available.height() - 40);
        EXPECT_EQ(W->centralWidget()->width(), UsualGeometry.width() + Scroller()->verticalScrollBar()->width());
    }
}

}  // namespace

namespace {

class RememberedPlace : public ScreenFit, public testing::WithParamInterface<const char*> {};

// A place remembered on another, larger screen, or partly off this one: the window moves in just enough.
TEST_P(RememberedPlace, MovesInJustEnough)
{
    const QRect available = Available();
    const QSize outer = Outer().size();
    const std::map<std::string, QPoint> places = {
        {"OffTheRight", {available.right() - 100, available.top() + 10}},
        {"FarBelow", {available.left() + 20, available.bottom() + 2000}},
        {"AboveAndLeft", {available.left() - 300, available.top() - 300}},
    };
    const QPoint remembered = places.at(GetParam());
    Window.reset();
    QSettings(WindowMemoryFile(), QSettings::IniFormat).setValue("window/position", remembered);
    Window = std::make_unique<TFCore>();
    W = Window.get();
    W->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(W));

    EXPECT_TRUE(available.contains(Outer())) << Outer().x() << "," << Outer().y();
    const QPoint expected(std::clamp(remembered.x(), available.left(), available.right() + 1 - outer.width()),
                          std::clamp(remembered.y(), available.top(), available.bottom() + 1 - outer.height()));
    EXPECT_EQ(Outer().topLeft(), expected) << Outer().x() << "," << Outer().y();
}

INSTANTIATE_TEST_SUITE_P(Places, RememberedPlace, testing::Values("OffTheRight", "FarBelow", "AboveAndLeft"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
