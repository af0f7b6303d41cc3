#pragma once

// Another X client owning CLIPBOARD for a test: xclip, or our selection owner helper. The
// process is killed and reaped when the object goes.

#include "platform/x11/x11_selection.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>

namespace sorvani::testing {

class ClipboardOwner {
public:
    ClipboardOwner() = default;
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;
    ~ClipboardOwner() { stop(); }

    /// Starts `program` and waits until some window of another client owns CLIPBOARD.
    bool start(const QString& program, const QStringList& arguments, bool quiet = false) {
        stop();
        process = std::make_unique<QProcess>();
        process->setStandardOutputFile(QProcess::nullDevice());
        if (quiet)
            process->setStandardErrorFile(QProcess::nullDevice());
        else
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return false;
        return QTest::qWaitFor(
                   [this] {
                       if (process->state() != QProcess::Running)
                           return true;
                       return clipboardOwner() != XCB_WINDOW_NONE;
                   },
                   5000) &&
               process->state() == QProcess::Running && clipboardOwner() != XCB_WINDOW_NONE;
    }

    /// `xclip` serving `file` as `target` in the foreground until it is killed.
    bool startXclip(const QString& target, const QString& file) {
        return start(QStringLiteral("xclip"),
                     {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                      QStringLiteral("clipboard"), QStringLiteral("-t"), target,
                      QStringLiteral("-i"), file},
                     true);
    }

    void stop() {
        if (!process)
            return;
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        process.reset();
        // The owner's window is gone with it; wait until the server agrees.
        (void)QTest::qWaitFor([] { return clipboardOwner() == XCB_WINDOW_NONE; }, 5000);
    }

    static xcb_window_t clipboardOwner() {
        std::unique_ptr<platform::x11::SelectionTransfer> transfer =
            platform::x11::SelectionTransfer::open("CLIPBOARD", std::chrono::milliseconds(500));
        return transfer ? transfer->owner() : xcb_window_t(XCB_WINDOW_NONE);
    }

private:
    std::unique_ptr<QProcess> process;
};

} // namespace sorvani::testing
