// The update window: what every stage shows and which hook its button runs, the byte counts,
// closing while an installation runs, focus and the pitched body text.

#include "application/utility_windows.h"
#include "application/utility_windows_private.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace sorvani;
using application::UpdateState;
using application::UpdateWindow;

namespace {

// Sorts the window's buttons by object name: "primary" is one, and whatever else is found becomes
// the secondary. This relies on the window having just two buttons; with a third, the last one
// found would win.
struct Probe {
    explicit Probe(UpdateWindow& window) : window(window) {
        for (QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->objectName() == QLatin1String("primary"))
                primary = button;
            else
                secondary = button;
        }
    }
    QLabel* labelNamed(const char* name) const {
        return window.findChild<QLabel*>(QString::fromLatin1(name));
    }
    // The label must exist, as it is used without a null check. isVisibleTo() asks whether the
    // label would show if the window did, so the tests can tell hidden from empty without opening
    // the window.
    QString shownText(const char* name) const {
        QLabel* label = labelNamed(name);
        return label->isVisibleTo(&window) ? label->text() : QStringLiteral("<hidden>");
    }
    UpdateWindow& window;
    QPushButton* primary = nullptr;
    QPushButton* secondary = nullptr;
};

// Fills the fields whether or not the stage uses them, so a value appearing at the wrong stage is
// noticed. `progress` keeps its default, and `failure` defaults to 2, the value whose title is a
// failed download.
UpdateState stateOf(int stage, bool store, int failure = 2) {
    UpdateState state;
    state.stage = stage;
    state.store = store;
    state.version = QStringLiteral("1.3.0");
    state.message = QStringLiteral("服务暂时不可用");
    state.notes = QStringLiteral("修复若干问题");
    state.releaseDate = QDate(2026, 12, 1);
    state.failure = failure;
    state.receivedBytes = 512;
    state.totalBytes = 2048;
    return state;
}

// Holds no version string: the 1.2.0 that the tests expect as the current version does not come
// from here.
application::RuntimeIdentity releaseIdentity() {
    application::RuntimeIdentity identity;
    identity.environment = application::RuntimeIdentity::Release;
    identity.buildNumber = 67;
    identity.releaseDate = QDate(2026, 11, 30);
    return identity;
}

} // namespace

class UpdateWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Each row streams its values in column order. Rows that share a stage differ in one input,
    // which shows what that input changes: `store` alters the stage 1 secondary and the stage 3
    // primary text, `background` the secondary text at stages 3 and 4, and `failure` the stage 7
    // title.
    void stages_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("store");
        QTest::addColumn<bool>("background");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");      // "<hidden>" when not shown
        QTest::addColumn<QString>("primary");   // text, or "<hidden>"
        // Filled in even where the primary is hidden, because the test clicks it anyway. Those
        // rows expect "check", the hook used when a stage has no action of its own.
        QTest::addColumn<QString>("hook");      // what the primary runs
        QTest::addColumn<QString>("secondary"); // text, or "<hidden>"
        QTest::addColumn<bool>("accent");       // the secondary carries updatePrimary
        QTest::addColumn<bool>("bar");
        QTest::addColumn<bool>("glyph");
        const QString hidden = QStringLiteral("<hidden>");
        const QString message = QStringLiteral("服务暂时不可用");
        QTest::newRow("0 idle") << 0 << false << false << 0 << "暂时无法检查更新" << message << hidden << "check" << "关闭" << false << false << false;
        QTest::newRow("1 checking") << 1 << false << false << 0 << "正在检查更新" << "正在连接更新服务…" << hidden << "check" << "取消" << false << false << true;
        QTest::newRow("1 checking, store") << 1 << true << false << 0 << "正在检查更新" << "正在连接更新服务…" << hidden << "check" << "关闭" << false << false << true;
        QTest::newRow("2 up to date") << 2 << false << false << 0 << "已是最新版本" << "你已安装当前可用的最新版本。" << hidden << "check" << "关闭" << true << false << false;
        QTest::newRow("3 available") << 3 << false << false << 0 << "发现新版本" << hidden << "下载更新" << "download" << "稍后" << false << false << false;
        QTest::newRow("3 available, store") << 3 << true << false << 0 << "发现新版本" << hidden << "更新" << "download" << "稍后" << false << false << false;
        QTest::newRow("3 available, background") << 3 << false << true << 0 << "发现新版本" << hidden << "下载更新" << "download" << "关闭" << false << false << false;
        QTest::newRow("4 downloading") << 4 << false << false << 0 << "正在下载更新" << hidden << hidden << "check" << "取消下载" << false << true << false;
        QTest::newRow("4 downloading, background") << 4 << false << true << 0 << "正在下载更新" << hidden << hidden << "check" << "关闭" << false << true << false;
        QTest::newRow("5 verifying") << 5 << false << false << 0 << "正在校验更新包" << "下载完成，正在核对安装文件…" << hidden << "check" << "取消" << false << false << true;
        QTest::newRow("6 ready") << 6 << false << false << 0 << "更新已准备好" << "版本 1.3.0 已下载并完成校验。" << "更新并重启" << "install" << "关闭" << false << false << false;
        QTest::newRow("7 download failed") << 7 << false << false << 2 << "更新下载失败" << message << "重试" << "retry" << "关闭" << false << false << false;
        // With the same failure value as the row above, `store` alone turns the title from a
        // failed download into a failed installation.
        QTest::newRow("7 store install failed") << 7 << true << false << 2 << "暂时无法安装更新" << message << "重试" << "retry" << "关闭" << false << false << false;
        QTest::newRow("7 verification") << 7 << false << false << 3 << "更新包校验失败" << message << "重试" << "retry" << "关闭" << false << false << false;
        QTest::newRow("7 preparation") << 7 << false << false << 4 << "暂时无法开始安装" << message << "重试" << "retry" << "关闭" << false << false << false;
        QTest::newRow("7 check") << 7 << false << false << 1 << "暂时无法检查更新" << message << "重试" << "retry" << "关闭" << false << false << false;
        // Failure 0 at stage 7 gives the same title as failure 1, a failed check.
        QTest::newRow("7 no failure") << 7 << false << false << 0 << "暂时无法检查更新" << message << "重试" << "retry" << "关闭" << false << false << false;
        QTest::newRow("8 preparing") << 8 << false << false << 0 << "正在准备安装…" << hidden << hidden << "check" << hidden << false << true << false;
        QTest::newRow("9 installing") << 9 << false << false << 0 << "正在安装更新" << hidden << hidden << "check" << hidden << false << true << false;
        QTest::newRow("10 starting") << 10 << false << false << 0 << "正在启动新版…" << hidden << hidden << "check" << hidden << false << true << false;
        QTest::newRow("11 succeeded") << 11 << false << false << 0 << "更新成功" << "已更新到 1.3.0。" << hidden << "check" << "关闭" << false << false << false;
        // Stage 12 is labelled like the stage 7 retry, but its button runs the install hook
        // instead of the retry hook.
        QTest::newRow("12 kept") << 12 << false << false << 0 << "更新未完成" << message << "重试" << "install" << "关闭" << false << false << false;
        QTest::newRow("13 not opened") << 13 << false << false << 0 << "更新未完成" << "未能自动打开 Sorvani。请从开始菜单重新打开。" << hidden << "check" << "关闭" << false << false << false;
        QTest::newRow("14 store installed") << 14 << true << false << 0 << "更新已安装" << hidden << hidden << "check" << "关闭" << false << false << false;
        // A stage outside the known range must still leave a usable window: an empty title,
        // nothing in progress and a button to close it.
        QTest::newRow("15 unknown") << 15 << false << false << 0 << "" << hidden << hidden << "check" << "关闭" << false << false << false;
    }

    void stages() {
        QFETCH(int, stage);
        QFETCH(bool, store);
        QFETCH(bool, background);
        QFETCH(int, failure);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, primary);
        QFETCH(QString, hook);
        QFETCH(QString, secondary);
        QFETCH(bool, accent);
        QFETCH(bool, bar);
        QFETCH(bool, glyph);
        UpdateWindow window(nullptr, releaseIdentity());
        // The window lives on the stack, so it must not delete itself when closed.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        // Records names in call order, so the comparison at the end also fails if a second hook
        // runs or the same one runs twice.
        QStringList ran;
        window.onCheck = [&] { ran << "check"; };
        window.onRetry = [&] { ran << "retry"; };
        window.onDownload = [&] { ran << "download"; };
        window.onInstall = [&] { ran << "install"; };
        window.setBackgroundDownload(background);
        window.present(stateOf(stage, store, failure));
        Probe probe(window);
        // Read whether or not the label is visible, as the unknown stage expects an empty title
        // and not "<hidden>".
        QCOMPARE(probe.labelNamed("update-status-title")->text(), title);
        QCOMPARE(probe.shownText("update-message"), body);
        QCOMPARE(probe.primary->isVisibleTo(&window) ? probe.primary->text() : "<hidden>", primary);
        QCOMPARE(probe.secondary->isVisibleTo(&window) ? probe.secondary->text() : "<hidden>", secondary);
        QCOMPARE(probe.secondary->property("updatePrimary").toBool(), accent);
        QCOMPARE(window.findChild<QProgressBar*>()->isVisibleTo(&window), bar);
        QCOMPARE(window.findChild<QWidget*>("update-activity")->isVisibleTo(&window), glyph);
        // The version and date line belongs to stage 3 outside the store, while the notes below
        // are expected at stage 3 in both cases.
        const bool releaseShown = stage == 3 && !store;
        QCOMPARE(probe.shownText("update-release"),
                 releaseShown ? QStringLiteral("版本 1.3.0    发布时间 2026年12月1日") : QStringLiteral("<hidden>"));
        QCOMPARE(probe.shownText("update-notes"), stage == 3 ? QStringLiteral("修复若干问题") : QStringLiteral("<hidden>"));
        // After success the new version counts as the current one, so stage 11 shows the version
        // from the state.
        QCOMPARE(probe.labelNamed("update-current-version")->text(),
                 stage == 11 ? QStringLiteral("当前版本 1.3.0") : QStringLiteral("当前版本 1.2.0"));
        // click() needs an enabled button but not a visible one, which lets hidden primaries be
        // tested too.
        probe.primary->click();
        QCOMPARE(ran, QStringList{hook});
    }

    // onRetry is left unset, so at stage 7 the button has to run onCheck instead.
    void primaryFallsBackToCheckWithoutRetry() {
        UpdateWindow window(nullptr, releaseIdentity());
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        int checks = 0;
        window.onCheck = [&] { ++checks; };
        window.present(stateOf(7, false));
        Probe(window).primary->click();
        QCOMPARE(checks, 1);
        // An empty hook does nothing.
        window.present(stateOf(3, false));
        // onDownload is unset as well, but here the count stays at 1: a missing download hook does
        // not fall back to checking.
        Probe(window).primary->click();
        QCOMPARE(checks, 1);
    }

    // One window is reused throughout, so each present() must also undo what the previous state
    // left behind, such as a percentage or a release date.
    void edgeCases() {
        UpdateWindow window(nullptr, releaseIdentity());
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        Probe probe(window);
        auto* bar = window.findChild<QProgressBar*>();

        UpdateState installing = stateOf(9, false);
        installing.progress = 37;
        window.present(installing);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 37);
        QCOMPARE(probe.shownText("update-percentage"), QStringLiteral("37%"));
        // A negative progress means unknown. The bar's maximum becomes 0, which Qt draws as a busy
        // indicator, and the percentage is both emptied and hidden so that the old 37% cannot
        // remain.
        installing.progress = -1;
        window.present(installing);
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(probe.labelNamed("update-percentage")->text(), QString());
        QVERIFY(!probe.labelNamed("update-percentage")->isVisibleTo(&window));

        UpdateState downloading = stateOf(4, false);
        // Nothing received out of a known total is real progress: it shows 0% and both amounts,
        // not the busy bar.
        downloading.receivedBytes = 0;
        downloading.totalBytes = 1024;
        window.present(downloading);
        QCOMPARE(probe.shownText("update-transferred"), QStringLiteral("0 B / 1.0 KB"));
        QCOMPARE(probe.shownText("update-percentage"), QStringLiteral("0%"));
        // Without a total there is nothing to take a percentage of, so the text gives just the
        // amount received: 1536 / 1024 = 1.5 KB.
        downloading.receivedBytes = 1536;
        downloading.totalBytes = -1;
        window.present(downloading);
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(probe.shownText("update-transferred"), QStringLiteral("已下载 1.5 KB"));
        // More bytes than announced must stop at full: 5000 of 1000 would be 500%, but the bar
        // holds 1000 and the text says 100%.
        downloading.receivedBytes = 5000;
        downloading.totalBytes = 1000;
        window.present(downloading);
        QCOMPARE(bar->value(), 1000);
        QCOMPARE(probe.shownText("update-percentage"), QStringLiteral("100%"));

        UpdateState kept = stateOf(12, false);
        // With no message in the state, stage 12 falls back to a text of its own, so the window
        // still says that the old version was restored.
        kept.message.clear();
        window.present(kept);
        QCOMPARE(probe.shownText("update-message"), QStringLiteral("已恢复原版本。可以重试更新。"));
        UpdateState bare = stateOf(3, false);
        // Empty notes hide their label, whereas an invalid date keeps the release line and puts a
        // "not yet released" wording in place of the date.
        bare.notes.clear();
        bare.releaseDate = QDate();
        window.present(bare);
        QCOMPARE(probe.shownText("update-notes"), QStringLiteral("<hidden>"));
        QCOMPARE(probe.shownText("update-release"), QStringLiteral("版本 1.3.0    发布时间 待发布"));

        // A version shows as typed, never as markup.
        UpdateState marked = stateOf(6, false);
        marked.version = QStringLiteral("<b>2</b>");
        window.present(marked);
        QCOMPARE(probe.shownText("update-message"), QStringLiteral("版本 <b>2</b> 已下载并完成校验。"));
        // QLabel's default format guesses from the content and would take the tags for rich text,
        // showing a bold 2. Plain text has to be set explicitly.
        QCOMPARE(probe.labelNamed("update-message")->textFormat(), Qt::PlainText);
        // Stage 11 copies the version into a second label, which needs the same protection.
        marked.stage = 11;
        window.present(marked);
        QCOMPARE(probe.labelNamed("update-current-version")->textFormat(), Qt::PlainText);
        QCOMPARE(probe.labelNamed("update-current-version")->text(), QStringLiteral("当前版本 <b>2</b>"));
    }

    // Covers the values on both sides of a unit change. Negative counts are shown as zero, and
    // whole bytes carry no decimal.
    void byteCounts_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("-5") << qint64(-5) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // One byte short of a megabyte is 1023.999 KB. The unit is chosen before rounding to one
        // decimal, so the result reads 1024.0 KB and not 1.0 MB.
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
    }

    void byteCounts() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(application::updateByteText(bytes), text);
    }

    // These are the stages from preparing to starting the new version, when the window also offers
    // no button.
    void busyStagesRefuseClosing_data() {
        QTest::addColumn<int>("stage");
        QTest::newRow("8") << 8;
        QTest::newRow("9") << 9;
        QTest::newRow("10") << 10;
    }

    void busyStagesRefuseClosing() {
        QFETCH(int, stage);
        // Created on the heap because this test leaves deletion on close in place. The QPointer
        // turns null when the window is destroyed, which makes the deletion observable.
        auto* window = new UpdateWindow(nullptr, releaseIdentity());
        QPointer<UpdateWindow> guard(window);
        int closed = 0;
        window->onClosed = [&] { ++closed; };
        window->present(stateOf(stage, false));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window, kExposeTimeoutMs));
        // Two ways of closing are tried, the Escape key and close(), which returns false when the
        // close event is refused.
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!window->close());
        // Lets events queued by the two attempts run, so that a delayed close would show up in the
        // checks below.
        QCoreApplication::processEvents();
        QVERIFY(guard && window->isVisible());
        QCOMPARE(closed, 0);

        // Once the update has succeeded it closes, once, and deletes itself.
        window->present(stateOf(11, false));
        QTest::keyClick(window, Qt::Key_Escape);
        // onClosed has already run when the key click returns, while the deletion follows through
        // the event loop and therefore has to be polled.
        QCOMPARE(closed, 1);
        QTRY_VERIFY(!guard);
    }

    void sameStageKeepsTheFocus() {
        UpdateWindow window(nullptr, releaseIdentity());
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.present(stateOf(3, false));
        window.show();
        // QApplication::focusWidget() is null unless a window of the application is active, so
        // exposure alone would not be enough here.
        QVERIFY(QTest::qWaitForWindowActive(&window, kExposeTimeoutMs));
        Probe probe(window);
        // A new stage puts the focus on the secondary button, so pressing a key by habit does not
        // start a download.
        QCOMPARE(QApplication::focusWidget(), probe.secondary);
        probe.primary->setFocus(Qt::TabFocusReason);
        // Presenting the same stage again, as repeated updates do, must not pull the focus away
        // from the button the user has moved to.
        window.present(stateOf(3, false));
        QCOMPARE(QApplication::focusWidget(), probe.primary);
        // A change of stage resets the focus to the secondary button, even though the user had
        // chosen the primary before.
        window.present(stateOf(7, false));
        QCOMPARE(QApplication::focusWidget(), probe.secondary);
    }

    // The risk is CR LF being counted as two breaks, which would give three lines for the first
    // row. The mixed row has three breaks and so four lines, and an empty line between two LFs
    // still counts.
    void lineEndsBreakOnce_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::newRow("CR LF") << QStringLiteral("一\r\n二") << 2;
        QTest::newRow("CR") << QStringLiteral("一\r二") << 2;
        QTest::newRow("LF") << QStringLiteral("一\n二") << 2;
        QTest::newRow("all three") << QStringLiteral("一\r\n二\r三\n四") << 4;
        QTest::newRow("empty line kept") << QStringLiteral("一\n\n二") << 3;
    }

    void lineEndsBreakOnce() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        // 19.8 is the height of one line, as the expected heights below are multiples of it.
        application::detail::UpdateBodyLabel label(19.8, nullptr);
        label.setText(text);
        int count = 0;
        // At a width of 400 these one-character lines do not wrap, so the count reflects the line
        // ends alone. The total is rounded up to whole pixels: two lines give 39.6 and so 40, four
        // give 79.2 and so 80.
        QCOMPARE(label.textHeight(400, &count), int(std::ceil(lines * 19.8)));
        QCOMPARE(count, lines);
        // A width of 0 is treated as 1, so a layout asking before it has any width still gets a
        // height.
        QCOMPARE(label.heightForWidth(0), label.textHeight(1));
        // The minimum is one line, 19.8 rounded up to 20, with no minimum width, so the label can
        // shrink and wrap.
        QCOMPARE(label.minimumSizeHint(), QSize(0, 20));
    }
};

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(UpdateWindowTest)
#include "tst_update_window.moc"
