// What the toolbar paints itself: the panel of each theme, the frosted background of the light
// theme with its blurred copy, the grip, the divider, the swatches and the focus ring.

#include "testkit/offscreen_screens.h"
#include "toolbar_probe.h"
#include "ui/toolbar_buttons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QSignalBlocker>
#include <QTest>

using namespace sorvani;
using sorvani::ui::Toolbar;
using Probe = sorvani::ui::ToolbarProbe;

namespace {

// Serves both as the bounds given to positionNear and as the screen main sets up, so the placement
// arithmetic and the real screen agree.
const QRect screenArea(0, 0, 1920, 1080);

// Builds a toolbar that is placed but not yet shown; tests that need focus call show() themselves.
// The context is set before positionNear, because a toolbar with context 0 ignores placement. The
// default pen brings a properties row, which the grip and divider tests rely on.
std::unique_ptr<Toolbar> makeToolbar(const QString& appearance, Tool tool = Tool::Pen) {
    auto toolbar = std::make_unique<Toolbar>();
    toolbar->setAppearance(appearance);
    toolbar->setContext(1);
    toolbar->setState(tool, defaultStyle(tool), false, false, false, 1, false, false);
    toolbar->positionNear(QRect(500, 200, 800, 400), screenArea);
    return toolbar;
}

// Renders with DrawChildren alone, leaving out the window background, so pixels the toolbar does
// not paint keep the transparent fill and alpha checks mean something. Image coordinates equal
// toolbar coordinates, with the margin included. Each call is a snapshot: after a change of state
// the toolbar has to be painted again.
QImage paint(Toolbar& toolbar) {
    QImage image(toolbar.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    toolbar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// RGB32 has no transparency, so a backdrop made here is opaque throughout.
QImage solid(const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// A point of the panel's own fill, left of the first control.
QPoint fillPoint(const Toolbar& toolbar) {
    // The rim is the column at the margin itself, so 3 px further in is past it. With the dark
    // margin of 40 this is x = 43.
    return QPoint(Probe::margin(toolbar) + 3, toolbar.height() / 2);
}

// Compares each channel on its own, alpha included, and the tolerance is inclusive: expecting 250
// with tolerance 1 accepts 249 to 251. The default of 1 allows for rounding in premultiplied
// pixels.
bool near(const QColor& actual, const QColor& expected, int tolerance = 1) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance &&
           std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

// Writes the colour as #AARRGGBB, so a failure message shows the alpha as well.
QByteArray describe(const QColor& colour) {
    return colour.name(QColor::HexArgb).toLatin1();
}

} // namespace

class ToolbarPaintingTest : public QObject {
    Q_OBJECT

private slots:
    void darkPanel() {
        auto toolbar = makeToolbar(QStringLiteral("dark"));
        const int m = Probe::margin(*toolbar);
        QCOMPARE(m, 40);
        QImage image = paint(*toolbar);
        const int middle = toolbar->height() / 2;
        QCOMPARE(image.pixelColor(fillPoint(*toolbar)), QColor("#1E1E1E"));
        // Column m is the first one of the panel, where the rim runs.
        QCOMPARE(image.pixelColor(m, middle), QColor("#606060"));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // beyond the shadow
        // The shadow lies below the panel.
        QVERIFY(image.pixelColor(toolbar->width() / 2, toolbar->height() - m + 6).alpha() > 0);

        // High contrast is expected to brighten the rim from #606060 to #BDBDBD. The margin read
        // above is reused for the new image.
        Probe::setHighContrast(*toolbar, true);
        image = paint(*toolbar);
        QCOMPARE(image.pixelColor(m, middle), QColor("#BDBDBD"));
    }

    void lightPanelWithoutBackdrop() {
        auto toolbar = makeToolbar(QStringLiteral("light"));
        const int m = Probe::margin(*toolbar);
        QCOMPARE(m, 80);
        const QImage image = paint(*toolbar);
        const QColor fill = image.pixelColor(fillPoint(*toolbar));
        // Without a backdrop the light fill stays slightly see-through, at alpha 247. The tint
        // test expects at least 254 once there is something behind it.
        QVERIFY2(near(fill, QColor(250, 251, 248, 247)), describe(fill));
        QCOMPARE(image.pixelColor(m, toolbar->height() / 2), QColor(Qt::white));
        QVERIFY(Probe::blurred(*toolbar).isNull());
    }

    void lightPanelIsTintedByWhatLiesBehind_data() {
        QTest::addColumn<QColor>("behind");
        QTest::newRow("red") << QColor(255, 0, 0);
        QTest::newRow("blue") << QColor(0, 0, 255);
    }
    void lightPanelIsTintedByWhatLiesBehind() {
        QFETCH(QColor, behind);
        auto toolbar = makeToolbar(QStringLiteral("light"));
        // The backdrop rectangle is in the same screen coordinates as the panel. The extra 200 px
        // on each side more than cover the 50 px by which the blurred copy reaches past the panel.
        const QRect around = Probe::panel(*toolbar).adjusted(-200, -200, 200, 200);
        toolbar->setBackdropImage(solid(around.size(), behind), around);
        const QColor fill = paint(*toolbar).pixelColor(fillPoint(*toolbar));
        QVERIFY2(fill.alpha() >= 254, describe(fill));
        // Measures how far the backdrop's main channel leads the opposite one. The untinted fill
        // (250, 251, 248) would give 2 for red and -2 for blue, so a lean of 5 can't come from the
        // plain panel.
        const int lean =
            behind.red() > behind.blue() ? fill.red() - fill.blue() : fill.blue() - fill.red();
        QVERIFY2(lean >= 5, describe(fill));
    }

    void darkThemeIgnoresTheBackdrop() {
        auto toolbar = makeToolbar(QStringLiteral("dark"));
        const QRect around = Probe::panel(*toolbar).adjusted(-200, -200, 200, 200);
        toolbar->setBackdropImage(solid(around.size(), Qt::blue), around);
        // Shows that the image was accepted, so the plain fill below comes from the theme and not
        // from a missing backdrop.
        QVERIFY(toolbar->hasBackdrop());
        QCOMPARE(paint(*toolbar).pixelColor(fillPoint(*toolbar)), QColor("#1E1E1E"));
        QVERIFY(Probe::blurred(*toolbar).isNull());
    }

    void backdropAwayFromThePanelIsNotDrawn() {
        auto toolbar = makeToolbar(QStringLiteral("light"));
        // The selection ends at x = 500 + 800 - 1 = 1299 and the main panel lines up with that
        // edge, so a patch starting at x = 1800 misses even the 50 px border of the blur.
        toolbar->setBackdropImage(solid(QSize(50, 50), Qt::blue), QRect(1800, 1000, 50, 50));
        const QColor fill = paint(*toolbar).pixelColor(fillPoint(*toolbar));
        QVERIFY2(near(fill, QColor(250, 251, 248, 247)), describe(fill));
        QVERIFY(Probe::blurred(*toolbar).isNull());
    }

    void blurIsReusedInPlaceAndRebuiltAfterAMove() {
        auto toolbar = makeToolbar(QStringLiteral("light"));
        const QRect around = Probe::panel(*toolbar).adjusted(-200, -200, 200, 200);
        toolbar->setBackdropImage(solid(around.size(), Qt::darkGreen), around);
        paint(*toolbar);
        // The key tells whether the blurred copy was rebuilt. Comparing pixels would not do, since
        // a backdrop of one colour looks the same after a new blur.
        const qint64 first = Probe::blurred(*toolbar).cacheKey();
        QVERIFY(!Probe::blurred(*toolbar).isNull());
        QCOMPARE(Probe::blurredRect(*toolbar), Probe::panel(*toolbar).adjusted(-50, -50, 50, 50));
        paint(*toolbar);
        QCOMPARE(Probe::blurred(*toolbar).cacheKey(), first);

        // One pixel is enough to make the old copy stale, because it belongs to a fixed place on
        // the screen.
        toolbar->move(toolbar->pos() + QPoint(1, 0));
        paint(*toolbar);
        QVERIFY(Probe::blurred(*toolbar).cacheKey() != first);
        QCOMPARE(Probe::blurredRect(*toolbar), Probe::panel(*toolbar).adjusted(-50, -50, 50, 50));
    }

    void frostedEdgesAreOpaque() {
        // The source covers only the panel itself; the blur input is filled out to its edges.
        auto toolbar = makeToolbar(QStringLiteral("light"));
        const QRect panel = Probe::panel(*toolbar);
        toolbar->setBackdropImage(solid(panel.size(), QColor(90, 140, 60)), panel);
        const QImage image = paint(*toolbar);
        const int m = Probe::margin(*toolbar);
        const int w = toolbar->width();
        const int h = toolbar->height();
        // Four points lie two pixels in from the outermost column or row of each side, and one
        // lies diagonally inside the top left corner. The last panel column is w - m - 1, hence w
        // - m - 3 on the right. Transparency drawn in by the blur would show here first.
        const QPoint insideEdges[] = {{m + 2, h / 2},
                                      {w - m - 3, h / 2},
                                      {w / 2, m + 2},
                                      {w / 2, h - m - 3},
                                      {m + 14, m + 14}};
        for (const QPoint& point : insideEdges) {
            const QColor colour = image.pixelColor(point);
            QVERIFY2(colour.alpha() >= 254, QByteArray::number(point.x()) + "," +
                                                QByteArray::number(point.y()) + " " +
                                                describe(colour));
        }
    }

    void gripAndDividerFollowThePropertiesRow_data() {
        QTest::addColumn<bool>("above");
        QTest::newRow("row below") << false;
        QTest::newRow("row above") << true;
    }
    void gripAndDividerFollowThePropertiesRow() {
        QFETCH(bool, above);
        auto toolbar = makeToolbar(QStringLiteral("dark"));
        Probe::setPropertiesAbove(*toolbar, above);
        const QImage image = paint(*toolbar);
        const int m = Probe::margin(*toolbar);
        const int panelHeight = toolbar->height() - 2 * m;
        const int centre = m + (toolbar->width() - 2 * m) / 2;
        // The grip sits on the side away from the properties row: near the top when the row is
        // below, near the bottom when it is above. The mirrored place must stay plain.
        const int gripRow = above ? m + panelHeight - 4 : m + 4;
        const int otherRow = above ? m + 4 : m + panelHeight - 4;
        const QColor fill("#1E1E1E");
        // The fill has a red value of 30, so anything above 80 is clearly the grip.
        QVERIFY2(image.pixelColor(centre, gripRow).red() > 80,
                 describe(image.pixelColor(centre, gripRow)));
        QCOMPARE(image.pixelColor(centre, otherRow), fill);

        const QRect row = Probe::propertiesRow(*toolbar)->geometry();
        // The divider lies 6 px inside the row, measured from the edge facing the main panel.
        // QRect::bottom() is the last row inside the rectangle, so 1 is added before counting
        // back.
        const int dividerRow = above ? row.bottom() + 1 - 6 : row.top() + 6;
        const QColor divider = image.pixelColor(m + 6, dividerRow);
        QVERIFY2(divider.red() > 50 && divider.red() < 80, describe(divider));
        // Two pixels deeper into the row the fill is plain again, which keeps the divider a thin
        // line.
        QCOMPARE(image.pixelColor(m + 6, dividerRow + (above ? -2 : 2)), fill);
    }

    // With no tool there is no row geometry to derive a divider position from, so the whole column
    // is scanned, apart from 14 px at each end. It is the same m + 6 column in which the divider
    // test finds the line.
    void noDividerWithoutPropertiesRow() {
        auto toolbar = makeToolbar(QStringLiteral("dark"), Tool::None);
        const QImage image = paint(*toolbar);
        const int m = Probe::margin(*toolbar);
        // The column where a divider would start, left of the buttons, is plain fill.
        for (int y = m + 14; y < toolbar->height() - m - 14; ++y)
            QCOMPARE(image.pixelColor(m + 6, y), QColor("#1E1E1E"));
    }

    void checkedSwatchHasTheAccentRing() {
        auto toolbar = makeToolbar(QStringLiteral("dark"));
        const auto swatches = toolbar->findChildren<ui::toolbar_detail::ColorButton*>();
        QVERIFY(!swatches.isEmpty());
        ui::toolbar_detail::ColorButton* checked = nullptr;
        for (auto* swatch : swatches) {
            if (swatch->isChecked())
                checked = swatch;
        }
        QVERIFY(checked);
        const QImage image = paint(*toolbar);
        // Maps the swatch's own origin into toolbar coordinates, which are also those of the
        // image.
        const QPoint corner = checked->mapTo(toolbar.get(), QPoint(0, 0));
        QCOMPARE(image.pixelColor(corner + QPoint(10, 10)), checked->colour);
        // Two pixels left of the swatch is outside its rectangle. The tolerance of 24 leaves room
        // for blended ring pixels: red may run from 192 to 240, still far from the fill's 30.
        const QColor ring = image.pixelColor(corner + QPoint(-2, 10));
        QVERIFY2(near(ring, QColor("#D8EB55"), 24), describe(ring));
    }

    void knobShadowOfAnEmptyRangeSitsAtTheStart() {
        auto toolbar = makeToolbar(QStringLiteral("dark"), Tool::Highlighter);
        auto* slider = toolbar->findChild<ui::toolbar_detail::PropertySlider*>();
        QVERIFY(slider);
        // Keeps the range change from reaching the toolbar through the slider's signals, where a
        // reaction could alter the state under test.
        const QSignalBlocker quiet(slider);
        // Minimum and maximum are equal, so the value has no fraction of the range to stand for.
        // The knob is expected at the start.
        slider->setRange(5, 5);
        const QImage image = paint(*toolbar);
        // Just below the knob the shadow darkens the panel; where a knob at the end would be,
        // the panel is plain.
        const QPoint origin = slider->mapTo(toolbar.get(), QPoint(0, 0));
        // The plain fill has red 30, so a value below 28 means the shadow really darkened it.
        const QColor under = image.pixelColor(origin + QPoint(10, 17));
        QVERIFY2(under.red() < 28, describe(under));
        QCOMPARE(image.pixelColor(origin + QPoint(120, 17)), QColor("#1E1E1E"));
    }

    void keyboardFocusRing_data() {
        QTest::addColumn<int>("buttonIndex");
        QTest::addColumn<bool>("ring");
        QTest::newRow("tool button") << 0 << true;
        // Here -1 asks for the accent button, which shows no ring outside its edge.
        QTest::newRow("accent button") << -1 << false;
    }
    void keyboardFocusRing() {
        QFETCH(int, buttonIndex);
        QFETCH(bool, ring);
        auto toolbar = makeToolbar(QStringLiteral("dark"));
        toolbar->show();
        toolbar->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(toolbar.get()));
        QAbstractButton* button = nullptr;
        // The number is not used as a position: -1 picks the button flagged as accent, and 0 takes
        // the first main button found.
        for (auto* candidate : toolbar->findChildren<ui::toolbar_detail::ToolButton*>()) {
            if (candidate->property("sorvaniHintMain").toBool() &&
                (buttonIndex == -1 ? candidate->accent : !button))
                button = candidate;
        }
        QVERIFY(button);
        button->clearFocus(); // the window may have handed it focus on activation
        // The Tab reason is what marks the focus as coming from the keyboard. A widget that
        // already has the focus gets no new focus event, so without the clearing above the reason
        // could be lost.
        button->setFocus(Qt::TabFocusReason);
        QVERIFY(button->hasFocus());
        QVERIFY(button->property("keyboardFocus").toBool());
        const QPoint left = button->mapTo(toolbar.get(), QPoint(0, button->height() / 2));
        const QColor outside = paint(*toolbar).pixelColor(left + QPoint(-2, 0));
        if (ring)
            QVERIFY2(near(outside, QColor("#D8EB55"), 2), describe(outside));
        else
            QCOMPARE(outside, QColor("#1E1E1E"));
    }

    void swatchFocusRing_data() {
        QTest::addColumn<QString>("appearance");
        QTest::addColumn<bool>("ring");
        // The dark swatch shows focus with its own ring; the light one gets the focus ring.
        QTest::newRow("dark") << QStringLiteral("dark") << false;
        QTest::newRow("light") << QStringLiteral("light") << true;
    }
    void swatchFocusRing() {
        QFETCH(QString, appearance);
        QFETCH(bool, ring);
        auto toolbar = makeToolbar(appearance);
        toolbar->show();
        toolbar->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(toolbar.get()));
        ui::toolbar_detail::ColorButton* swatch = nullptr;
        // A checked swatch is passed over because its accent ring already occupies the pixels
        // examined here. Hidden swatches are passed over because findChildren returns them too and
        // they can't take the focus.
        for (auto* candidate : toolbar->findChildren<ui::toolbar_detail::ColorButton*>()) {
            if (!candidate->isChecked() && candidate->isVisibleTo(toolbar.get()))
                swatch = candidate;
        }
        QVERIFY(swatch);
        swatch->setFocus(Qt::TabFocusReason);
        QVERIFY(swatch->hasFocus());
        QVERIFY(swatch->property("keyboardFocus").toBool());
        const QImage image = paint(*toolbar);
        const QPoint corner = swatch->mapTo(toolbar.get(), QPoint(0, 0));
        // Just outside the swatch's own rings, where the focus ring (grown by 4) runs.
        const QColor outside = image.pixelColor(corner + QPoint(-4, 10));
        if (ring) {
            QVERIFY2(near(outside, QColor("#53651D"), 2), describe(outside));
        } else {
            // The focus ring's column stays plain, while the swatch's own ring shows two pixels
            // out. Its expected blue of 239 lies far from the accent's 85, so the tolerance of 24
            // can't confuse the two.
            QCOMPARE(outside, QColor("#1E1E1E"));
            const QColor own = image.pixelColor(corner + QPoint(-2, 10));
            QVERIFY2(near(own, QColor("#F3F5EF"), 24), describe(own));
        }
    }
};

// The screens have to be set up before QApplication is constructed, since that is when the
// platform plugin loads; QTEST_MAIN would leave no room for this step. The directory is declared
// first, so it is removed only after the application is gone.
int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!testing::useOffscreenScreens(directory, {{screenArea, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    ToolbarPaintingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolbar_painting.moc"
