// The error dialog under a window manager: the frame arrives after the window is mapped, and
// the framed window is what ends up centred in the area.

#include "ui/error_dialog.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>

using sorvani::ui::ErrorDialog;

class ErrorDialogX11Test : public QObject {
    Q_OBJECT
private slots:
    void placedAgainOnceTheFrameIsKnown() {
        ErrorDialog dialog(QStringLiteral("保存失败"), 0, {}, nullptr, nullptr);
        const QRect area(100, 80, 1200, 800);
        dialog.placeIn(area);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.frameGeometry().width() > dialog.width(), kExposeTimeoutMs);
        const int extraWidth = dialog.frameGeometry().width() - dialog.width();
        QTRY_COMPARE(dialog.width(), 460 - extraWidth);
        QTRY_COMPARE(dialog.frameGeometry().x(),
                     (area.left() + area.right()) / 2 - dialog.frameGeometry().width() / 2);
        const int middle = area.top() + (3 * area.height() + 5) / 10;
        QTRY_COMPARE(dialog.frameGeometry().y(), middle - dialog.frameGeometry().height() / 2);
    }
};

QTEST_MAIN(ErrorDialogX11Test)
#include "tst_error_dialog_x11.moc"
