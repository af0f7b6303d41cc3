#pragma once

// Windows of other X clients for the platform tests: each runs the sorvani_test_window helper
// (its own connection) and ends it when the object goes. Also a runner for the X command-line
// tools (xprop, xdotool, xrandr) that the tests use to see what another client sees.

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <memory>

#ifndef SORVANI_TEST_WINDOW_PROGRAM
#error "SORVANI_TEST_WINDOW_PROGRAM must name the test window helper"
#endif

namespace sorvani::test {

class ForeignWindow {
public:
    explicit ForeignWindow(const QStringList& arguments) {
        process_.setProgram(QStringLiteral(SORVANI_TEST_WINDOW_PROGRAM));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (!process_.waitForStarted(5000))
            return;
        while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
        }
        bool ok = false;
        window_ = process_.readLine().trimmed().toUInt(&ok);
        if (!ok)
            window_ = 0;
    }
    ~ForeignWindow() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel(); // the helper destroys its window and leaves
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;

    quint32 window() const { return window_; }
    explicit operator bool() const { return window_ != 0; }

private:
    QProcess process_;
    quint32 window_ = 0;
};

/// Runs an X tool to its end; its standard output, or a null array when it failed.
inline QByteArray runTool(const QString& program, const QStringList& arguments,
                          int* exitCode = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
        return {};
    }
    if (exitCode)
        *exitCode = process.exitCode();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    QByteArray output = process.readAllStandardOutput();
    return output.isNull() ? QByteArray("") : output;
}

/// Window ids in a line of xprop output such as "_NET_CLIENT_LIST_STACKING(WINDOW): window id #
/// 0x400001, 0x600001".
inline std::vector<quint32> windowIdsOf(const QByteArray& xpropLine) {
    std::vector<quint32> ids;
    const qsizetype hash = xpropLine.indexOf('#');
    if (hash < 0)
        return ids;
    for (const QByteArray& part : xpropLine.mid(hash + 1).split(',')) {
        bool ok = false;
        const quint32 id = part.trimmed().toUInt(&ok, 0);
        if (ok)
            ids.push_back(id);
    }
    return ids;
}

} // namespace sorvani::test
