// The update window's `present`: one download step (stage 4, new byte counts) and stage 3 with
// 16000 characters of release notes, each beside stage 3 without notes from the same run. The
// goal is a step well inside one frame at 60 Hz (16.7 ms).
//
//   QT_QPA_PLATFORM=offscreen build-release/bench/bench_dialogs_update

#include "bench_support.h"

#include "application/update_service.h"
#include "application/utility_windows.h"

#include <QApplication>

using namespace sorvani;
using application::UpdateState;

int main(int argc, char** argv) {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication application(argc, argv);
    const int repetitions = bench::smokeRun(argc, argv) ? 3 : 200;

    application::UpdateWindow window;
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    QCoreApplication::processEvents();

    UpdateState available;
    available.stage = application::UpdateStages::Available;
    available.version = QStringLiteral("1.3.0");
    available.releaseDate = QDate(2026, 12, 1);
    UpdateState withNotes = available;
    QString notes;
    while (notes.size() < 16000)
        notes += QStringLiteral("修复了置顶图片在多显示器之间移动时的位置偏差。Improved pinning.\n");
    withNotes.notes = notes.left(16000);
    UpdateState downloading = available;
    downloading.stage = application::UpdateStages::Downloading;
    downloading.totalBytes = 48 * 1048576;

    // Each run presents two states, so every one is a change of what the window shows.
    const auto alternate = [&](UpdateState first, UpdateState second) {
        return bench::bestMilliseconds(repetitions, [&] {
                   window.present(first);
                   window.present(second);
               }) / 2.0;
    };
    const double plain = alternate(available, [&] {
        UpdateState other = available;
        other.version = QStringLiteral("1.3.1");
        return other;
    }());
    qint64 received = 0;
    const double step = bench::bestMilliseconds(repetitions, [&] {
        received += 65536;
        downloading.receivedBytes = received;
        window.present(downloading);
    });
    const double longNotes = alternate(withNotes, [&] {
        UpdateState other = withNotes;
        other.version = QStringLiteral("1.3.1");
        return other;
    }());

    bench::printFigure("present: stage 3 without notes", plain);
    bench::printRatio("present: one download step (stage 4)", step, plain);
    bench::printRatio("present: stage 3 with 16000 characters of notes", longNotes, plain);
    return 0;
}
