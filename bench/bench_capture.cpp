// Screen capture and the window candidate list against the bare X requests beneath them.
//
// Each capture is printed beside a plain xcb_get_image of the same root area in the same run
// (the goal is a ratio within 1.2). On a root of at least 3840x2160 both the 1920x1080 and the
// 3840x2160 cases run; the CTest smoke run uses the harness's 1920x1080 screen. Full figures:
//
//   scripts/with-x11.sh --screen 3840x2160x24 -- env QT_QPA_PLATFORM=xcb build/bench/bench_capture

#include "bench_support.h"

#include "platform/windows_platform.h"
#include "platform/x11/x11_windows.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace sorvani;

namespace {

void bareGetImage(const QRect& device) {
    xcb_connection_t* connection = platform::x11::connection();
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, platform::x11::rootWindow(),
                      std::int16_t(device.x()), std::int16_t(device.y()),
                      std::uint16_t(device.width()), std::uint16_t(device.height()), ~0u),
        nullptr);
    std::free(reply);
}

bool benchCapture(int repetitions, QScreen* screen, const QRect& logicalArea, const char* name) {
    const platform::CapturedScreen probe = platform::captureScreen(screen, logicalArea);
    if (probe.image.isNull()) {
        std::fprintf(stderr, "capture failed: %s\n", qPrintable(probe.error));
        return false;
    }
    const QRect device(QPoint(0, 0), probe.image.size());
    // Rounds alternate between the two, so both meet the same heap and server state.
    double capture = 0.0;
    double baseline = 0.0;
    for (int round = 0; round < repetitions; ++round) {
        const double captureRound = bench::bestMilliseconds(1, [&] {
            const platform::CapturedScreen captured = platform::captureScreen(screen, logicalArea);
            if (captured.image.isNull())
                std::abort();
        });
        const double baselineRound = bench::bestMilliseconds(1, [&] { bareGetImage(device); });
        capture = round == 0 ? captureRound : std::min(capture, captureRound);
        baseline = round == 0 ? baselineRound : std::min(baseline, baselineRound);
    }
    bench::printRatio(std::string("captureScreen ") + name + " (baseline: xcb_get_image)", capture,
                      baseline);
    return true;
}

// Fifty mapped windows of another client, then the candidate list of the screen.
bool benchCandidates(int repetitions, QScreen* screen) {
    QString error;
    const platform::x11::PrivateConnection other = platform::x11::openPrivateConnection(&error);
    if (!other) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    std::vector<xcb_window_t> windows;
    for (int index = 0; index < 50; ++index) {
        const xcb_window_t window = xcb_generate_id(other.get());
        const std::uint32_t background = 0x204060u + std::uint32_t(index) * 0x010101u;
        xcb_create_window(other.get(), XCB_COPY_FROM_PARENT, window, other.root,
                          std::int16_t(20 + index * 30), std::int16_t(20 + index * 15), 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL,
                          &background);
        xcb_map_window(other.get(), window);
        windows.push_back(window);
    }
    platform::x11::roundTrip(other.get());
    std::size_t listed = 0;
    const double elapsed = bench::bestMilliseconds(
        repetitions, [&] { listed = platform::windowCandidatesForScreen(screen).size(); });
    char name[96];
    std::snprintf(name, sizeof name, "windowCandidatesForScreen, 50 windows (%zu listed)", listed);
    bench::printFigure(name, elapsed);
    for (const xcb_window_t window : windows)
        xcb_destroy_window(other.get(), window);
    platform::x11::roundTrip(other.get());
    return listed >= 50;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    QGuiApplication application(argc, argv);
    if (!platform::x11::available()) {
        std::fprintf(stderr, "%s\n", qPrintable(platform::x11::unavailableText()));
        return 1;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const int repetitions = smoke ? 1 : 30;
    const QSize size = screen->size() * screen->devicePixelRatio();
    bool ok = true;
    if (size.width() >= 3840 && size.height() >= 2160) {
        ok = benchCapture(repetitions, screen, QRect(0, 0, 1920, 1080), "1920x1080 area") && ok;
        ok = benchCapture(repetitions, screen, QRect(), "3840x2160 root") && ok;
    } else {
        ok = benchCapture(repetitions, screen, QRect(), "1920x1080 root") && ok;
    }
    ok = benchCandidates(smoke ? 1 : 50, screen) && ok;
    return ok ? 0 : 1;
}
