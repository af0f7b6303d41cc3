// Toast and error dialog, from construction to their first paint, beside a plain QLabel window
// showing the same text in the same run. The goal is one frame at 60 Hz (16.7 ms).
//
//   QT_QPA_PLATFORM=offscreen build-release/bench/bench_dialogs
//   scripts/with-x11.sh -- env QT_QPA_PLATFORM=xcb build-release/bench/bench_dialogs

#include "bench_first_paint.h"

#include "application/utility_windows.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>

#include <memory>

using namespace sorvani;

namespace {

using bench::untilFirstPaint;

const QRect kArea(0, 0, 1280, 800);

} // namespace

int main(int argc, char** argv) {
    // The platform's notes about windows it cannot raise or exclude are not figures.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication application(argc, argv);
    const int repetitions = bench::smokeRun(argc, argv) ? 2 : 30;
    const QString message = QStringLiteral("已保存到 /home/user/Pictures/Sorvani 2026-12-27 10.15.32.png");
    const QString details = QStringLiteral("a.png：仅支持 PNG、JPEG，或图片无法读取。\nb.png：太大");

    const double label = untilFirstPaint(repetitions, [&] {
        auto window = std::make_unique<QLabel>(message);
        window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        window->setWordWrap(true);
        window->adjustSize();
        return std::unique_ptr<QWidget>(std::move(window));
    });
    const double toast = untilFirstPaint(repetitions, [&] {
        auto window = std::make_unique<application::ToastWindow>(message, false, 0, nullptr, nullptr,
                                                                 nullptr, QString(), nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->placeIn(kArea);
        return std::unique_ptr<QWidget>(std::move(window));
    });
    const double errorToast = untilFirstPaint(repetitions, [&] {
        auto window = std::make_unique<application::ToastWindow>(
            message, true, 2, [] {}, [] {}, nullptr, details, nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->placeIn(kArea);
        return std::unique_ptr<QWidget>(std::move(window));
    });
    const double dialog = untilFirstPaint(repetitions, [&] {
        auto window = std::make_unique<ui::ErrorDialog>(message, 2, details, [] {}, [] {});
        window->placeIn(kArea);
        return std::unique_ptr<QWidget>(std::move(window));
    });

    bench::printFigure("plain QLabel window, construction to first paint", label);
    bench::printRatio("toast, construction to first paint", toast, label);
    bench::printRatio("error toast with details, construction to first paint", errorToast, label);
    bench::printRatio("error dialog with details, construction to first paint", dialog, label);
    return 0;
}
