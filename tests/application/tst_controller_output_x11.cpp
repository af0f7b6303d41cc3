// Copy and colour copy through the real X11 clipboard, after another client claimed it last.

#include "application/controller.h"

#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"
#include "support/window_waits.h"
#include "ui/editor.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;

namespace {

// Runs xclip while this process keeps answering the server, since the data may come from us.
QByteArray runXclip(const QStringList& arguments, const QByteArray& input = {}) {
    // A failed start, a timeout and a non-zero exit code all give an empty array. Callers
    // therefore compare the result with the bytes they expect.
    QProcess process;
    process.start(QStringLiteral("xclip"), arguments);
    if (!process.waitForStarted(5000))
        return {};
    // Tests for null and not for empty: the default argument leaves the input channel alone, while
    // an empty but non-null input would still close it.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // Waiting this way processes events. A blocking wait would stop this process from serving the
    // clipboard, and xclip would wait for data that never comes.
    if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 10000)) {
        process.kill();
        process.waitForFinished(3000);
        return {};
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

// Another client owns CLIPBOARD, claimed after everything this process has heard.
struct ForeignClipboard {
    QProcess owner;
    ForeignClipboard() {
        // The quiet option keeps xclip in the foreground, so the process held here is the one that
        // owns the clipboard. Otherwise it would continue in a background process that the
        // destructor could not kill.
        owner.start(QStringLiteral("xclip"),
                    {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                     QStringLiteral("clipboard"), QStringLiteral("-i")});
        owner.waitForStarted(5000);
        owner.write("foreign");
        // xclip reads its input to the end before it claims the clipboard, so without this the
        // claim would not happen.
        owner.closeWriteChannel();
    }
    ~ForeignClipboard() {
        if (owner.state() != QProcess::NotRunning) {
            owner.kill();
            owner.waitForFinished(3000);
        }
    }
    bool claimed() {
        // A started process does not yet own the clipboard. Reading it back until the text matches
        // proves the claim, and each attempt is a separate xclip run.
        return QTest::qWaitFor(
            [] {
                return runXclip({QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                 QStringLiteral("-o")}) == "foreign";
            },
            10000);
    }
};

std::shared_ptr<ui::Session> patternSession(Rect selection) {
    auto session = std::make_shared<ui::Session>();
    session->id = 1;
    session->source = QImage(QSize(80, 60), QImage::Format_RGB32);
    // Neighbouring pixels differ, so a crop that is off by one does not compare equal. The largest
    // values are 79 * 3 = 237 and 59 * 4 = 236, which fit a colour channel.
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 80; ++x)
            session->source.setPixel(x, y, qRgb(x * 3, y * 4, 90));
    }
    session->document = std::make_shared<Document>(selection, Origin::ScreenCapture);
    return session;
}

} // namespace

class ClipboardX11Test : public QObject {
    Q_OBJECT
private slots:
    void copyTakesTheClipboardBackFromANewerOwner();
    void colourCopyPutsTheTextOnTheClipboard();
};

void ClipboardX11Test::copyTakesTheClipboardBackFromANewerOwner() {
    Controller controller(true, std::make_unique<testing::FakeHotkeyRegistrar>(
                                    std::make_shared<testing::FakeHotkeySystem>()));
    ControllerProbe probe{controller};
    auto* editor = new ui::Editor(patternSession(Rect{10, 5, 30, 20}), false, nullptr);
    QPointer<ui::Editor> guard(editor);
    editor->resize(80, 60);
    editor->show();
    QVERIFY(QTest::qWaitForWindowExposed(editor, kExposeTimeoutMs));
    probe.editors().push_back(editor);
    // The order matters: the editor is already on the screen, so this claim is newer than what
    // this process has seen, and the copy below has to win against it.
    ForeignClipboard foreign;
    QVERIFY(foreign.claimed());

    controller.output(editor, false, QStringLiteral("keyboard"));
    QTRY_VERIFY_WITH_TIMEOUT(!probe.outputRunning(), 10000);
    // Passes any queued messages to the test log, so a failed copy shows its reason.
    QVERIFY2(probe.queuedTexts().isEmpty(), qPrintable(probe.queuedTexts().join(QLatin1Char(';'))));
    const QImage pasted = QImage::fromData(runXclip(
        {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
         QStringLiteral("image/png"), QStringLiteral("-o")}));
    // Image comparison takes the pixel format into account, and the decoded PNG may have another
    // one than the source, so it is converted first.
    QCOMPARE(pasted.convertToFormat(QImage::Format_RGB32),
             editor->session->source.copy(10, 5, 30, 20));
    // Goes through the guard, which is null if the editor has been deleted by then.
    delete guard.data();
}

void ClipboardX11Test::colourCopyPutsTheTextOnTheClipboard() {
    Controller controller(true, std::make_unique<testing::FakeHotkeyRegistrar>(
                                    std::make_shared<testing::FakeHotkeySystem>()));
    ControllerProbe probe{controller};
    // A colour copy needs a capture without a chosen region, hence the all-zero selection, the
    // capture flag and the entry as capture editor below.
    QPointer<ui::Editor> editor = new ui::Editor(patternSession(Rect{0, 0, 0, 0}), true, nullptr);
    probe.editors().push_back(editor);
    probe.captureEditor() = editor;
    controller.copyColor(editor, QStringLiteral("#1E2D5A"));
    QVERIFY(probe.queuedTexts().isEmpty());
    // Read without waiting for an output to end: copyColor() must have placed the text by the time
    // it returns.
    QCOMPARE(runXclip({QStringLiteral("-selection"), QStringLiteral("clipboard"),
                       QStringLiteral("-o")}),
             QByteArray("#1E2D5A"));
    // The capture closes after its colour is copied.
    QTRY_VERIFY(!editor || !editor->isVisible());
    // Closing may or may not have deleted the editor. The pointer is null in the first case, and
    // deleting null does nothing.
    delete editor.data();
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    sorvani::testing::PrivateDataRoot dataRoot;
    ClipboardX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_controller_output_x11.moc"
