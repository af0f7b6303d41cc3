// The capture key as a user feels it: from `xdotool key F1` to the capture editor mapped and
// painted over a busy desktop, read from outside the program (the screen's pixels change),
// median of 10, on a 1920x1080 and a 3840x2160 screen. Beside it, from the same run: the same
// xdotool key that nothing answers (the harness's own cost) and one bare read of the whole
// screen (the least any capture must do).
//
// Without arguments it runs itself once per screen size under scripts/with-x11.sh --wm.

#include "bench_support.h"

#include "testkit/program_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using sorvani::testing::ProgramFixture;

namespace {

// Takes its list by value, so the sort leaves the caller's samples in run order. The list must
// hold at least one value. Ten runs sort to indexes 0 to 9 and give the mean of entries 4 and 5; a
// smoke run's single value is returned as it is.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double elapsedMs(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

// Blocks until xdotool has exited, so a clock started before this call also counts launching and
// ending that process. The F12 figure measures the same cost on its own.
void xdotoolKey(const char* key) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QLatin1String(key)});
}

// The benchmark's own X connection, separate from the program under test, so it sees just what the
// server shows. The member order matters: display is opened first because the initializers after
// it read it. When it cannot be opened the sizes stay 0, and the caller must check display before
// painting or reading.
struct Screen {
    Display* display = XOpenDisplay(nullptr);
    Window root = display ? DefaultRootWindow(display) : 0;
    int width = display ? DisplayWidth(display, DefaultScreen(display)) : 0;
    int height = display ? DisplayHeight(display, DefaultScreen(display)) : 0;
    // The compared corner holds 240 x 80 = 19200 pixels, small enough to read again and again
    // while polling. The 200 changed pixels that count as painted are about one percent of it.
    static constexpr int stripWidth = 240;
    static constexpr int stripHeight = 80;
    // The corner as it looked before the program started, filled by paintBusyDesktop. The strip
    // comparisons mean nothing until then.
    std::vector<unsigned long> desktop;

    ~Screen() {
        if (display)
            XCloseDisplay(display);
    }

    // A noisy desktop on the root window itself: no window to pick, every pixel busy.
    void paintBusyDesktop() {
        const int depth = DefaultDepth(display, DefaultScreen(display));
        Pixmap pixmap = XCreatePixmap(display, root, width, height, depth);
        // This read serves to get an image in the server's own pixel layout; the loop below
        // overwrites its whole content.
        XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
        // The fixed seed gives the same noise on each run, so figures from different runs meet the
        // same desktop.
        QRandomGenerator random(7);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                XPutPixel(image, x, y, random.generate() & 0xffffff);
        }
        GC gc = XCreateGC(display, pixmap, 0, nullptr);
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(display, gc);
        XDestroyImage(image);
        // As the root's background, the noise is repainted by the server itself wherever a window
        // goes away. That is what lets desktopBack become true again after an editor closes.
        XSetWindowBackgroundPixmap(display, root, pixmap);
        // Setting a background does not redraw the window; clearing it does.
        XClearWindow(display, root);
        // The server keeps the background for the root, so our handle on the pixmap can go now.
        XFreePixmap(display, pixmap);
        XSync(display, False);
        // Read back from the screen rather than taken from the image, so later strips are compared
        // with pixels that came the same way.
        desktop = strip();
    }

    // The top-left corner, where a fresh capture editor draws its frame and size label over
    // the whole-screen preselection.
    std::vector<unsigned long> strip() const {
        std::vector<unsigned long> pixels;
        // Reading the root window also returns the windows lying over it, which is how the editor
        // of another process shows up here.
        XImage* image = XGetImage(display, root, 0, 0, stripWidth, stripHeight, AllPlanes, ZPixmap);
        if (!image)
            return pixels;
        for (int y = 0; y < stripHeight; ++y) {
            for (int x = 0; x < stripWidth; ++x)
                pixels.push_back(XGetPixel(image, x, y));
        }
        XDestroyImage(image);
        return pixels;
    }

    // Both strips are stored row by row, so equal indexes are the same screen position. A failed
    // read gives an empty strip, whose size differs, and counts as 0 changes.
    int changedPixels() const {
        const std::vector<unsigned long> now = strip();
        if (now.size() != desktop.size())
            return 0;
        int changed = 0;
        for (size_t i = 0; i < now.size(); ++i)
            changed += now[i] != desktop[i];
        return changed;
    }

    // Painted: the frame and the label show; a mapped window not yet painted shows the desktop.
    bool editorPainted() const { return changedPixels() >= 200; }
    // Exact equality is required: a single leftover pixel of the editor keeps the wait going.
    bool desktopBack() const { return changedPixels() == 0; }

    // XGetImage returns once the pixels have arrived, so the time covers the transfer too. The
    // clock is read before the image is freed.
    double grabWholeScreenMs() const {
        QElapsedTimer clock;
        clock.start();
        XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
        const double spent = elapsedMs(clock);
        if (image)
            XDestroyImage(image);
        return spent;
    }
};

// Polls with half a millisecond of sleep between checks, so a change is noticed late by up to that
// sleep plus the time of one check. The timeout is tested between checks, and a slow check can run
// past it.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (done())
            return true;
        QThread::usleep(500);
    }
    return false;
}

int child(bool smoke) {
    Screen screen;
    if (!screen.display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    // Must come before the program starts, or the reference strip could already contain one of its
    // windows.
    screen.paintBusyDesktop();
    ProgramFixture fixture(QStringLiteral(SORVANI_PROGRAM));
    fixture.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess* program = fixture.start({});
    if (!fixture.waitUntilListening()) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    // The key is grabbed once start-up ran: press until the first editor shows.
    bool ready = false;
    // Gives up after 40 presses with up to 500 ms of waiting after each, about 20 seconds plus the
    // xdotool launches. This first editor is a warm-up and is not timed.
    for (int attempt = 0; attempt < 40 && !ready; ++attempt) {
        xdotoolKey("F1");
        ready = waitFor([&] { return screen.editorPainted(); }, 500);
    }
    if (!ready) {
        std::fprintf(stderr, "no capture editor appeared\n%s\n",
                     program->readAllStandardError().constData());
        return 1;
    }
    xdotoolKey("Escape");
    if (!waitFor([&] { return screen.desktopBack(); }, 5000)) {
        std::fprintf(stderr, "the capture editor did not close\n");
        return 1;
    }
    const int runs = smoke ? 1 : 10;
    std::vector<double> captures;
    std::vector<double> bareKeys;
    std::vector<double> grabs;
    for (int run = 0; run < runs; ++run) {
        QThread::msleep(300);
        QElapsedTimer clock;
        // Started before xdotool is launched, so the capture figure includes the harness cost that
        // the F12 figure shows separately.
        clock.start();
        xdotoolKey("F1");
        if (!waitFor([&] { return screen.editorPainted(); }, 5000)) {
            std::fprintf(stderr, "run %d: no capture editor\n", run);
            return 1;
        }
        captures.push_back(elapsedMs(clock));
        xdotoolKey("Escape");
        if (!waitFor([&] { return screen.desktopBack(); }, 5000)) {
            std::fprintf(stderr, "run %d: the editor stayed\n", run);
            return 1;
        }
        QThread::msleep(100);
        clock.restart();
        xdotoolKey("F12");
        // One strip read whose result is not needed: the F1 path reads the strip at least once as
        // well, so both figures carry that cost.
        screen.editorPainted();
        bareKeys.push_back(elapsedMs(clock));
        grabs.push_back(screen.grabWholeScreenMs());
    }
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    sorvani::bench::printRatio("F1 to capture editor painted, " + size + " (median)",
                               median(captures), median(bareKeys));
    sorvani::bench::printRatio("  whole-screen read, " + size + " (median)", median(grabs),
                               median(bareKeys));
    // The median hides a single slow capture; this figure shows it. At least one run has been
    // stored by now, so the maximum exists.
    sorvani::bench::printFigure("  slowest F1 to editor, " + size,
                                *std::max_element(captures.begin(), captures.end()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const bool smoke = sorvani::bench::smokeRun(argc, argv);
    // The same program plays both parts: with --child it measures on the display it was given,
    // without it it launches the harness below.
    if (application.arguments().contains(QStringLiteral("--child")))
        return child(smoke);
    std::printf("Figures beside the cost of the same xdotool key that nothing answers.\n");
    // The child writes straight to the same output. Without the flush, this heading could sit in
    // our buffer and come out after the child's figures.
    std::fflush(stdout);
    const QString harness = QStringLiteral(SORVANI_SOURCE_DIR "/scripts/with-x11.sh");
    const QStringList sizes = smoke ? QStringList{QStringLiteral("1920x1080x24")}
                                    : QStringList{QStringLiteral("1920x1080x24"),
                                                  QStringLiteral("3840x2160x24")};
    int status = 0;
    for (const QString& size : sizes) {
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        // What precedes the bare -- is for the harness, what follows is the command it runs: this
        // program again, with --child.
        QStringList arguments{QStringLiteral("--wm"), QStringLiteral("--screen"), size,
                              QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                              QStringLiteral("--child")};
        if (smoke)
            arguments.append(QStringLiteral("--smoke"));
        run.start(harness, arguments);
        run.waitForFinished(-1);
        // A crash counts as 1, and the OR keeps an earlier size's nonzero code when a later size
        // succeeds.
        status |= run.exitStatus() == QProcess::NormalExit ? run.exitCode() : 1;
    }
    return status;
}
