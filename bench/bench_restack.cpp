// Restacking six of our windows among foreign ones, under a window manager, against one read of
// what a restack must know (the stacking list and the facts of every window in it).
//
// Each round asks for the reverse of the order the last one left, so every round moves windows.
// The goal is 5 ms for six windows among 60 others. Full figures:
//
//   scripts/with-x11.sh --wm -- env QT_QPA_PLATFORM=xcb build/bench/bench_restack

#include "bench_support.h"

#include "platform/windows_platform.h"
#include "platform/x11/x11_windows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace sorvani;

namespace {

constexpr int ownCount = 6;

// Windows of another client, mapped and, under a manager, in its stacking list.
struct ForeignWindows {
    platform::x11::PrivateConnection connection;
    std::vector<xcb_window_t> windows;

    ~ForeignWindows() {
        for (const xcb_window_t window : windows)
            xcb_destroy_window(connection.get(), window);
        if (connection)
            platform::x11::roundTrip(connection.get());
    }
};

bool listed(const std::vector<xcb_window_t>& windows) {
    const auto list = platform::x11::topLevelsFrontToBack(platform::x11::connection(),
                                                          platform::x11::rootWindow());
    if (!list)
        return false;
    return std::all_of(windows.begin(), windows.end(), [&](xcb_window_t window) {
        return std::find(list->begin(), list->end(), window) != list->end();
    });
}

double snapshotBaseline(int repetitions) {
    xcb_connection_t* connection = platform::x11::connection();
    const xcb_window_t root = platform::x11::rootWindow();
    return bench::bestMilliseconds(repetitions, [&] {
        const auto list = platform::x11::topLevelsFrontToBack(connection, root);
        if (list)
            (void)platform::x11::windowInfos(connection, root, *list);
    });
}

bool benchRestack(int repetitions, int foreignCount) {
    ForeignWindows foreign;
    QString error;
    foreign.connection = platform::x11::openPrivateConnection(&error);
    if (!foreign.connection) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    std::vector<std::unique_ptr<QWidget>> own;
    // Ours and the foreign ones alternate in creation, so ours end up spread among them.
    const int every = std::max(1, foreignCount / ownCount);
    for (int index = 0; index < foreignCount; ++index) {
        const xcb_window_t window = xcb_generate_id(foreign.connection.get());
        xcb_create_window(foreign.connection.get(), XCB_COPY_FROM_PARENT, window,
                          foreign.connection.root, std::int16_t(10 + index * 7),
                          std::int16_t(10 + index * 5), 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(foreign.connection.get(), window);
        foreign.windows.push_back(window);
        if (index % every == 0 && int(own.size()) < ownCount) {
            platform::x11::roundTrip(foreign.connection.get());
            auto widget = std::make_unique<QWidget>();
            widget->setGeometry(300 + int(own.size()) * 40, 200, 220, 160);
            widget->show();
            if (!QTest::qWaitForWindowExposed(widget.get(), 5000))
                return false;
            own.push_back(std::move(widget));
        }
    }
    platform::x11::roundTrip(foreign.connection.get());
    QElapsedTimer waited;
    waited.start();
    while (!listed(foreign.windows) && waited.elapsed() < 10000)
        QTest::qWait(20);
    std::vector<QWidget*> order;
    for (const auto& widget : own)
        order.push_back(widget.get());
    std::vector<xcb_window_t> ownIds;
    for (QWidget* widget : order)
        ownIds.push_back(xcb_window_t(widget->winId()));
    if (!listed(ownIds)) {
        std::fprintf(stderr, "the windows never showed in the stacking list\n");
        return false;
    }

    bool ok = true;
    const double restack = bench::bestMilliseconds(repetitions, [&] {
        std::reverse(order.begin(), order.end());
        platform::StackReport report;
        if (!platform::restackWindowsFrontToBack(order, &report)) {
            std::fprintf(stderr, "restack failed: %s\n", qPrintable(report.error));
            ok = false;
        }
    });
    if (ok && platform::windowsFrontToBack(order) != order) {
        std::fprintf(stderr, "the order did not hold\n");
        ok = false;
    }
    char name[96];
    std::snprintf(name, sizeof name, "restack %d of ours among %d others (baseline: snapshot)",
                  ownCount, foreignCount);
    bench::printRatio(name, restack, snapshotBaseline(repetitions));
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    QApplication application(argc, argv);
    if (!platform::x11::available()) {
        std::fprintf(stderr, "%s\n", qPrintable(platform::x11::unavailableText()));
        return 1;
    }
    const int repetitions = smoke ? 2 : 20;
    bool ok = benchRestack(repetitions, 20);
    ok = benchRestack(repetitions, 60) && ok;
    return ok ? 0 : 1;
}
