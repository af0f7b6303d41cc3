// On a real X server with a window manager: the toolbar's first hint bubble is marked for other
// clients as kept out of captures, and showing it takes the focus from nobody.

#include "support/window_waits.h"
#include "ui/toolbar.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

using namespace sorvani;

namespace {

QWidget* hintWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("sorvani-tool-discovery"))
            return widget;
    }
    return nullptr;
}

QByteArray xprop(WId window, const char* property) {
    QProcess process;
    process.start(QStringLiteral("xprop"),
                  {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(property)});
    if (!process.waitForFinished(10000))
        return {};
    return process.readAllStandardOutput().trimmed();
}

} // namespace

class ToolbarHintsX11Test : public QObject {
    Q_OBJECT

private slots:
    void firstHintIsKeptOutOfCapturesAndTakesNoFocus() {
        QTest::failOnWarning(
            QRegularExpression("requires a separate top-level window|Exclude control window"));
        QWidget editor;
        editor.setGeometry(100, 100, 400, 300);
        editor.show();
        editor.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&editor, kExposeTimeoutMs));

        ui::Toolbar toolbar;
        toolbar.setEditorWindow(&editor);
        toolbar.setContext(1);
        toolbar.setState(Tool::None, defaultStyle(Tool::None), false, false, false, 1, false,
                         false);
        toolbar.positionNear(QRect(120, 120, 300, 150),
                             QGuiApplication::primaryScreen()->availableGeometry());
        toolbar.setAttribute(Qt::WA_ShowWithoutActivating);
        toolbar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toolbar, kExposeTimeoutMs));

        QTRY_VERIFY_WITH_TIMEOUT(hintWindow() && hintWindow()->isVisible(), kExposeTimeoutMs);
        QWidget* hint = hintWindow();
        QVERIFY(QTest::qWaitForWindowExposed(hint, kExposeTimeoutMs));
        QCOMPARE(xprop(hint->winId(), "SORVANI_CAPTURE_EXCLUDED"),
                 QByteArray("SORVANI_CAPTURE_EXCLUDED(CARDINAL) = 1"));
        QTest::qWait(200); // give the window manager time to hand out focus, if it would
        QCOMPARE(QApplication::activeWindow(), &editor);
        QVERIFY(!hint->isActiveWindow());
    }
};

QTEST_MAIN(ToolbarHintsX11Test)
#include "tst_toolbar_hints_x11.moc"
