// The frosted background's source: snapshots of whole screens taken while the toolbar is hidden,
// within a byte budget, and composed for the panel's place from every screen it touches.

#include "testkit/offscreen_screens.h"
#include "toolbar_probe.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>

using namespace sorvani;
using sorvani::ui::Toolbar;
using Probe = sorvani::ui::ToolbarProbe;

namespace {

// Checks which screen snapshots a hidden toolbar takes, and how it joins them into one image
// behind its panel. The tests run on two simulated screens side by side, and a fake provider
// paints each in its own colour, so a pixel's colour tells which screen it came from. Tests build
// a hidden toolbar, usually place it across the shared edge, call prepareBackdrop, and then read
// the result through the probe. The provider's request list shows whether an image was captured
// anew or composed from snapshots already held.
const QRect leftScreen(0, 0, 1920, 1080);
const QRect rightScreen(1920, 0, 1920, 1080);
const QColor leftColour(200, 30, 30);
const QColor rightColour(30, 30, 200);
constexpr long long snapshotBytes = 1920LL * 1080 * 4; // 8,294,400

// Stands in for the screen reader: each screen in its own colour; counts the calls.
struct FakeProvider {
    // Shared, because the function handed to the toolbar keeps its own copy of the pointer while
    // the test still reads the same list.
    std::shared_ptr<std::vector<QRect>> requests = std::make_shared<std::vector<QRect>>();

    std::function<QImage(const QRect&)> function() const {
        return [requests = requests](const QRect& area) {
            requests->push_back(area);
            QImage image(area.size(), QImage::Format_RGB32);
            // The left edge alone decides: a request starting at 0 is painted red, one starting at
            // 1920 blue. RGB32 takes four bytes a pixel, which is what snapshotBytes counts on.
            image.fill(area.left() < 1920 ? leftColour : rightColour);
            return image;
        };
    }
};

// The toolbar is returned hidden, which prepareBackdrop needs in order to capture. It has no
// position yet; tests that look at the composed image must place it first.
std::unique_ptr<Toolbar> makeToolbar(const QString& appearance, const FakeProvider& provider) {
    auto toolbar = std::make_unique<Toolbar>();
    toolbar->setAppearance(appearance);
    toolbar->setContext(1);
    toolbar->setState(Tool::Pen, defaultStyle(Tool::Pen), false, false, false, 1, false, false);
    toolbar->setBackdropProvider(provider.function());
    return toolbar;
}

// A selection whose toolbar (right-aligned below it) straddles the two screens.
void placeAcrossTheEdge(Toolbar& toolbar) {
    // The selection covers x 1500 to 2299, so its right end lies on the second screen. The bounds
    // span both screens, 0 to 3839.
    toolbar.positionNear(QRect(1500, 200, 800, 400), leftScreen.united(rightScreen));
}

} // namespace

class ToolbarBackdropTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before the other tests, and a failure here stops them: their counts of two snapshots
    // rest on there being two screens.
    void initTestCase() { QCOMPARE(QGuiApplication::screens().size(), 2); }

    void snapshotsStayWithinTheBudget_data() {
        // The first row is one byte short: a third of 24,883,199 is just under 8,294,400.
        QTest::addColumn<long long>("budget");
        QTest::addColumn<int>("taken");
        // A snapshot may take a third of what is left: 3 × 8,294,400 = 24,883,200.
        QTest::newRow("too little for one") << 24'883'199LL << 0;
        // A third of 30,000,000 is 10,000,000, enough for the first. That leaves 21,705,600, whose
        // third, 7,235,200, is too small for the second.
        QTest::newRow("one, the second refused") << 30'000'000LL << 1;
        // After the first snapshot exactly 24,883,200 is left. Its third equals one snapshot, so
        // this row also shows that an exact fit is accepted.
        QTest::newRow("both") << 24'883'200LL + snapshotBytes << 2;
    }
    void snapshotsStayWithinTheBudget() {
        QFETCH(long long, budget);
        QFETCH(int, taken);
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("dark"), provider);
        toolbar->prepareBackdrop(budget);
        // A refused snapshot is never requested from the provider, so the budget is applied before
        // the capture, not after it.
        QCOMPARE(int(provider.requests->size()), taken);
        if (taken > 0)
            QCOMPARE(provider.requests->front(), leftScreen);
        QCOMPARE(int(Probe::snapshots(*toolbar)), taken);
        // The dark theme composes nothing: the snapshots are all the backdrop holds.
        QVERIFY(!toolbar->hasBackdrop());
        QCOMPARE(toolbar->backdropBytes(), taken * snapshotBytes);
    }

    void sourceJoinsBothScreens() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        // A third of this budget is over 333 million bytes, so it never limits the two snapshots.
        toolbar->prepareBackdrop(1'000'000'000LL);
        QVERIFY(toolbar->hasBackdrop());
        // The source reaches 50 pixels beyond the panel on each side.
        const QRect area = Probe::panel(*toolbar).adjusted(-50, -50, 50, 50);
        QVERIFY(area.left() < 1920 && area.right() >= 1920);
        // Clips the area to the screens. Uniting the two parts gives an exact result only because
        // the screens share an edge and have the same height.
        const QRect expected = (area & leftScreen) | (area & rightScreen);
        QCOMPARE(Probe::sourceRect(*toolbar), expected);
        const QImage& source = Probe::source(*toolbar);
        QCOMPARE(source.size(), expected.size());
        QCOMPARE(source.pixelColor(0, source.height() / 2), leftColour);
        // Source x is screen x minus the source's left edge. Columns 1919 and 1920 are neighbours
        // across the seam, so a gap or overlap of one pixel would show here.
        QCOMPARE(source.pixelColor(1919 - expected.left(), 5), leftColour);
        QCOMPARE(source.pixelColor(1920 - expected.left(), 5), rightColour);
        QCOMPARE(source.pixelColor(source.width() - 1, source.height() - 1), rightColour);
        QCOMPARE(toolbar->backdropBytes(), 2 * snapshotBytes + qint64(source.sizeInBytes()));
    }

    void panelAwayFromEveryScreenHasNoSource() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->prepareBackdrop(1'000'000'000LL);
        QVERIFY(toolbar->hasBackdrop());
        toolbar->move(600, 3000);
        // Forced, since an unforced refresh does nothing on a hidden toolbar. The old image must
        // go rather than stay behind for a place it no longer matches.
        toolbar->refreshBackdrop(true);
        QVERIFY(!toolbar->hasBackdrop());
        QVERIFY(Probe::source(*toolbar).isNull());
    }

    void refreshComposesOnlyWhenSomethingChanged() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->prepareBackdrop(1'000'000'000LL);
        // A newly composed image gets a new cache key even if its pixels are equal, so the key
        // reveals a needless recomposition that comparing pixels would miss.
        const qint64 first = Probe::source(*toolbar).cacheKey();

        // Same place, same ratio: kept.
        toolbar->refreshBackdrop(true);
        QCOMPARE(Probe::source(*toolbar).cacheKey(), first);
        // Hidden, without force: nothing, even after a move.
        toolbar->move(toolbar->pos() + QPoint(30, 0));
        toolbar->refreshBackdrop(false);
        QCOMPARE(Probe::source(*toolbar).cacheKey(), first);
        // Forced: composed for the new place from the snapshots, without capturing again.
        toolbar->refreshBackdrop(true);
        QVERIFY(Probe::source(*toolbar).cacheKey() != first);
        QCOMPARE(Probe::sourceRect(*toolbar).left(), Probe::panel(*toolbar).left() - 50);
        QCOMPARE(int(provider.requests->size()), 2);
    }

    void scaleChangeDropsTheSnapshotAtTheNextRefresh_data() {
        QTest::addColumn<double>("shift");
        QTest::addColumn<bool>("dropped");
        // The two rows bracket the tolerance for a changed ratio: it lies somewhere between 0.0005
        // and 0.0011.
        QTest::newRow("0.0005 keeps it") << 0.0005 << false;
        QTest::newRow("0.0011 drops it") << 0.0011 << true;
    }
    void scaleChangeDropsTheSnapshotAtTheNextRefresh() {
        QFETCH(double, shift);
        QFETCH(bool, dropped);
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->prepareBackdrop(1'000'000'000LL);
        QCOMPARE(int(Probe::snapshots(*toolbar)), 2);
        const qint64 first = Probe::source(*toolbar).cacheKey();

        // Same place and ratio: only the stale snapshot can make the refresh compose again.
        Probe::shiftSnapshotRatio(*toolbar, 0, shift);
        toolbar->refreshBackdrop(true);
        const QRect area = Probe::panel(*toolbar).adjusted(-50, -50, 50, 50);
        if (dropped) {
            QCOMPARE(int(Probe::snapshots(*toolbar)), 1);
            QVERIFY(Probe::source(*toolbar).cacheKey() != first);
            // With the left snapshot gone, only the right screen's part remains. The source now
            // starts at x 1920, so its first pixel is blue.
            QCOMPARE(Probe::sourceRect(*toolbar), area & rightScreen);
            QCOMPARE(Probe::source(*toolbar).pixelColor(0, 0), rightColour);
        } else {
            QCOMPARE(int(Probe::snapshots(*toolbar)), 2);
            QCOMPARE(Probe::source(*toolbar).cacheKey(), first);
        }
        // Nothing is captured again while the toolbar stays prepared.
        QCOMPARE(int(provider.requests->size()), 2);
    }

    void darkThemeSnapshotsServeALaterLightTheme() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("dark"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->prepareBackdrop(1'000'000'000LL);
        QCOMPARE(int(Probe::snapshots(*toolbar)), 2);
        QVERIFY(!toolbar->hasBackdrop());
        toolbar->show();
        // The toolbar is already visible, so the change of theme itself has to compose the image,
        // using the two snapshots kept from the dark theme.
        toolbar->setAppearance(QStringLiteral("light"));
        QVERIFY(toolbar->hasBackdrop());
        QCOMPARE(int(provider.requests->size()), 2);
    }

    void visibleToolbarTakesNoSnapshots() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->show();
        // The budget and provider would allow both snapshots; being visible is what prevents them.
        toolbar->prepareBackdrop(1'000'000'000LL);
        QVERIFY(provider.requests->empty());
    }

    void replacingTheSourceDropsEverything() {
        FakeProvider provider;
        auto toolbar = makeToolbar(QStringLiteral("light"), provider);
        placeAcrossTheEdge(*toolbar);
        toolbar->prepareBackdrop(1'000'000'000LL);
        QVERIFY(toolbar->backdropBytes() > 0);

        QImage given(100, 50, QImage::Format_RGB32);
        given.fill(Qt::green);
        toolbar->setBackdropImage(given, QRect(10, 10, 100, 50));
        QCOMPARE(Probe::snapshots(*toolbar), std::size_t(0));
        // The same key means the given image is held as it is, neither converted nor repainted.
        QCOMPARE(Probe::source(*toolbar).cacheKey(), given.cacheKey());
        // Only the given image counts now: 100 × 50 × 4 = 20,000 bytes.
        QCOMPARE(toolbar->backdropBytes(), qint64(given.sizeInBytes()));
        // Without a provider a hidden toolbar has nothing to prepare.
        toolbar->prepareBackdrop(1'000'000'000LL);
        QCOMPARE(Probe::source(*toolbar).cacheKey(), given.cacheKey());

        toolbar->clearBackdrop();
        QVERIFY(!toolbar->hasBackdrop());
        QCOMPARE(toolbar->backdropBytes(), 0);

        // Setting an image took the provider away, so it has to be installed again before anything
        // can be captured.
        toolbar->setBackdropProvider(provider.function());
        toolbar->prepareBackdrop(1'000'000'000LL);
        QVERIFY(toolbar->hasBackdrop());
        // A new context drops the snapshots as well as the composed image, hence zero bytes below.
        toolbar->setContext(2);
        QVERIFY(!toolbar->hasBackdrop());
        QCOMPARE(toolbar->backdropBytes(), 0);
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    // Must come before QApplication, whose constructor loads the platform and its screens. The
    // directory is declared first so that it outlives the application.
    if (!testing::useOffscreenScreens(directory, {{leftScreen, 1.0}, {rightScreen, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    ToolbarBackdropTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_toolbar_backdrop.moc"
