// Copy and save through the controller as a user meets them: from the copy request until
// another client (xclip) has read the PNG off the clipboard, and from the save dialog's
// confirmation until the file is committed; each beside a bare encoder of the same pixels.

#include "bench_support.h"

#include "application/controller.h"
#include "ui/editor.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace sorvani::application {

// Gives main direct access to the controller's output flag and editor list, to poll for the end of
// an output and to enter an editor that main built itself.
struct ControllerProbe {
    static bool running(const Controller& controller) { return controller.outputRunning_; }
    // The reference is writable. Its QPointer entries turn null when their editor is deleted, so
    // deleting the editor at the end of main leaves no dangling pointer in the list.
    static std::vector<QPointer<ui::Editor>>& editors(Controller& controller) {
        return controller.editors_;
    }
};

} // namespace sorvani::application

using namespace sorvani;
using namespace sorvani::application;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. Seven samples give index 3, the
// true middle; an even count gives the upper of the two middle values, and none gives 0.0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

QImage desktopLike(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient wallpaper(0, 0, size.width(), size.height());
    wallpaper.setColorAt(0, QColor(40, 70, 120));
    wallpaper.setColorAt(1, QColor(150, 90, 60));
    // A new QImage holds undefined pixels, so the gradient has to cover the whole image before the
    // text rows go on top.
    painter.fillRect(image.rect(), wallpaper);
    painter.setPen(QColor(30, 30, 30));
    // Rows lie 24 pixels apart under strips 20 high, so 4 pixels of gradient show between them. A
    // height of 1080 gives 45 rows, 360 gives 15.
    for (int line = 0; line < size.height() / 24; ++line) {
        painter.fillRect(QRect(40, line * 24, size.width() / 2, 20), QColor(248, 248, 248));
        painter.drawText(48, line * 24 + 15,
                         QStringLiteral("Quarterly report %1: revenue and costs").arg(line));
    }
    return image;
}

// Waits, with the event loop running, until xclip has read the clipboard's PNG.
QByteArray pastePng() {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                          QStringLiteral("-t"), QStringLiteral("image/png"),
                                          QStringLiteral("-o")});
    // A blocking wait would stop this process from answering a clipboard request in its own event
    // loop. If xclip cannot start, it counts as not running and its output is empty.
    if (!QTest::qWaitFor([&xclip] { return xclip.state() == QProcess::NotRunning; }, 30000)) {
        xclip.kill();
        xclip.waitForFinished(3000);
        // An empty result decodes to a null image, which fails the size check in main.
        return {};
    }
    return xclip.readAllStandardOutput();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QTemporaryDir folder;
    // Set before the controller is built, so that configuration paths looked up from then on lie
    // in the temporary folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.filePath(QStringLiteral("config"))));
    const bool smoke = bench::smokeRun(argc, argv);
    const int runs = smoke ? 1 : 7;
    const QSize size = smoke ? QSize(640, 360) : QSize(1920, 1080);

    // Isolated: no shortcut is registered.
    Controller controller(true, nullptr);
    auto session = std::make_shared<ui::Session>();
    session->id = 1;
    session->source = desktopLike(size);
    session->document = std::make_shared<Document>(
        Rect{0, 0, double(size.width()), double(size.height())}, Origin::ScreenCapture);
    session->saveFolder = folder.path();
    session->saveFormat = QStringLiteral("png");
    auto* editor = new ui::Editor(session, false, nullptr);
    // Only the window is small. The session keeps its full-size source, and the pasted PNG is
    // checked against that size.
    editor->resize(320, 180);
    editor->show();
    if (!QTest::qWaitForWindowExposed(editor, 20000)) {
        std::fprintf(stderr, "The editor was not shown.\n");
        return 1;
    }
    ControllerProbe::editors(controller).push_back(editor);

    std::vector<double> copies;
    std::vector<double> bareCopies;
    std::vector<double> saves;
    std::vector<double> bareSaves;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        controller.output(editor, false, QStringLiteral("keyboard"));
        // The output may still be running when the call returns, so its flag is polled with events
        // running; if it has already ended, the wait returns at once.
        if (!QTest::qWaitFor([&controller] { return !ControllerProbe::running(controller); },
                             30000)) {
            std::fprintf(stderr, "The output did not end.\n");
            return 1;
        }
        const QByteArray png = pastePng();
        // Taken before the PNG is decoded, so the check below adds nothing to the sample. Starting
        // xclip is part of it.
        copies.push_back(since(start));
        if (QImage::fromData(png).size() != size) {
            std::fprintf(stderr, "The clipboard did not answer with the copied PNG.\n");
            return 1;
        }
        const auto bare = Clock::now();
        QByteArray encoded;
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        session->source.save(&buffer, "PNG");
        bareCopies.push_back(since(bare));

        // A new name for each run: no file is there to overwrite, and an earlier run's file cannot
        // satisfy the existence check.
        const QString path = folder.filePath(QStringLiteral("save-%1.png").arg(run));
        Clock::time_point confirmed;
        auto* answer = new QTimer;
        // Started before the save request, because a modal dialog may hold that call in its own
        // event loop, where the timer still fires. Ticks that find no file dialog return and try
        // again a millisecond later.
        answer->setInterval(1);
        QObject::connect(answer, &QTimer::timeout, answer, [answer, path, &confirmed] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the dialog is accepted, so no further tick can answer it twice. The
            // timer is inside its own signal here, hence the deferred deletion.
            answer->stop();
            answer->deleteLater();
            dialog->selectFile(path);
            // The clock starts after the path is selected, which leaves opening and filling the
            // dialog out of the figure.
            confirmed = Clock::now();
            // QFileDialog declares accept() protected; through QDialog it is public, and the
            // virtual call still reaches the file dialog's version.
            static_cast<QDialog*>(dialog)->accept();
        });
        answer->start();
        controller.output(editor, true, QStringLiteral("keyboard"));
        if (!QTest::qWaitFor([&controller] { return !ControllerProbe::running(controller); },
                             30000)) {
            std::fprintf(stderr, "The output did not end.\n");
            return 1;
        }
        saves.push_back(since(confirmed));
        if (!QFile::exists(path)) {
            std::fprintf(stderr, "The save did not commit its file.\n");
            return 1;
        }
        const auto bareSave = Clock::now();
        // QSaveFile writes a temporary file and renames it on commit, so this baseline also ends
        // at a committed file.
        QSaveFile file(folder.filePath(QStringLiteral("bare-%1.png").arg(run)));
        file.open(QIODevice::WriteOnly);
        QImageWriter(&file, "png").write(session->source);
        file.commit();
        bareSaves.push_back(since(bareSave));
    }
    const std::string label = std::to_string(size.width()) + "x" + std::to_string(size.height());
    bench::printRatio("copy until xclip has the PNG, " + label, median(copies), median(bareCopies));
    bench::printRatio("save from confirm to committed file, " + label, median(saves),
                      median(bareSaves));
    // The editor has no parent to delete it, and as a widget it must go before the QApplication
    // does.
    delete editor;
    return 0;
}
