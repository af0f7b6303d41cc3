// The about window: keyboard focus, copying the address, the confirmation's timing, the build's
// date line, the link and closing.

#include "application/utility_windows.h"
#include "support/window_waits.h"
#include "ui/design.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using namespace sorvani;
using application::AboutWindow;
using application::RuntimeIdentity;

namespace {

// Stands in for the browser: QDesktopServices calls a URL handler by slot name, so open must stay
// a slot that takes a QUrl. The URLs are kept in the order they arrive, so a link that opened
// twice would show as two entries.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// A release date is set for Release alone. The other environments keep the default, invalid QDate,
// which dateLine expects to read as 待发布.
RuntimeIdentity identityOf(RuntimeIdentity::Environment environment) {
    RuntimeIdentity identity;
    identity.environment = environment;
    identity.buildNumber = 67;
    if (environment == RuntimeIdentity::Release)
        identity.releaseDate = QDate(2026, 11, 30);
    return identity;
}

// Shows the window and looks its buttons up by object name; a renamed button leaves a null pointer
// here. The destructor deletes through the QPointer, so a window that has already deleted itself
// is not deleted twice.
struct Shown {
    explicit Shown(AboutWindow* window) : window(window) {
        window->show();
        website = window->findChild<QPushButton*>("about-website");
        copy = window->findChild<QPushButton*>("about-copy-website");
    }
    ~Shown() { delete window.data(); }
    QPointer<AboutWindow> window;
    QPushButton* website = nullptr;
    QPushButton* copy = nullptr;
};

// Compares icon identity and not pixels: QIcon::cacheKey matches for icons that share their data.
// The name, colour and flag given here must therefore equal those the window uses for its check.
bool showsCheck(QPushButton* button) {
    return button->icon().cacheKey() ==
           ui::icon(QStringLiteral("check"), ui::rgba("#53651D"), false).cacheKey();
}

} // namespace

class AboutWindowTest : public QObject {
    Q_OBJECT
private slots:
    void tabCyclesTheTwoButtons() {
        Shown about(new AboutWindow);
        QVERIFY(QTest::qWaitForWindowActive(about.window, kExposeTimeoutMs));
        // Focus starts on the window itself and on neither button, which is why the first Tab
        // lands on the website button.
        QCOMPARE(QApplication::focusWidget(), about.window.data());
        QTest::keyClick(about.window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), about.website);
        QTest::keyClick(about.window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), about.copy);
        QTest::keyClick(about.window, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), about.website);

        // A second window gives an untouched focus state, so Backtab is tested from the window
        // itself and not from wherever the Tabs above ended.
        Shown fresh(new AboutWindow);
        QVERIFY(QTest::qWaitForWindowActive(fresh.window, kExposeTimeoutMs));
        QTest::keyClick(fresh.window, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), fresh.copy);
    }

    void returnCopiesOnlyOnTheCopyButton() {
        Shown about(new AboutWindow);
        QVERIFY(QTest::qWaitForWindowActive(about.window, kExposeTimeoutMs));
        // Known text goes in first, so a Return that copied by mistake would be seen. At this
        // point the window has the focus, not the copy button.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(about.window, Qt::Key_Return);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        about.copy->setFocus(Qt::TabFocusReason);
        QTest::keyClick(about.copy, Qt::Key_Return);
        QCOMPARE(QGuiApplication::clipboard()->text(), AboutWindow::website().toString());
        QVERIFY(showsCheck(about.copy));
        QCOMPARE(about.copy->toolTip(), QStringLiteral("已复制"));
    }

    void checkLastsUntil1500MsAfterTheSecondClick() {
        Shown about(new AboutWindow);
        QVERIFY(QTest::qWaitForWindowExposed(about.window, kExposeTimeoutMs));
        about.copy->click();
        // The second click comes 1000 ms into the first 1500 ms. If it did not restart the time,
        // the check would vanish about 500 ms after that click and the lower limit below would
        // fail.
        QTest::qWait(1000);
        QVERIFY(showsCheck(about.copy));
        about.copy->click();
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        // The timer may only fire late, never early.
        while (showsCheck(about.copy) && sinceSecond.elapsed() < 5000)
            QTest::qWait(10);
        // The lower limit is 10 ms short of 1500 because the clock starts just after the click. If
        // the check never went, the loop would end at 5000 ms and the next line would fail.
        QVERIFY2(sinceSecond.elapsed() >= 1490, qPrintable(QString::number(sinceSecond.elapsed())));
        QVERIFY(!showsCheck(about.copy));
        QCOMPARE(about.copy->toolTip(), QStringLiteral("复制官网地址"));
    }

    void dateLine_data() {
        QTest::addColumn<int>("environment");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("date");
        QTest::newRow("release") << int(RuntimeIdentity::Release) << "版本 1.2.0" << "发布时间 2026年11月30日";
        QTest::newRow("test") << int(RuntimeIdentity::Test) << "版本 1.2.0-test.67" << "发布时间 待发布";
        QTest::newRow("development") << int(RuntimeIdentity::Development) << "版本 1.2.0-dev.67" << "发布时间 待发布";
    }

    void dateLine() {
        QFETCH(int, environment);
        QFETCH(QString, version);
        QFETCH(QString, date);
        AboutWindow window(nullptr, identityOf(RuntimeIdentity::Environment(environment)));
        QStringList texts;
        for (QLabel* label : window.findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.contains(version), qPrintable(texts.join('|')));
        QVERIFY(texts.contains(date));
        QVERIFY(texts.contains(QStringLiteral("面向日常办公的轻量屏幕助手")));
    }

    void linkOpensTheWebsite() {
        LinkCatcher catcher;
        // The handler is process-wide and must be in place before the click, or the desktop would
        // be asked to open the address.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        Shown about(new AboutWindow);
        QCOMPARE(about.website->text(), AboutWindow::website().host());
        QCOMPARE(AboutWindow::website().scheme(), QStringLiteral("https"));
        QCOMPARE(AboutWindow::website().path(), QStringLiteral("/"));
        about.website->click();
        // Unset before the last comparison, because a failing QCOMPARE returns from the function
        // at once.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.opened, QList<QUrl>{AboutWindow::website()});
    }

    void escapeClosesAndDeletes() {
        auto* window = new AboutWindow;
        QPointer<AboutWindow> guard(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window, kExposeTimeoutMs));
        QTRY_COMPARE(window->frameGeometry().width(), 360);
        QTest::keyClick(window, Qt::Key_Escape);
        // Nothing here deletes the window: Escape has to. The check is repeated while events run,
        // so a deferred deletion counts too.
        QTRY_VERIFY(!guard);
    }
};

QTEST_MAIN(AboutWindowTest)
#include "tst_about_window.moc"
