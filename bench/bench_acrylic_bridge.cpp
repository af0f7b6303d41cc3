// The acrylic bridge library under xcompmgr: from SorvaniAcrylicCreate for the tray menu's
// window to the first content update on the screen, at scale 1 and 2, beside the menu's own
// render() of that content in the same run (the goal: one 60 Hz frame, 16.7 ms), and beside
// the opaque menu's own show to the screen, which the compositor's latency bounds alike.
//
//   scripts/with-x11.sh --compositor -- env QT_QPA_PLATFORM=xcb build/bench/bench_acrylic_bridge
//
// The program runs itself once per scale, since Qt reads its scale factor at start-up.

#include "bench_support.h"

#include "platform/acrylic_backdrop.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11_windows.h"
#include "ui/popup_menu.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace sorvani;

namespace {

// The menu's own backdrop is not wanted here: the bridge under test draws it. Refusing it
// instead gives the opaque menu.
class SilentBinding final : public ui::AcrylicBinding {
public:
    explicit SilentBinding(bool accept)
        : accept(accept) {}
    bool attach(quint64) override { return accept; }
    bool update(const QImage&) override { return true; }
    void suspend() override {}
    void reset() override {}
    QString error() const override { return {}; }

private:
    bool accept;
};

void addTrayRows(ui::PopupMenu& menu) {
    struct Row {
        const char* text;
        const char* detail;
    };
    const Row rows[] = {
        {"截图\tF1", "选取当前屏幕中的区域"},
        {"置顶图片\tAlt+Q", "先在桌面或文件夹选中图片，或复制图片"},
        {"打开图片并置顶…", nullptr},
        {"继续上次截图", nullptr},
        {"隐藏置顶图片", nullptr},
        {nullptr, nullptr},
        {"设置…", nullptr},
        {"检查更新…", nullptr},
        {"关于 Sorvani", nullptr},
        {"退出 Sorvani", nullptr},
    };
    auto* heading = new QAction(QStringLiteral("Sorvani"), &menu);
    heading->setProperty("menuHeading", true);
    menu.addAction(heading);
    for (const Row& row : rows) {
        if (!row.text) {
            menu.addSeparator();
            continue;
        }
        auto* action = new QAction(QString::fromUtf8(row.text), &menu);
        if (row.detail)
            action->setProperty("menuDetail", QString::fromUtf8(row.detail));
        menu.addAction(action);
    }
    auto* note = new QAction(QStringLiteral("置顶图片和最近截图仅在本次运行保留"), &menu);
    note->setProperty("menuNote", true);
    menu.addAction(note);
}

// The content as the menu renders it for its backdrop.
QImage renderContent(ui::PopupMenu& menu) {
    const qreal ratio = menu.devicePixelRatioF();
    QImage content(qRound(menu.width() * ratio), qRound(menu.height() * ratio),
                   QImage::Format_ARGB32_Premultiplied);
    content.setDevicePixelRatio(ratio);
    content.fill(Qt::transparent);
    menu.render(&content, QPoint(), QRegion(), QWidget::DrawChildren);
    return content;
}

QRgb rootPixel(const platform::x11::PrivateConnection& server, const QPoint& point) {
    const QImage pixel = platform::x11::captureRoot(server.get(), server.root,
                                                    QRect(point, QSize(1, 1)));
    return pixel.isNull() ? 0 : pixel.pixel(0, 0) & 0xFFFFFF;
}

// Processes events until the screen shows `color` at `point` (or, with `shown` false, until
// it no longer does); false after five seconds.
bool waitForScreen(const platform::x11::PrivateConnection& server, const QPoint& point,
                   QRgb color, bool shown = true) {
    QElapsedTimer deadline;
    deadline.start();
    while ((rootPixel(server, point) == color) != shown) {
        QApplication::processEvents();
        if (deadline.hasExpired(5000))
            return false;
    }
    return true;
}

std::unique_ptr<ui::PopupMenu> trayMenu(bool acrylic) {
    ui::PopupMenuBackdrop system;
    system.compositingActive = [] { return true; };
    system.binding = std::make_unique<SilentBinding>(acrylic);
    auto menu = std::make_unique<ui::PopupMenu>(std::move(system));
    addTrayRows(*menu);
    return menu;
}

// The opaque menu from show() until its panel is on the screen: what showing costs without
// any backdrop.
double opaqueShowToScreen(const platform::x11::PrivateConnection& server, int repetitions,
                          const QPoint& probe) {
    const std::unique_ptr<ui::PopupMenu> menu = trayMenu(false);
    menu->popupPanel(QPoint(80, 60));
    menu->hide();
    QApplication::processEvents();
    double best = 0;
    for (int round = 0; round < repetitions; ++round) {
        const auto start = std::chrono::steady_clock::now();
        menu->show();
        if (!waitForScreen(server, probe, 0xF9F9F9))
            return -1;
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        best = round == 0 ? elapsed : std::min(best, elapsed);
        menu->hide();
        // The next round starts from a screen without the panel.
        if (!waitForScreen(server, probe, 0xF9F9F9, false))
            return -1;
    }
    return best;
}

int runScale(int repetitions) {
    platform::x11::PrivateConnection server = platform::x11::openPrivateConnection();
    if (!server || !platform::compositingActive()) {
        std::fprintf(stderr, "bench_acrylic_bridge needs X11 and a compositing manager\n");
        return 1;
    }
    const std::unique_ptr<ui::PopupMenu> acrylicMenu = trayMenu(true);
    ui::PopupMenu& menu = *acrylicMenu;
    menu.popupPanel(QPoint(80, 60));
    QApplication::processEvents();
    const qreal ratio = menu.devicePixelRatioF();
    QImage content = renderContent(menu);
    menu.hide();
    QApplication::processEvents();

    // A mark in the content's margin tells when the content reaches the screen.
    const QRect mark(qRound(3 * ratio), qRound(20 * ratio), 4, 4);
    content.setDevicePixelRatio(1);
    QPainter(&content).fillRect(mark, QColor(0xFF, 0x00, 0xFF));
    content.setDevicePixelRatio(ratio);
    const QPoint probe = menu.panelGlobalGeometry().topLeft() * ratio + mark.center();

    platform::AcrylicBackdrop bridge(QStringLiteral(SORVANI_ACRYLIC_BRIDGE));
    double createToScreen = 0;
    double updateShown = 0;
    for (int round = 0; round < repetitions; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!bridge.attach(quint64(menu.winId()))) {
            std::fprintf(stderr, "attach failed: %s\n", qPrintable(bridge.error()));
            return 1;
        }
        menu.show();
        if (!bridge.update(content))
            return 1;
        if (!waitForScreen(server, probe, 0xFF00FF)) {
            std::fprintf(stderr, "the content never reached the screen\n");
            return 1;
        }
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        createToScreen = round == 0 ? elapsed : std::min(createToScreen, elapsed);
        // A further update of the same size while shown.
        const double again = bench::bestMilliseconds(1, [&] { bridge.update(content); });
        updateShown = round == 0 ? again : std::min(updateShown, again);
        menu.hide();
        bridge.reset();
        // The next round starts from a screen without the mark.
        if (!waitForScreen(server, probe, 0xFF00FF, false)) {
            std::fprintf(stderr, "the content never left the screen\n");
            return 1;
        }
    }
    menu.show();
    QApplication::processEvents();
    const double render = bench::bestMilliseconds(repetitions, [&] { renderContent(menu); });
    menu.hide();
    QApplication::processEvents();
    const double opaqueShow = opaqueShowToScreen(server, repetitions, probe);
    if (opaqueShow < 0) {
        std::fprintf(stderr, "the opaque menu never reached the screen\n");
        return 1;
    }

    const std::string size = std::to_string(content.width()) + "x" +
                             std::to_string(content.height()) + " at scale " +
                             std::to_string(qRound(ratio));
    bench::printRatio("Create to first Update on screen " + size + " (baseline: render())",
                      createToScreen, render);
    bench::printRatio("Create to first Update on screen " + size + " (baseline: opaque show)",
                      createToScreen, opaqueShow);
    bench::printRatio("Update while shown " + size + " (baseline: render())", updateShown,
                      render);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    bool child = false;
    for (int index = 1; index < argc; ++index)
        child = child || std::strcmp(argv[index], "--scale-run") == 0;
    if (child) {
        QApplication application(argc, argv);
        return runScale(smoke ? 2 : 20);
    }
    // Qt reads its scale factor once, at start-up: one run of this program per scale.
    QCoreApplication application(argc, argv);
    int status = 0;
    for (const char* scale : {"1", "2"}) {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments{QStringLiteral("--scale-run")};
        if (smoke)
            arguments << QStringLiteral("--smoke");
        run.start(QCoreApplication::applicationFilePath(), arguments);
        if (!run.waitForFinished(120000) || run.exitStatus() != QProcess::NormalExit ||
            run.exitCode() != 0)
            status = 1;
    }
    return status;
}
