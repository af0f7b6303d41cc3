// The toolbar's window, its buttons and hooks, the flush before a switch, state and contexts.

#include "toolbar_probe.h"

#include <QHelpEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QToolTip>
#include <QWindow>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::Action;

namespace {

// The order matters: windowAndMainRow walks this list and expects each visible button to lie to
// the right of the one before.
const QStringList kMainLabels = {"选择", "矩形", "箭头", "高亮", "画笔", "文字", "马赛克", "数字",
                                 "撤销", "重做", "置顶", "保存", "复制", "完成", "退出"};

} // namespace

class ToolbarCoreTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row. Tooltips are shared by the
    // whole application, so one left by a refused number could otherwise be read by the next test.
    void cleanup() {
        QToolTip::hideText();
        flushDeletes();
    }

    void windowAndMainRow() {
        Toolbar toolbar;
        QCOMPARE(toolbar.objectName(), QStringLiteral("sorvani-toolbar"));
        // Comparing the whole value makes an extra flag fail as well as a missing one.
        QCOMPARE(int(toolbar.windowFlags()), 0x4080B);
        QVERIFY(toolbar.isWindow());
        QVERIFY(toolbar.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(toolbar.focusPolicy(), Qt::StrongFocus);

        QStringList labels;
        // Starts below zero so that a first button at x = 0 still counts as further right.
        int lastX = -1;
        for (const QString& label : kMainLabels) {
            QAbstractButton* button = mainButton(toolbar, label);
            QVERIFY2(button != nullptr, qPrintable(label));
            labels << label;
            const int width = label == QStringLiteral("复制") ? 57 : 48;
            QCOMPARE(button->size(), QSize(width, 47));
            QCOMPARE(button->font().pixelSize(), 11);
            QCOMPARE(button->font().family(), QStringLiteral("Microsoft YaHei UI"));
            QCOMPARE(button->focusPolicy(), Qt::StrongFocus);
            // The done button is hidden in this state, so its place in the row says nothing and
            // only its size, font and focus policy are checked.
            if (label != QStringLiteral("完成")) {
                QVERIFY2(button->x() > lastX, qPrintable(label));
                lastX = button->x();
            }
        }
        // A button with a shortcut shows it after two spaces, while one without, such as save,
        // shows the bare label.
        QCOMPARE(mainButton(toolbar, "选择")->toolTip(), QStringLiteral("选择  Q"));
        QCOMPARE(mainButton(toolbar, "数字")->toolTip(), QStringLiteral("数字  F"));
        QCOMPARE(mainButton(toolbar, "保存")->toolTip(), QStringLiteral("保存"));
        QVERIFY(mainButton(toolbar, "选择")->isCheckable());
        QVERIFY(!mainButton(toolbar, "撤销")->isCheckable());
        QVERIFY(mainButton(toolbar, "选择")->isChecked());
        // The toolbar is never shown in this test, so isVisible() would be false for every child.
        // isVisibleTo() tells whether the button would appear along with the toolbar.
        QVERIFY(!mainButton(toolbar, "完成")->isVisibleTo(&toolbar));
        QVERIFY(!mainButton(toolbar, "撤销")->isEnabled());
        auto* copy = qobject_cast<ui::toolbar_detail::ToolButton*>(mainButton(toolbar, "复制"));
        QVERIFY(copy && copy->accent);

        // Tool 0 has no properties: the row is hidden and takes no height.
        QWidget* row = ToolbarProbe::propertiesRow(toolbar);
        QVERIFY(!row->isVisibleTo(&toolbar));
        QCOMPARE(row->height(), 0);
        // Two separator groups of the main row, 30 pixels high.
        int mainSeparators = 0;
        // The search is recursive and also finds separators inside the properties row, which have
        // to be left out of the count.
        for (QWidget* widget : toolbar.findChildren<QWidget*>()) {
            if (widget->property("sorvaniSeparator").toBool() && !row->isAncestorOf(widget)) {
                QCOMPARE(widget->size(), QSize(1, 30));
                ++mainSeparators;
            }
        }
        QCOMPARE(mainSeparators, 2);
    }

    // A click only reports the tool to the recorder. The test then passes the tool back with
    // showTool before it looks at the properties row, so each step is a click, a report and a new
    // state.
    void shapeButtonTogglesVariants() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::Arrow);
        QAbstractButton* shape = mainButton(toolbar, "矩形");

        shape->click();
        QCOMPARE(recorder.tools, std::vector<Tool>{Tool::Rectangle});
        QVERIFY(ToolbarProbe::shapeVariantsOpen(toolbar));
        showTool(toolbar, Tool::Rectangle);
        QVERIFY(control(toolbar, "椭圆") != nullptr);
        // The row is 48 high while the variants are open and 38 once they are closed, as checked
        // further down.
        QCOMPARE(ToolbarProbe::propertiesRow(toolbar)->height(), 48);

        // A variant chooses its tool and keeps the choice open.
        control<QAbstractButton>(toolbar, "椭圆")->click();
        QCOMPARE(recorder.tools.back(), Tool::Ellipse);
        showTool(toolbar, Tool::Ellipse);
        QVERIFY(ToolbarProbe::shapeVariantsOpen(toolbar));
        // The main button takes the name of the current shape, so the test keeps its pointer: a
        // search for the rectangle label would no longer describe it.
        QCOMPARE(shape->accessibleName(), QStringLiteral("椭圆"));
        QCOMPARE(shape->toolTip(), QStringLiteral("椭圆  W"));
        QVERIFY(shape->isChecked());
        QVERIFY(control<QAbstractButton>(toolbar, "椭圆")->isChecked());
        QVERIFY(!control<QAbstractButton>(toolbar, "矩形")->isChecked());

        // A second click reports the current shape again and closes the choice.
        shape->click();
        QCOMPARE(recorder.tools.back(), Tool::Ellipse);
        QVERIFY(!ToolbarProbe::shapeVariantsOpen(toolbar));
        showTool(toolbar, Tool::Ellipse);
        QCOMPARE(control(toolbar, "直线"), nullptr);
        QCOMPARE(ToolbarProbe::propertiesRow(toolbar)->height(), 38);

        // Opens the variants once more, so that the pen click has something to close.
        shape->click();
        showTool(toolbar, Tool::Ellipse);
        QVERIFY(ToolbarProbe::shapeVariantsOpen(toolbar));
        mainButton(toolbar, "画笔")->click();
        QCOMPARE(recorder.tools.back(), Tool::Pen);
        QVERIFY(!ToolbarProbe::shapeVariantsOpen(toolbar));
    }

    // The pen width accepts 1 to 16, so 0 and 17 are the nearest values outside on either side.
    // Empty and non-numeric text cover input that gives no value to compare with the range.
    void unacceptableNumberStopsTheSwitch_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << QString();
        QTest::newRow("below range") << QStringLiteral("0");
        QTest::newRow("above range") << QStringLiteral("17");
        QTest::newRow("not a number") << QStringLiteral("abc");
    }

    void unacceptableNumberStopsTheSwitch() {
        QFETCH(QString, typed);
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::Pen);
        auto* width = control<QSpinBox>(toolbar, "粗细");
        QVERIFY(width != nullptr);
        // Writing to the inner line edit leaves the text typed but not committed, so the next
        // button click is what has to deal with it.
        editOf(width)->setText(typed);

        QAbstractButton* arrow = mainButton(toolbar, "箭头");
        arrow->click();
        // The flush fails before anything is reported: neither the tool nor a style request
        // reaches the recorder, and the user gets the allowed range as a tooltip.
        QVERIFY(recorder.tools.empty());
        QVERIFY(recorder.commits.empty());
        QCOMPARE(QToolTip::text(), QStringLiteral("请输入 1 - 16"));
        QVERIFY(!arrow->isChecked());
        QVERIFY(mainButton(toolbar, "画笔")->isChecked());
        // The text is kept as typed instead of being reset to the last good value.
        QCOMPARE(editOf(width)->text(), typed);

        // Actions pass the same flush as tool switches, so save is held back by the same bad
        // number.
        mainButton(toolbar, "保存")->click();
        QVERIFY(recorder.actions.empty());
    }

    // Typing 7 alone sends no request. The click on copy flushes it first, giving exactly one
    // commit of width 7, and only then is the action reported.
    void flushCommitsTypedNumberBeforeTheSwitch() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::Pen);
        editOf(control<QSpinBox>(toolbar, "粗细"))->setText(QStringLiteral("7"));
        QVERIFY(recorder.commits.empty());

        mainButton(toolbar, "复制")->click();
        QCOMPARE(recorder.commits.size(), std::size_t(1));
        QCOMPARE(recorder.commits.front().width, 7.0);
        QCOMPARE(recorder.actions, std::vector<Action>{Action::Copy});
    }

    // The number is valid but the owner says no. The request for 9 is made once, the switch is
    // dropped, and both the spin box and the style return to the width of 3 they had before.
    void refusedCommitDuringFlushStopsTheSwitch() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        Recorder recorder;
        recorder.attach(toolbar);
        recorder.grantCommit = false;
        showTool(toolbar, Tool::Pen);
        auto* width = control<QSpinBox>(toolbar, "粗细");
        editOf(width)->setText(QStringLiteral("9"));

        mainButton(toolbar, "箭头")->click();
        QCOMPARE(recorder.commits.size(), std::size_t(1));
        QVERIFY(recorder.tools.empty());
        QCOMPARE(width->value(), 3);
        QCOMPARE(ToolbarProbe::style(toolbar).width, 3.0);
        // The refusal was reported by that flush; the next one goes through.
        QVERIFY(toolbar.flushPendingInputs());
    }

    // At its minimum of 0 the box shows a dash, which does not parse as a number. The flush has to
    // accept it as 0 rather than refuse it, and since the value is unchanged it makes no request.
    void specialValueTextCommitsTheMinimum() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::NumberedMarker, defaultStyle(Tool::NumberedMarker), 0);
        auto* number = control<QSpinBox>(toolbar, "下一编号");
        QCOMPARE(number->text(), QStringLiteral("—"));
        QCOMPARE(number->minimum(), 0);
        QVERIFY(toolbar.flushPendingInputs());
        QVERIFY(recorder.numbers.empty());
        QCOMPARE(number->value(), 0);
    }

    // The commit handler calls flushPendingInputs while a flush is already running. The inner call
    // returns true without committing again, so the list holds a single entry; without that guard
    // the handler could call itself without end.
    void nestedFlushReturnsAtOnce() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        Recorder recorder;
        recorder.attach(toolbar);
        std::vector<bool> nested;
        // Set after attach, so that it replaces the recorder's own handler for this request.
        toolbar.requestStyleCommit = [&](const Style&) {
            nested.push_back(toolbar.flushPendingInputs());
            return true;
        };
        showTool(toolbar, Tool::Pen);
        editOf(control<QSpinBox>(toolbar, "粗细"))->setText(QStringLiteral("5"));
        QVERIFY(toolbar.flushPendingInputs());
        QCOMPARE(nested, std::vector<bool>{true});
    }

    void refusalFailsExactlyOneFlush() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        recorder.grantCommit = false;
        showTool(toolbar, Tool::Pen);
        // Setting the value directly asks for a commit at once, outside any flush. The refusal
        // restores 3 and is remembered for the next flush to report.
        control<QSpinBox>(toolbar, "粗细")->setValue(6);
        QCOMPARE(ToolbarProbe::style(toolbar).width, 3.0);
        QVERIFY(ToolbarProbe::inputRefused(toolbar));

        // The first click uses up the remembered refusal and is dropped. The second finds nothing
        // pending and goes through.
        mainButton(toolbar, "撤销")->click();
        QVERIFY(recorder.actions.empty());
        mainButton(toolbar, "撤销")->click();
        QCOMPARE(recorder.actions, std::vector<Action>{Action::Undo});

        // A granted request outside a flush clears a pending refusal.
        control<QSpinBox>(toolbar, "粗细")->setValue(6);
        QVERIFY(ToolbarProbe::inputRefused(toolbar));
        recorder.grantCommit = true;
        // Uses 7 because the earlier 6 was refused; the granted request wipes the old refusal, so
        // the flush below succeeds without failing once first.
        control<QSpinBox>(toolbar, "粗细")->setValue(7);
        QVERIFY(!ToolbarProbe::inputRefused(toolbar));
        QVERIFY(toolbar.flushPendingInputs());
    }

    void setStateSyncsWithoutRebuild() {
        Toolbar toolbar;
        showTool(toolbar, Tool::Pen);
        // QPointer turns null when its widget is deleted. Running the deferred deletes and finding
        // it still set proves that the spin box was kept, which saves the user's focus and typing
        // from a mere style change.
        QPointer<QSpinBox> width = control<QSpinBox>(toolbar, "粗细");
        Style thicker = defaultStyle(Tool::Pen);
        thicker.width = 11.7;
        showTool(toolbar, Tool::Pen, thicker);
        flushDeletes();
        QVERIFY(width);
        // The fraction is cut off, not rounded: 11.7 shows as 11, not 12.
        QCOMPARE(width->value(), 11);
        QCOMPARE(control<QSpinBox>(toolbar, "粗细"), width.data());
    }

    // Each row changes one thing from the starting marker state, so each is enough by itself to
    // force a new properties row.
    void setStateRebuildsWhenTheRowChanges_data() {
        QTest::addColumn<int>("tool");
        QTest::addColumn<bool>("numberSelected");
        QTest::addColumn<bool>("hideProperties");
        QTest::addColumn<QString>("numberLabel");
        QTest::newRow("another tool") << int(Tool::Arrow) << false << false << QString();
        QTest::newRow("marker selected") << int(Tool::NumberedMarker) << true << false << "编号";
        QTest::newRow("properties hidden")
            << int(Tool::NumberedMarker) << false << true << QString();
    }

    void setStateRebuildsWhenTheRowChanges() {
        QFETCH(int, tool);
        QFETCH(bool, numberSelected);
        QFETCH(bool, hideProperties);
        QFETCH(QString, numberLabel);
        Toolbar toolbar;
        showTool(toolbar, Tool::NumberedMarker);
        QPointer<QSpinBox> size = control<QSpinBox>(toolbar, "大小");
        QVERIFY(size);
        QVERIFY(control(toolbar, "下一编号") != nullptr);

        showTool(toolbar, Tool(tool), defaultStyle(Tool(tool)), 1, numberSelected, hideProperties);
        // Old controls are removed by deferred deletion, so without this step the pointer could
        // still be set although the row was rebuilt.
        flushDeletes();
        QVERIFY(size.isNull());
        QCOMPARE(ToolbarProbe::propertiesRow(toolbar)->isVisibleTo(&toolbar), !hideProperties);
        if (!numberLabel.isEmpty()) {
            QVERIFY(control(toolbar, numberLabel) != nullptr);
            QCOMPARE(control(toolbar, "下一编号"), nullptr);
            // The spin box is found by its own label, which does not prove that the user sees the
            // text, so a visible QLabel with the same words is looked for as well.
            bool labelShown = false;
            for (QLabel* label : ToolbarProbe::propertiesRow(toolbar)->findChildren<QLabel*>()) {
                labelShown |= label->text() == numberLabel;
            }
            QVERIFY(labelShown);
        }
    }

    void pinnedEditShowsDone() {
        Toolbar toolbar;
        // Undo and redo end up in opposite states, so a mix-up of the two flags would show in the
        // checks below.
        toolbar.setState(Tool::None, defaultStyle(Tool::Rectangle), false, true, true, 1, false,
                         false);
        QVERIFY(!mainButton(toolbar, "置顶")->isVisibleTo(&toolbar));
        QVERIFY(!mainButton(toolbar, "退出")->isVisibleTo(&toolbar));
        QVERIFY(mainButton(toolbar, "完成")->isVisibleTo(&toolbar));
        QVERIFY(!mainButton(toolbar, "撤销")->isEnabled());
        QVERIFY(mainButton(toolbar, "重做")->isEnabled());

        Recorder recorder;
        recorder.attach(toolbar);
        mainButton(toolbar, "完成")->click();
        QCOMPARE(recorder.actions, std::vector<Action>{Action::FinishEditing});
    }

    // click() does nothing on a disabled button, so the full list also shows that undo and redo
    // are enabled in this state. The recorder keeps the order of the clicks.
    void actionButtonsReportTheirActions() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::None);
        for (const char* label : {"撤销", "重做", "置顶", "保存", "复制", "退出"}) {
            mainButton(toolbar, QString::fromUtf8(label))->click();
        }
        const std::vector<Action> expected{Action::Undo, Action::Redo, Action::Pin,
                                           Action::Save, Action::Copy, Action::Exit};
        QCOMPARE(recorder.actions, expected);
    }

    // Dock records are kept per context id. Leaving context 5 ends its summon but keeps that it
    // was dragged, so coming back finds the toolbar where the user put it.
    void contextsRetainedAndRestored() {
        Toolbar toolbar;
        toolbar.setContext(5);
        QCOMPARE(ToolbarProbe::context(toolbar), 5ull);
        ToolbarProbe::dock(toolbar, 5).dragged = true;
        ToolbarProbe::dock(toolbar, 5).summoned = true;

        toolbar.setContext(7);
        QVERIFY(!ToolbarProbe::dock(toolbar, 5).summoned);
        ToolbarProbe::dock(toolbar, 7).offsetX = 12;
        toolbar.setContext(5);
        QVERIFY(ToolbarProbe::dock(toolbar, 5).dragged);

        // Keeps the current context 5 and drops the record of 7. The counts are read before dock()
        // asks for 7 again, because that lookup brings the record back: its offset is then 0, not
        // the 12 set earlier.
        toolbar.retainContexts({5});
        QCOMPARE(ToolbarProbe::context(toolbar), 5ull);
        QCOMPARE(ToolbarProbe::docks(toolbar).count(7), std::size_t(0));
        QCOMPARE(ToolbarProbe::docks(toolbar).count(5), std::size_t(1));
        // A record that is gone comes back with its defaults.
        QCOMPARE(ToolbarProbe::dock(toolbar, 7).offsetX, 0.0);
        QCOMPARE(ToolbarProbe::dock(toolbar, 7).anchorX, 0.5);

        // With nothing retained the current context goes too, and the id falls back to 0.
        toolbar.retainContexts({});
        QCOMPARE(ToolbarProbe::context(toolbar), 0ull);
        QVERIFY(ToolbarProbe::docks(toolbar).empty());
    }

    void contextSwitchClearsRefusalButSameIdDoesNot() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        recorder.grantCommit = false;
        toolbar.setContext(3);
        showTool(toolbar, Tool::Pen);
        control<QSpinBox>(toolbar, "粗细")->setValue(8);
        QVERIFY(ToolbarProbe::inputRefused(toolbar));
        // Setting the same id is no switch, so the pending refusal survives it. Moving to 4 clears
        // it, or the new context would have its first action dropped for a refusal that belonged
        // to 3.
        toolbar.setContext(3);
        QVERIFY(ToolbarProbe::inputRefused(toolbar));
        toolbar.setContext(4);
        QVERIFY(!ToolbarProbe::inputRefused(toolbar));
    }

    void busyDisablesUnlessThePreviewCommitIsRefused() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::None);
        QVERIFY(toolbar.setBusy(true));
        QVERIFY(!toolbar.isEnabled());
        QVERIFY(toolbar.setBusy(false));
        QVERIFY(toolbar.isEnabled());

        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        // A slider held down makes its changes a preview: the style follows, but no commit is
        // requested until the drag ends. Going busy has to settle that preview first.
        slider->setSliderDown(true);
        slider->setValue(80);
        QVERIFY(ToolbarProbe::styleInputActive(toolbar));
        recorder.grantCommit = false;
        // The refused commit makes setBusy return false and leaves the toolbar enabled. The
        // preview is ended all the same, and the opacity returns from the previewed 80 percent to
        // 1.0.
        QVERIFY(!toolbar.setBusy(true));
        QVERIFY(toolbar.isEnabled());
        QVERIFY(!ToolbarProbe::styleInputActive(toolbar));
        QCOMPARE(ToolbarProbe::style(toolbar).opacity, 1.0);
    }

    void busyCommitsARunningPreview() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        showTool(toolbar, Tool::Highlighter);
        auto* slider = control<QSlider>(toolbar, "不透明度");
        slider->setSliderDown(true);
        slider->setValue(40);
        QVERIFY(recorder.commits.empty());
        // Going busy ends the drag with one commit. The slider counts in percent, so 40 is
        // requested as an opacity of 0.4.
        QVERIFY(toolbar.setBusy(true));
        QCOMPARE(recorder.commits.size(), std::size_t(1));
        QCOMPARE(recorder.commits.front().opacity, 0.4);
        QVERIFY(!slider->isSliderDown());
    }

    void mainButtonTooltipsAreSwallowed() {
        Toolbar toolbar;
        QAbstractButton* save = mainButton(toolbar, "保存");
        QHelpEvent tooltip(QEvent::ToolTip, QPoint(5, 5), save->mapToGlobal(QPoint(5, 5)));
        // The result is true because the toolbar handles the event itself, so the button's own
        // tooltip text is not shown.
        QVERIFY(QApplication::sendEvent(save, &tooltip));
        QVERIFY(!QToolTip::isVisible());
    }

    void keyPressMarksKeyboardFocus() {
        Toolbar toolbar;
        QAbstractButton* save = mainButton(toolbar, "保存");
        // Cleared first, so that only the key press can have set it when it is read again.
        save->setProperty("keyboardFocus", false);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
        QApplication::sendEvent(save, &press);
        QVERIFY(save->property("keyboardFocus").toBool());
    }

    void editorWindowBecomesTransientParent() {
        Toolbar toolbar;
        QWidget editor;
        editor.resize(200, 100);
        toolbar.setEditorWindow(&editor);
        QVERIFY(toolbar.windowHandle() != nullptr);
        QCOMPARE(toolbar.windowHandle()->transientParent(), editor.windowHandle());
        // Passing null does not undo the link: the window keeps its last transient parent.
        toolbar.setEditorWindow(nullptr);
        QCOMPARE(toolbar.windowHandle()->transientParent(), editor.windowHandle());
    }

    void summonExpiresOnlyWhenThePointerWandersOff_data() {
        QTest::addColumn<QPoint>("offset"); // from the panel's top-left corner
        QTest::addColumn<bool>("expires");
        QTest::newRow("on the panel") << QPoint(20, 10) << false;
        // This point is 70 px off on each axis but about 99 px from the corner in a straight line,
        // so the 80 px are counted along each axis.
        QTest::newRow("within 80 px") << QPoint(-70, -70) << false;
        QTest::newRow("on the way from the summon point") << QPoint(-300, 100) << false;
        QTest::newRow("wandered off") << QPoint(400, 420) << true;
    }

    void summonExpiresOnlyWhenThePointerWandersOff() {
        QFETCH(QPoint, offset);
        QFETCH(bool, expires);
        Toolbar toolbar;
        toolbar.move(400, 300);
        QVERIFY(exposed(toolbar));
        toolbar.setContext(9);
        // The window is larger than the visible panel by a margin, so the offsets start from the
        // panel's corner and not from the window's.
        const QPoint panel = toolbar.geometry().topLeft() +
                             QPoint(ToolbarProbe::margin(toolbar), ToolbarProbe::margin(toolbar));
        Toolbar::Dock& dock = ToolbarProbe::dock(toolbar, 9);
        dock.summoned = true;
        // The summon point lies 400 left of and 150 below that corner, which puts the third row's
        // point, 300 left and 100 below, between it and the panel.
        dock.summonCursor = panel + QPoint(-400, 150);

        QWidget elsewhere;
        const QPoint pointer = panel + offset;
        QMouseEvent move(QEvent::MouseMove, QPointF(0, 0), QPointF(pointer), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        // The move goes to an unrelated widget, so the toolbar must be watching mouse moves of the
        // whole application. The local position is a dummy; only the global one counts.
        QApplication::sendEvent(&elsewhere, &move);
        QCOMPARE(ToolbarProbe::summonTimer(toolbar)->isActive(), expires);
        if (expires) {
            // The 300 ms timer fires when a loaded machine lets it, not at 400 ms sharp.
            QTRY_VERIFY(!ToolbarProbe::dock(toolbar, 9).summoned);
        } else {
            // Longer than the 300 ms of the timer, so a timer started by mistake would have fired
            // by now.
            QTest::qWait(400);
            QVERIFY(ToolbarProbe::dock(toolbar, 9).summoned);
        }
    }

    void summonStaysWhileTypingInTheToolbar() {
        Toolbar toolbar;
        QVERIFY(exposed(toolbar));
        toolbar.activateWindow();
        // A widget gets the keyboard focus only in an active window, and the check in the timer
        // depends on that focus.
        QVERIFY(QTest::qWaitForWindowActive(&toolbar));
        toolbar.setContext(2);
        showTool(toolbar, Tool::Pen);
        control<QSpinBox>(toolbar, "粗细")->setFocus(Qt::MouseFocusReason);
        ToolbarProbe::dock(toolbar, 2).summoned = true;
        // Starting the timer at 0 runs its expiry check at once, without a pointer that wanders
        // off. With the spin box focused the summon is kept; with a plain button focused below,
        // the same check ends it.
        ToolbarProbe::summonTimer(toolbar)->start(0);
        QTest::qWait(50);
        QVERIFY(ToolbarProbe::dock(toolbar, 2).summoned);

        mainButton(toolbar, "保存")->setFocus(Qt::MouseFocusReason);
        ToolbarProbe::summonTimer(toolbar)->start(0);
        QTRY_VERIFY(!ToolbarProbe::dock(toolbar, 2).summoned);
    }

    // Unlike going busy, a new editor window ends the drag without asking for a commit, since the
    // request would reach an owner that has moved on. The previewed cell size of 30 stays in the
    // toolbar's style.
    void editorChangeDropsAPreviewWithoutRequest() {
        Toolbar toolbar;
        Recorder recorder;
        recorder.attach(toolbar);
        QWidget first;
        QWidget second;
        toolbar.setEditorWindow(&first);
        showTool(toolbar, Tool::Mosaic);
        auto* slider = control<QSlider>(toolbar, "颗粒");
        slider->setSliderDown(true);
        slider->setValue(30);
        toolbar.setEditorWindow(&second);
        QVERIFY(!ToolbarProbe::styleInputActive(toolbar));
        QVERIFY(recorder.commits.empty());
        QCOMPARE(ToolbarProbe::style(toolbar).mosaicCell, 30.0);
    }
};

QTEST_MAIN(ToolbarCoreTest)
#include "tst_toolbar.moc"
