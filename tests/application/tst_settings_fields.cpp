// The settings window's own controls: the shortcut recorder's key table and caret, the
// drop-down's menu and painting, and the switch's colours.

#include "application/utility_windows.h"
#include "application/utility_windows_fields.h"
#include "testkit/offscreen_screens.h"
#include "support/window_waits.h"
#include "ui/options_menu.h"

#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QtTest>

using namespace sorvani;
using application::detail::BorderOnly;
using application::detail::Highlight;
using application::detail::SettingsComboBox;
using application::detail::ShortcutRecorder;
using application::detail::Toggle;

namespace {

// Drives the settings window's controls on an offscreen screen and reads back their state,
// geometry and pixels. The recorder tests open a whole window through RecorderFixture and send key
// events to it, while the drop-down and switch tests build a single control. Colours come from
// paintedOnWhite and are mostly compared with near, so the expected values assume a white
// background. Each slot ending in _data feeds rows to the slot of the same name, and its column
// names must match the QFETCH names there. The screen has to be set up in main before QApplication
// exists.
struct Press {
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    // True for the events a held key keeps sending; the rows use it to show that such events
    // record nothing.
    bool autoRepeat = false;
};

// Compares channel by channel and ignores alpha. With the default tolerance an expected red of 205
// accepts 202 to 208, which leaves room for rounding and blending but still tells the palette's
// colours apart.
bool near(const QColor& actual, const QColor& expected, int tolerance = 3) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

QString describe(const QColor& colour) {
    return colour.name(QColor::HexArgb);
}

/// The widget painted alone onto white, as it is drawn in its row.
QImage paintedOnWhite(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    // DrawChildren alone leaves out the window background, so whatever the widget does not paint
    // stays white and translucent colours blend with white. The toggle's faded colours are
    // calculated on that basis.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

/// A shown settings window whose capture recorder has the focus.
struct RecorderFixture {
    RecorderFixture() {
        window = new application::SettingsWindow(application::SettingsDraft{}, nullptr, false);
        // Closing must not destroy the window, because recorder is a plain pointer to one of its
        // children and the destructor here does the deleting.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        // Only a widget in the active window gets the application's focus, so activation comes
        // before setFocus. Without it QApplication::focusWidget() would not lead the key events to
        // the recorder.
        QApplication::setActiveWindow(window);
        recorder = window->findChild<ShortcutRecorder*>(QStringLiteral("capture-shortcut"));
        recorder->setFocus(Qt::MouseFocusReason);
    }
    ~RecorderFixture() { delete window; }

    // Becomes null if the window is destroyed early, so a test can check that it still exists, and
    // the delete in the destructor stays harmless.
    QPointer<application::SettingsWindow> window;
    // Owned by the window; not to be deleted here or used after the window is gone.
    ShortcutRecorder* recorder = nullptr;
};

} // namespace

// Lets the test table hold these types in a QVariant, which addColumn and QFETCH need. The macro
// has to stand at global scope, outside the namespace above.
Q_DECLARE_METATYPE(Press)
Q_DECLARE_METATYPE(QList<Press>)

class SettingsFieldsTest : public QObject {
    Q_OBJECT
private slots:
    // A fresh recorder holds F1, so a row that expects f1 says that its presses recorded nothing.
    // The last column tells whether the recorder is still waiting for a key afterwards.
    void recorderKeys_data() {
        QTest::addColumn<QList<Press>>("presses");
        QTest::addColumn<QKeySequence>("expected");
        QTest::addColumn<bool>("stillRecording");
        const QKeySequence f1(Qt::Key_F1);
        QTest::newRow("ctrl alone") << QList<Press>{{Qt::Key_Control, Qt::ControlModifier}} << f1 << true;
        QTest::newRow("shift alone") << QList<Press>{{Qt::Key_Shift, Qt::ShiftModifier}} << f1 << true;
        QTest::newRow("ctrl+shift+a")
            << QList<Press>{{Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier}}
            << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A) << true;
        QTest::newRow("auto-repeat") << QList<Press>{{Qt::Key_B, Qt::NoModifier, true}} << f1 << true;
        // The repeat carries another key on purpose: if it were recorded, the result would be
        // Alt+C and not Alt+B.
        QTest::newRow("held key records once")
            << QList<Press>{{Qt::Key_B, Qt::AltModifier}, {Qt::Key_C, Qt::AltModifier, true}}
            << QKeySequence(Qt::ALT | Qt::Key_B) << true;
        // Enter without a modifier is not recorded and does not end the recording; with Ctrl, two
        // rows down, it is an ordinary chord.
        QTest::newRow("enter") << QList<Press>{{Qt::Key_Return, Qt::NoModifier}} << f1 << true;
        // The keypad bit must not count as a modifier here, or this press would be recorded the
        // way Ctrl+Enter is.
        QTest::newRow("keypad enter") << QList<Press>{{Qt::Key_Enter, Qt::KeypadModifier}} << f1 << true;
        QTest::newRow("ctrl+enter") << QList<Press>{{Qt::Key_Return, Qt::ControlModifier}}
                                    << QKeySequence(Qt::CTRL | Qt::Key_Return) << true;
        // The keypad bit is dropped from the stored chord. Left in, the sequence would no longer
        // equal plain Ctrl+5 and the comparison would fail.
        QTest::newRow("keypad digit without the keypad bit")
            << QList<Press>{{Qt::Key_5, Qt::KeypadModifier | Qt::ControlModifier}}
            << QKeySequence(Qt::CTRL | Qt::Key_5) << true;
        // Escape is the one press in this table that ends the recording, and it leaves the old
        // shortcut in place.
        QTest::newRow("escape") << QList<Press>{{Qt::Key_Escape, Qt::NoModifier}} << f1 << false;
        QTest::newRow("second chord replaces the first")
            << QList<Press>{{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_B, Qt::AltModifier}}
            << QKeySequence(Qt::ALT | Qt::Key_B) << true;
    }
    void recorderKeys() {
        QFETCH(QList<Press>, presses);
        QFETCH(QKeySequence, expected);
        QFETCH(bool, stillRecording);
        RecorderFixture fixture;
        QVERIFY(fixture.recorder->isRecording());
        // While recording, the field looks empty although keySequence() still holds the old
        // shortcut; the text alone does not tell what is stored.
        QVERIFY(fixture.recorder->innerLineEdit()->text().isEmpty());
        for (const Press& press : presses) {
            QKeyEvent event(QEvent::KeyPress, press.key, press.modifiers, QString(), press.autoRepeat);
            // The target is looked up for each press, so the event goes where the keyboard's
            // would, whether that is the recorder or a widget inside it. sendEvent returns after
            // delivery, so the checks can follow directly.
            QApplication::sendEvent(QApplication::focusWidget(), &event);
        }
        QCOMPARE(fixture.recorder->keySequence(), expected);
        // A QKeySequence can hold up to four chords; a count of one shows that a second press
        // replaces the first and is not appended.
        QCOMPARE(fixture.recorder->keySequence().count(), 1);
        QCOMPARE(fixture.recorder->toolTip(), expected.toString(QKeySequence::NativeText));
        QCOMPARE(fixture.recorder->isRecording(), stillRecording);
        // Recording and focus end together: Escape gives up both, and the other rows keep both.
        QCOMPARE(fixture.recorder->hasFocus(), stillRecording);
        // Escape never reaches the window: it stays open.
        QVERIFY(fixture.window && fixture.window->isVisible());
        // Nothing more arrives later: no multi-key wait runs.
        QTest::qWait(1200);
        QCOMPARE(fixture.recorder->keySequence(), expected);
    }

    // A click in a recorder that already has the focus clears only the displayed text and shows
    // the caret. The stored chord survives, and leaving the field without a new key brings its
    // text back.
    void clickIntoFocusedRecorderEmptiesAndKeeps() {
        RecorderFixture fixture;
        QLineEdit* edit = fixture.recorder->innerLineEdit();
        QKeyEvent chord(QEvent::KeyPress, Qt::Key_G, Qt::ControlModifier);
        QApplication::sendEvent(fixture.recorder, &chord);
        QCOMPARE(edit->text(), QKeySequence(Qt::CTRL | Qt::Key_G).toString(QKeySequence::NativeText));
        // The click goes to the inner line edit and not to the recorder, as a real one would, so
        // this also covers the recorder reacting to clicks on its child.
        QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
        QVERIFY(edit->text().isEmpty());
        QVERIFY(fixture.recorder->caretWidget()->isVisible());
        QCOMPARE(fixture.recorder->keySequence(), QKeySequence(Qt::CTRL | Qt::Key_G));

        // Moving the focus to another control ends the recording without any key, which must
        // restore the text and hide the caret.
        fixture.window->findChild<QWidget*>(QStringLiteral("format-box"))->setFocus(Qt::TabFocusReason);
        QVERIFY(!fixture.recorder->isRecording());
        QCOMPARE(edit->text(), QKeySequence(Qt::CTRL | Qt::Key_G).toString(QKeySequence::NativeText));
        QVERIFY(edit->placeholderText().isEmpty());
        QVERIFY(!fixture.recorder->caretWidget()->isVisible());
    }

    void caretPlacement_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QKeySequence>("sequence");
        QTest::newRow("field") << QSize(118, 28) << QKeySequence(Qt::Key_F1);
        QTest::newRow("flat") << QSize(60, 6) << QKeySequence(Qt::Key_F1);
        // The text is wider than the field, so the caret's ideal place lies beyond the right edge
        // and the upper limit applies.
        QTest::newRow("narrow, long text")
            << QSize(40, 28) << QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_F12);
    }
    void caretPlacement() {
        QFETCH(QSize, size);
        QFETCH(QKeySequence, sequence);
        RecorderFixture fixture;
        fixture.recorder->setFixedSize(size);
        fixture.recorder->setKeySequence(sequence);
        QLineEdit* edit = fixture.recorder->innerLineEdit();
        // The line edit's own minimum size would keep it from shrinking to the flat and narrow
        // sizes.
        edit->setMinimumSize(0, 0);
        // Forces the new sizes through now, and the event loop pass delivers what is still posted.
        // Read earlier, the caret's geometry could belong to the old size.
        fixture.window->layout()->activate();
        QCoreApplication::processEvents();
        const QRect caret = fixture.recorder->caretWidget()->geometry();
        const int w = edit->width();
        const int h = edit->height();
        QCOMPARE(caret.width(), 1);
        QVERIFY2(caret.height() >= 1 && caret.height() <= 14, qPrintable(QString::number(caret.height())));
        // The caret leaves 4 pixels of the height free but stays between 1 and 14 tall. A line
        // edit 28 high gives 24, cut to 14, with y = 7; one 6 high gives 2, with y = 2.
        QCOMPARE(caret.height(), std::clamp(h - 4, 1, 14));
        // The one pixel wide caret keeps two pixels free on both sides: at a width of 40 the last
        // allowed x is 37. The inner max keeps the upper limit from falling below 2 in a field
        // narrower than 5, where std::clamp would have no valid range.
        QVERIFY(caret.x() >= 2 && caret.x() <= std::max(2, w - 3));
        QCOMPARE(caret.y(), (h - caret.height()) / 2);
        // Behind the text: the text is shown (the recorder stopped) then emptied for a key.
        const int advance = QFontMetrics(edit->font()).horizontalAdvance(edit->displayText());
        // Centred text ends at (w + advance) / 2, and the caret stands 2 pixels after it. For w =
        // 118 and an advance of 14 that is 66 + 2 = 68; for w = 40 and an advance of 100 it would
        // be 72 and is limited to 37.
        QCOMPARE(caret.x(), std::clamp((advance + w) / 2 + 2, 2, std::max(2, w - 3)));
    }

    void comboOpensOnlyWhenUsable_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("opens");
        QTest::newRow("enabled") << true << 2 << true;
        QTest::newRow("disabled") << false << 2 << false;
        QTest::newRow("empty") << true << 0 << false;
    }
    void comboOpensOnlyWhenUsable() {
        QFETCH(bool, enabled);
        QFETCH(int, items);
        QFETCH(bool, opens);
        QWidget host;
        // The host owns the box and deletes it when the test returns.
        auto* box = new SettingsComboBox(&host, false, Highlight);
        box->setFixedSize(118, 28);
        for (int index = 0; index < items; ++index)
            box->addItem(QStringLiteral("item %1").arg(index));
        box->setEnabled(enabled);
        host.show();
        // Called directly, without a click, so the box itself has to refuse when it is disabled or
        // has no items.
        box->showPopup();
        QCOMPARE(box->optionsMenu()->isVisible(), opens);
        QCOMPARE(box->property("settingsPopupOpen").toBool(), opens);
        // Also runs in the rows where nothing opened, so hiding a closed popup has to be harmless.
        box->hidePopup();
        QVERIFY(!box->optionsMenu()->isVisible());
        QVERIFY(!box->property("settingsPopupOpen").toBool());
    }

    void comboMenuShowsItems() {
        QWidget host;
        // Placed well inside the 1600 by 1000 screen, so there is room for the menu below the box
        // and the exact position can be checked.
        host.setGeometry(300, 300, 300, 100);
        auto* box = new SettingsComboBox(&host, false, Highlight);
        box->setFixedSize(118, 28);
        box->move(40, 20);
        box->addItem(QStringLiteral("A&B"));
        box->addItem(QStringLiteral("second"));
        box->addItem(QStringLiteral("off"));
        qobject_cast<QStandardItemModel*>(box->model())->item(2)->setEnabled(false);
        // The current item is the second one, so that the icon and the active row cannot match by
        // merely defaulting to the first.
        box->setCurrentIndex(1);
        host.show();
        box->showPopup();
        const QList<QAction*> actions = box->optionsMenu()->actions();
        QCOMPARE(actions.size(), 3);
        // Doubled, so the menu shows the ampersand instead of taking it as a mnemonic.
        QCOMPARE(actions[0]->text(), QStringLiteral("A&&B"));
        QVERIFY(actions[0]->icon().isNull());
        // Only the current item's row carries an icon, which marks it as the chosen one.
        QVERIFY(!actions[1]->icon().isNull());
        QVERIFY(actions[2]->icon().isNull());
        QVERIFY(!actions[2]->isEnabled());
        // The menu opens with the current item active, so the arrow keys start from there.
        QCOMPARE(box->optionsMenu()->activeAction(), actions[1]);
        QVERIFY(box->optionsMenu()->width() >= box->width() + 72);
        // The panel's left edge lines up with the box, just below it.
        const QPoint panel = box->optionsMenu()->mapToGlobal(box->optionsMenu()->panelRect().topLeft().toPoint());
        // The menu may be larger than its visible panel, so the panel's corner is compared and not
        // the menu's. The box lies at (340, 320) on the screen and is 28 high, which puts the
        // corner at (340, 352).
        QCOMPARE(panel, box->mapToGlobal(QPoint(0, box->height() + 4)));
        box->hidePopup();
    }

    void comboPickEmitsInOrder() {
        QWidget host;
        auto* box = new SettingsComboBox(&host, false, BorderOnly);
        box->setFixedSize(118, 28);
        box->addItem(QStringLiteral("PNG"));
        box->addItem(QStringLiteral("JPEG"));
        host.show();
        QStringList heard;
        // Both signals append to one list, so the list shows their order as well as how often each
        // was sent.
        connect(box, &QComboBox::activated, this, [&](int index) { heard << QStringLiteral("activated %1").arg(index); });
        connect(box, &QComboBox::textActivated, this, [&](const QString& text) { heard << QStringLiteral("text ") + text; });

        box->showPopup();
        // Hides the menu itself and bypasses hidePopup, as a dismissal does. No signal may follow,
        // the index stays, and the open property must still be cleared.
        box->optionsMenu()->hide();
        QVERIFY(heard.isEmpty());
        QCOMPARE(box->currentIndex(), 0);
        QVERIFY(!box->property("settingsPopupOpen").toBool());

        box->showPopup();
        // The click needs a menu that is really on the screen with its rows laid out, so the test
        // waits for the window first.
        QVERIFY(QTest::qWaitForWindowExposed(box->optionsMenu(), kExposeTimeoutMs));
        QMenu* menu = box->optionsMenu();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[1]).center());
        QTRY_VERIFY(!menu->isVisible());
        // One pick gives exactly one activated followed by one textActivated.
        QCOMPARE(heard, (QStringList{QStringLiteral("activated 1"), QStringLiteral("text JPEG")}));
        QCOMPARE(box->currentIndex(), 1);
        QVERIFY(!box->property("settingsPopupOpen").toBool());
    }

    // The shortened text is judged by its pixels. Two folders that differ only at the end must
    // paint alike, since the end is cut off, and one with another start must paint differently.
    void longPathElidedOnTheRight() {
        QWidget host;
        const auto render = [&host](const QString& folder) {
            SettingsComboBox box(&host, true, BorderOnly);
            box.setFixedSize(208, 28);
            box.addItem(QStringLiteral("x"), folder);
            return paintedOnWhite(&box);
        };
        const QString start = QStringLiteral("/home/user/a-rather-long-folder-name/");
        const QImage tailA = render(start + QStringLiteral("and-more/first-ending"));
        const QImage tailB = render(start + QStringLiteral("and-more/other-ending"));
        const QImage otherStart = render(QStringLiteral("/srv/") + start + QStringLiteral("and-more/first-ending"));
        QCOMPARE(tailA, tailB);
        // Guards the comparison above, which would also hold if no path were painted at all.
        QVERIFY(tailA != otherStart);
    }

    void chooserItemShowsItsText() {
        QWidget host;
        SettingsComboBox box(&host, true, BorderOnly);
        box.addItem(QStringLiteral("图片"), QStringLiteral("/home/user/Pictures"));
        // Without a folder in its data, the item falls back to its own label, even in a box that
        // otherwise shows the data.
        box.addItem(QStringLiteral("选择文件夹…"), QString());
        QCOMPARE(box.shownText(), QStringLiteral("/home/user/Pictures"));
        box.setCurrentIndex(1);
        QCOMPARE(box.shownText(), QStringLiteral("选择文件夹…"));
        // With false as the second argument the label is shown and the data is ignored, although
        // it is not empty here.
        SettingsComboBox plain(&host, false, BorderOnly);
        plain.addItem(QStringLiteral("深色（默认）"), QStringLiteral("dark"));
        QCOMPARE(plain.shownText(), QStringLiteral("深色（默认）"));
    }

    void fieldColours_data() {
        // The enum travels as an int, so it needs no metatype declaration; fieldColours casts it
        // back.
        QTest::addColumn<int>("activation");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QColor>("fillTop");
        QTest::addColumn<QColor>("fillBottom");
        QTest::addColumn<QColor>("border");
        QTest::newRow("idle") << int(Highlight) << false << QColor(Qt::white) << QColor("#F5F6F1") << QColor("#CDD3C5");
        QTest::newRow("open, highlight") << int(Highlight) << true << QColor("#F8FBEA") << QColor("#EEF3C9") << QColor("#849432");
        QTest::newRow("open, border only") << int(BorderOnly) << true << QColor(Qt::white) << QColor("#F5F6F1") << QColor("#849432");
    }
    void fieldColours() {
        QFETCH(int, activation);
        QFETCH(bool, open);
        QFETCH(QColor, fillTop);
        QFETCH(QColor, fillBottom);
        QFETCH(QColor, border);
        QWidget host;
        auto* box = new SettingsComboBox(&host, false, application::detail::FieldActivation(activation));
        box->setFixedSize(118, 28);
        // An empty label keeps glyphs out of the sampled pixels.
        box->addItem(QString());
        host.show();
        if (open)
            box->showPopup();
        const QImage image = paintedOnWhite(box);
        const int x = 60;
        // In a box 28 high, rows 0 and 27 are the border, so rows 1 and 26 are the first and last
        // of the fill. The wider tolerance allows for the gradient having moved slightly from its
        // end colours there.
        QVERIFY2(near(image.pixelColor(x, 1), fillTop, 4), qPrintable(describe(image.pixelColor(x, 1))));
        QVERIFY2(near(image.pixelColor(x, 26), fillBottom, 4), qPrintable(describe(image.pixelColor(x, 26))));
        QVERIFY2(near(image.pixelColor(x, 0), border), qPrintable(describe(image.pixelColor(x, 0))));
        QVERIFY2(near(image.pixelColor(0, 14), border), qPrintable(describe(image.pixelColor(0, 14))));
        box->hidePopup();
    }

    void recorderBorderFollowsFocus() {
        RecorderFixture fixture;
        QCOMPARE(paintedOnWhite(fixture.recorder).pixelColor(60, 0), QColor("#849432"));
        // The fixture starts with the recorder focused, so the first sample has the active border;
        // taking the focus away must bring back the idle one.
        fixture.window->findChild<QWidget*>(QStringLiteral("format-box"))->setFocus();
        QVERIFY(near(paintedOnWhite(fixture.recorder).pixelColor(60, 0), QColor("#CDD3C5")));
    }

    void toggleColours_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("track");
        QTest::addColumn<int>("trackX");
        QTest::addColumn<int>("knobX");
        QTest::addColumn<QColor>("knob");
        const QColor on("#D8EB55");
        const QColor off("#E2E6DE");
        // The result of painting at 0.4 opacity over white, channel by channel. The on colour's
        // red, 216, becomes 0.4 * 216 + 0.6 * 255, about 239.
        const auto faded = [](const QColor& colour) {
            return QColor::fromRgbF(0.4f * colour.redF() + 0.6f, 0.4f * colour.greenF() + 0.6f,
                                    0.4f * colour.blueF() + 0.6f);
        };
        const QColor white(Qt::white);
        // Disabled, the knob is itself drawn at 0.4 over the faded track.
        const QColor fadedKnob = QColor::fromRgbF(0.4f + 0.6f * faded(on).redF(), 0.4f + 0.6f * faded(on).greenF(),
                                                  0.4f + 0.6f * faded(on).blueF());
        // The track is sampled on the side away from the knob: on puts the knob right, at 36, and
        // leaves 10 free; off puts it left, at 18, and leaves 44 free.
        QTest::newRow("on") << true << true << on << 10 << 36 << white;
        QTest::newRow("off") << false << true << off << 44 << 18 << white;
        // The track shows through the knob: its red of about 239 gives 0.4 * 255 + 0.6 * 239,
        // about 246, so the knob is not pure white here.
        QTest::newRow("on, disabled") << true << false << faded(on) << 10 << 36 << fadedKnob;
    }
    void toggleColours() {
        QFETCH(bool, checked);
        QFETCH(bool, enabled);
        QFETCH(QColor, track);
        QFETCH(int, trackX);
        QFETCH(int, knobX);
        QFETCH(QColor, knob);
        Toggle toggle(nullptr);
        // Has to come first, since a Qt button ignores setChecked while it is not checkable.
        toggle.setCheckable(true);
        toggle.setChecked(checked);
        toggle.setEnabled(enabled);
        toggle.setFixedSize(54, 24);
        const QImage image = paintedOnWhite(&toggle);
        QVERIFY2(near(image.pixelColor(trackX, 12), track), qPrintable(describe(image.pixelColor(trackX, 12))));
        QVERIFY2(near(image.pixelColor(knobX, 12), knob), qPrintable(describe(image.pixelColor(knobX, 12))));
        // The knob's shadow darkens the track just below the knob.
        QVERIFY(image.pixelColor(knobX, 22).lightness() < image.pixelColor(knobX, 12).lightness());
    }
};

// A main of its own, because the offscreen screens must be chosen before QApplication loads its
// platform. The directory is declared first and so outlives the application.
int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!sorvani::testing::useOffscreenScreens(directory, {{QRect(0, 0, 1600, 1000)}}))
        return 1;
    QApplication application(argc, argv);
    SettingsFieldsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_fields.moc"
