// The pinned image's side of its native display, against the in-memory device layer: the one
// attach, Qt painting when the display declines or fails, and the images of a cached frame.

#include "editor_fixture.h"
#include "fakes/fake_pin_native.h"
#include "testkit/offscreen_screens.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace sorvani;
using namespace sorvani::testing;
using Probe = sorvani::ui::EditorProbe;
using Frame = sorvani::platform::WindowsPinDisplay::CachedFrame;

namespace {

// Opens a pin at scale 1.0 whose document and window share one size. The result is null when
// show() reports failure, so callers check it before use. A test that wants a native display
// creates its FakePinNative first, because the display is attached while the pin is being shown.
std::unique_ptr<EditorHandle> shownPin(QSize size = QSize(400, 300)) {
    auto session = makeSession(size, 1.0, Rect{0, 0, double(size.width()), double(size.height())});
    auto pin = std::make_unique<EditorHandle>(session, false, size);
    pin->editor->move(300, 200);
    if (!pin->show())
        return nullptr;
    return pin;
}

// A property that was never set reads as an empty string here; noDeviceLayerMeansNoDisplay
// therefore asks isValid() instead.
QString backend(const QWidget* widget) {
    return widget->property("sorvaniPinDisplayBackend").toString();
}

} // namespace

class PinDisplayTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test, including one that a failed check left early, so a forced "qt" cannot
    // leak into the next pin.
    void cleanup() { qunsetenv("SORVANI_PIN_DISPLAY"); }

    void shownPinAttachesItsDisplay() {
        // Declared before the pin and so destroyed after it: the fake device layer outlives the
        // display that uses it.
        FakePinNative native;
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        platform::WindowsPinDisplay* display = Probe::pinDisplay(editor);
        QVERIFY(display);
        QVERIFY(display->active());
        QVERIFY(display->cached());
        QVERIFY(Probe::nativePainting(editor));
        QVERIFY(Probe::decoration(editor)->nativePainting);
        QVERIFY(editor.testAttribute(Qt::WA_PaintOnScreen));
        QVERIFY(Probe::decoration(editor)->testAttribute(Qt::WA_PaintOnScreen));
        QVERIFY(backend(&editor).startsWith(QLatin1String("cached")));
        // Later chrome updates make no second attempt.
        Probe::updateChrome(editor, false);
        QCOMPARE(Probe::pinDisplay(editor), display);
    }

    void declinedDisplayLeavesQtPainting() {
        FakePinNative native;
        // Has to be set before the pin is shown, since the choice is made at the attach.
        qputenv("SORVANI_PIN_DISPLAY", "qt");
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Declining still leaves a display object, only an inactive one; without a device layer
        // there is no object at all.
        QVERIFY(Probe::pinDisplay(editor));
        QVERIFY(!Probe::pinDisplay(editor)->active());
        QVERIFY(!Probe::nativePainting(editor));
        QVERIFY(!editor.testAttribute(Qt::WA_PaintOnScreen));
        QCOMPARE(backend(&editor), QStringLiteral("qt"));
        QCOMPARE(editor.property("sorvaniPinDisplayStatus").toString(),
                 QStringLiteral("explicit-qt-fallback"));
        // With the variable gone a fresh attempt could succeed, so staying inactive shows that the
        // refusal is kept.
        qunsetenv("SORVANI_PIN_DISPLAY");
        Probe::updateChrome(editor, false);
        QVERIFY(!Probe::pinDisplay(editor)->active());
        // Qt paints the pin itself.
        QVERIFY(!editor.grab().toImage().isNull());
    }

    void noDeviceLayerMeansNoDisplay() {
        auto pin = shownPin();
        QVERIFY(pin);
        QVERIFY(!Probe::pinDisplay(*pin->get()));
        QVERIFY(!Probe::nativePainting(*pin->get()));
        QVERIFY(!pin->editor->property("sorvaniPinDisplayBackend").isValid());
    }

    void failedDisplayFallsBackForGood() {
        FakePinNative native;
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Native painting must be on at first, or the wait below would pass without any fallback.
        QVERIFY(Probe::nativePainting(editor));
        editor.setProperty("sorvaniPinDisplayFailNextFrame", true);
        Probe::updateChrome(editor, false);
        // Polls while events run, as the failing frame may come only after updateChrome returns.
        // The checks below rely on the fallback being complete.
        QTRY_VERIFY(!Probe::nativePainting(editor));
        QCOMPARE(backend(&editor), QStringLiteral("qt"));
        QCOMPARE(backend(Probe::decoration(editor)), QStringLiteral("qt"));
        QVERIFY(!Probe::decoration(editor)->nativePainting);
        QVERIFY(!editor.testAttribute(Qt::WA_PaintOnScreen));
        QVERIFY(!Probe::decoration(editor)->testAttribute(Qt::WA_PaintOnScreen));
        // The native hosts are gone while the pin itself is still open.
        QCOMPARE(native.liveHosts(), 0);
    }

    // Only what changed is painted again: a zoom of a large pin keeps its capped frame image.
    void cachedFrameRepaintsOnlyWhatChanged() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Both objects pass through every call: a later call decides what to keep by what the
        // earlier one left in them.
        Probe::PinCacheKeys keys;
        Frame frame;
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), true, frame));
        // A 400x300 pin exceeds the 117 cap both ways, so the frame is 117x117; with 64 px of
        // shadow margin on each side its image is 117 + 128 = 245 square.
        QCOMPARE(frame.frameSize, QSize(117, 117));
        QCOMPARE(frame.frame.size(), QSize(245, 245));
        QCOMPARE(frame.content.size(), QSize(400, 300));
        QVERIFY(!frame.actions.isNull()); // the shown pin is active: its bar is up
        QCOMPARE(frame.actions.size(), Probe::actions(editor)->size() + QSize(128, 128));
        QCOMPARE(frame.actionsOffset,
                 Probe::actions(editor)->pos() - editor.pos() - QPoint(64, 64));
        QVERIFY(frame.selection.isNull());
        // A QImage's cacheKey changes when its pixels are altered, so an equal key later means the
        // image was reused.
        const qint64 frameImage = frame.frame.cacheKey();
        const qint64 content = frame.content.cacheKey();

        Probe::scaleViewport(editor, 1.5, QPointF(0, 0), QPointF(300, 200));
        // With false the content image is kept although the pin was zoomed; the call with true
        // then paints it at 1.5 times 400x300, which is 600x450. The frame stays at its cap in
        // both.
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), false, frame));
        QCOMPARE(frame.frame.cacheKey(), frameImage);
        QCOMPARE(frame.content.cacheKey(), content);
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), true, frame));
        QCOMPARE(frame.content.size(), QSize(600, 450));
        QCOMPARE(frame.frame.cacheKey(), frameImage);

        // A frame filled at another pixel ratio gets every image anew.
        frame.devicePixelRatio = 2.0;
        // The differing ratio outweighs the false, which alone would have kept the content; the
        // frame ends up with the editor's own ratio of 1.0.
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), false, frame));
        QVERIFY(frame.content.cacheKey() != content);
        QCOMPARE(frame.devicePixelRatio, 1.0);
    }

    void hoveredMarkWhileEditingGetsASelectionImage() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Annotation mark = markOf(7, Tool::Rectangle, Point{20, 20}, Point{120, 90});
        Content content = editor.session->document->current;
        content.annotations.push_back(mark);
        editor.session->document->current = content;
        editor.setEditing(true);
        // The id must be that of the mark added above, otherwise there is nothing to outline.
        Probe::setHoverId(editor, 7);
        Probe::PinCacheKeys keys;
        Frame frame;
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), true, frame));
        // Unlike the frame and bar images, this one has no margin: it covers exactly the editor.
        QCOMPARE(frame.selection.size(), editor.size());
        // The test leaves the hover id alone, so leaving edit mode is enough to drop the selection
        // image, even with the content flag false.
        editor.setEditing(false);
        QVERIFY(Probe::cachedPaint(editor, keys, editor.size(), false, frame));
        QVERIFY(frame.selection.isNull());
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    // Comes before QApplication, which loads the platform plugin and its screens when constructed.
    // The directory is declared first so that it is removed only after the application is gone.
    if (!useOffscreenScreens(directory, {{QRect(0, 0, 1920, 1080), 1.0}}))
        return 1;
    QApplication application(argc, argv);
    // Sends QStandardPaths to test locations, away from the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    PinDisplayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pin_display.moc"
