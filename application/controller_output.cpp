// Copy and save: the output lock, the worker task, the save dialog and the completion.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/runtime_identity.h"
#include "application/utility_windows.h"
#include "document/model.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <limits>
#include <new>
#include <type_traits>

namespace sorvani::application {

namespace {

// Copies or saves an editor's selection, encoding on the pool and doing the rest on the
// controller's thread. output commits pending input, reserves memory, takes the lock, asks for a
// path when saving and starts the worker; finishOutput writes the clipboard or accepts the saved
// file, then records the result. An OutputRun carries the state between them, including the
// revision that shows whether the document changed meanwhile. Once the lock is held, each way out
// must go through unlock, because further outputs are refused until then.
const QString busyText = QStringLiteral("请先完成或取消当前输出。");
const QString pngFilter = QStringLiteral("PNG 图片 (*.png)");
const QString jpegFilter = QStringLiteral("JPEG 图片 (*.jpg *.jpeg)");

bool jpegFilterText(const QString& filter) {
    return filter.startsWith(QLatin1String("JPEG"), Qt::CaseInsensitive);
}

// Busy is refused while a style preview cannot be committed; older editors answer through
// their state only.
template <typename EditorType>
bool enterBusy(EditorType* editor) {
    if constexpr (std::is_same_v<decltype(editor->setBusy(true)), bool>) {
        return editor->setBusy(true);
    } else {
        editor->setBusy(true);
        return editor->busy;
    }
}

// Both sides are brought to one pixel format, since the clipboard may hand the image back in
// another. A null image matches nothing, so an empty clipboard cannot pass for success.
bool sameImage(const QImage& a, const QImage& b) {
    return !a.isNull() && a.convertToFormat(QImage::Format_ARGB32) ==
                              b.convertToFormat(QImage::Format_ARGB32);
}

// Ownership alone could stem from an earlier copy, and equal pixels alone could belong to another
// program, so both are required.
bool ownsImage(const QImage& image) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard && clipboard->ownsClipboard() && sameImage(clipboard->image(), image);
}

qint64 signedBytes(std::uint64_t bytes) {
    return bytes > std::uint64_t(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : qint64(bytes);
}

} // namespace

// Everything one output carries from its start to its completion.
struct Controller::OutputRun {
    // The editor may be destroyed while the worker runs. The pointer then reads null, and an
    // output that saved no file ends as canceled.
    QPointer<ui::Editor> editor;
    // Shared ownership keeps the document reachable at completion even if the editor has gone.
    std::shared_ptr<ui::Session> session;
    bool save = false;
    QString trigger;
    QString operation;
    QRect area;
    quint64 request = 0;
    std::uint64_t revision = 0;
    // Shared with the worker, so unlock can drop the controller's reference while the flag stays
    // valid for a task still reading it.
    std::shared_ptr<std::atomic<int>> cancel;
    // A copy of the document with this output already noted in it; it replaces the original only
    // if the revision has not moved.
    std::shared_ptr<Document> recorded;
    std::function<void()> retry;
    QElapsedTimer elapsed;
};

// A claim made with a server time older than another client's is refused silently; the
// second try runs once Qt has heard a newer time.
bool Controller::writeClipboardImage(const QImage& image, QWidget* carrier) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->setImage(image);
    if (ownsImage(image))
        return true;
    platform::refreshServerTime(carrier);
    clipboard->setImage(image);
    return ownsImage(image);
}

bool Controller::lockOutput(ui::Editor* editor) {
    // Set before the editor is asked, so that a refusal can be undone by the ordinary unlock.
    outputEditor_ = editor;
    outputRunning_ = true;
    // An editor or toolbar that cannot finish its input stays live: no output may start.
    bool accepted = enterBusy(editor);
    // The toolbar is involved only when it serves this editor; for another editor its input does
    // not matter.
    if (accepted && activeEditor_ == editor)
        accepted = toolbar_.setBusy(true);
    if (!accepted) {
        unlock();
        return false;
    }
    refreshGuards();
    return true;
}

void Controller::abandonOutput(quint64 request, const QRect& area) {
    finishFeedbackRequest(request);
    feedback(QStringLiteral("请先完成当前输入或拖动。"), false, false, nullptr, {}, area);
}

void Controller::unlock() {
    outputRunning_ = false;
    outputBytes_ = 0;
    outputCancel_.reset();
    // Imports hold the lock without an editor, and an editor may also vanish during an output.
    if (outputEditor_)
        outputEditor_->setBusy(false);
    outputEditor_.clear();
    // The toolbar stays busy if the active editor is still composing text, instead of being
    // released unconditionally.
    toolbar_.setBusy(activeEditor_ && activeEditor_->isComposing());
    if (errorDialog_ && !captureEditor_)
        errorDialog_->show();
    refreshGuards();
    // A capture that became invalid during the output is ended now, through the queued recovery
    // pass rather than inside this call.
    if (captureInvalid_) {
        invalidCaptureEndPending_ = true;
        queuePinScreenRecovery();
    }
}

void Controller::output(ui::Editor* editor, bool save, const QString& trigger) {
    if (!editor || !editor->session || !editor->session->document)
        return;
    const QRect selection = editor->globalSelection();
    const QRect area = availableAt(QPoint((selection.left() + selection.right()) / 2,
                                          (selection.top() + selection.bottom()) / 2));
    if (outputRunning_) {
        feedback(busyText, false, false, editor, {}, area);
        return;
    }
    // Pending input must reach the document before its content is copied below, or the output
    // would lack the latest typing.
    if (!toolbar_.flushPendingInputs() || !editor->commitText())
        return;
    const std::shared_ptr<ui::Session> session = editor->session;
    const Content content = session->document->current;
    // Written as negated comparisons so that a NaN size is refused along with one below a pixel.
    if (!(content.selection.width >= 1.0) || !(content.selection.height >= 1.0))
        return;
    const quint64 request = beginFeedbackRequest();
    if (request == 0)
        return;

    auto run = std::make_shared<OutputRun>();
    run->editor = editor;
    run->session = session;
    run->save = save;
    run->trigger = trigger;
    run->operation = save ? QStringLiteral("save") : QStringLiteral("copy");
    run->area = area;
    run->request = request;
    // Captures the editor through a guard and not the run itself: the run stores this callback,
    // and a shared pointer to it in here would keep both alive forever.
    run->retry = [this, guard = QPointer<ui::Editor>(editor), save, trigger] {
        if (guard && !guard->closing)
            output(guard, save, trigger);
    };

    // The worker's own allocations are counted for the larger of the two encodings: the
    // format is known only after the dialog.
    const qint64 need = signedBytes(addResourceBytes(
        multiplyResourceBytes(5, session->document->estimatedBytes()),
        outputWorkingBytes(session->source, content, session->devicePixelRatio,
                           QStringLiteral("jpg"))));
    // The need is compared with the whole budget first, so the subtraction that follows cannot go
    // negative.
    if (budget_ < need || resourceBytes() > budget_ - need) {
        recordOperation(run->operation, trigger, QStringLiteral("failure"), -1,
                        QStringLiteral("resource_limit"));
        feedback(QStringLiteral("输出所需资源不足，请先关闭部分置顶图片。"), true, true, editor,
                 run->retry, area, QString(), request);
        return;
    }

    // Reserved before the lock is tried; unlock sets it back to zero, also when lockOutput
    // refuses.
    outputBytes_ = need;
    feedbackArea_ = area;
    if (!lockOutput(editor)) {
        abandonOutput(request, area);
        return;
    }

    // The format last used in this session wins over the stored setting.
    QString format = session->saveFormat.isEmpty()
                         ? settings_.value(QStringLiteral("format"), QStringLiteral("png")).toString()
                         : session->saveFormat;
    QString path;
    if (save && !chooseSavePath(*run, &format, &path))
        return;

    // Started after the dialog, so the recorded duration leaves out the time spent choosing a
    // file.
    run->elapsed.start();
    run->revision = session->document->revision;
    try {
        // The copy is made before the worker starts, so running out of memory here fails the
        // output while nothing has been written yet.
        run->recorded = std::make_shared<Document>(*session->document);
        run->recorded->recordOutput();
    } catch (const std::bad_alloc&) {
        unlock();
        feedback(QStringLiteral("输出资源不足，当前内容已保留。"), true, true, editor, run->retry,
                 area, QString(), request);
        return;
    }
    run->cancel = std::make_shared<std::atomic<int>>(outputProceed);
    outputCancel_ = run->cancel;
    feedback(save ? QStringLiteral("正在保存…") : QStringLiteral("正在复制…"), false, true, editor,
             {}, area);

    // The handler has to disconnect itself, yet its handle exists only once connect returns; the
    // shared holder lets the lambda see the value assigned afterwards.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&outputWatcher_, &QFutureWatcher<OutputResult>::finished, this,
                          [this, run, connection] {
                              disconnect(*connection);
                              finishOutput(run);
                          });
    const std::function<void()> afterWrite = outputWriteHook_;
    outputWatcher_.setFuture(QtConcurrent::run(
        &pool_,
        [source = session->source, content, ratio = session->devicePixelRatio, path, format,
         cancel = run->cancel, afterWrite] {
            return prepareOutput(source, content, ratio, path, format, cancel, afterWrite);
        }));
}

// On false the lock is already released and the request finished or passed to feedback, so the
// caller simply returns. On true the lock is still held, and path and format are filled in.
bool Controller::chooseSavePath(OutputRun& run, QString* format, QString* path) {
    ui::Session& session = *run.session;
    promptOpen_ = true;
    refreshGuards();
    QString folder = session.saveFolder;
    if (folder.isEmpty())
        folder = settings_
                     .value(QStringLiteral("folder"),
                            compiledRuntimeIdentity().defaultOutputDirectory())
                     .toString();
    QDir().mkpath(folder);
    const bool named = !session.saveName.isEmpty();
    const QString base =
        named ? session.saveName
              : QStringLiteral("Sorvani-") +
                    QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));

    // The editor may close under the open dialog; a guarded dialog on the heap goes with it
    // instead of being deleted twice.
    QPointer<QFileDialog> dialog =
        new QFileDialog(run.editor, QStringLiteral("保存图片"), folder, QString());
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({pngFilter, jpegFilter});
    dialog->selectNameFilter(*format == QLatin1String("jpg") ? jpegFilter : pngFilter);
    dialog->setDefaultSuffix(*format);
    QFileDialog* panel = dialog;
    connect(panel, &QFileDialog::filterSelected, panel, [panel](const QString& filter) {
        panel->setDefaultSuffix(jpegFilterText(filter) ? QStringLiteral("jpg")
                                                       : QStringLiteral("png"));
    });
    // A remembered name is offered as it was, with whatever extension it had; only a generated
    // name gets one appended.
    const QString proposed = named ? base : base + QLatin1Char('.') + *format;
    // Kept to tell later whether the user edited the proposed name before canceling.
    const QString proposedPath =
        QDir::cleanPath(QDir(dialog->directory()).absoluteFilePath(proposed));
    if (run.editor && run.editor == captureEditor_)
        capturePrompt_ = panel;
    dialog->selectFile(proposed);
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    if (capturePrompt_ == panel)
        capturePrompt_.clear();

    // These values stand if the dialog disappears with its editor: the folder and name survive,
    // and the empty path counts as a cancel.
    platform::SavePanelResult outcome{base, folder, *format, QString()};
    QString file;
    if (dialog) {
        outcome.format = jpegFilterText(dialog->selectedNameFilter()) ? QStringLiteral("jpg")
                                                                      : QStringLiteral("png");
        const QStringList selected = dialog->selectedFiles();
        file = selected.isEmpty() ? QString() : selected.first();
    }
    if (!file.isEmpty()) {
        const QFileInfo info(file);
        outcome.folder = info.absolutePath();
        outcome.fileName = info.fileName();
        // Only acceptance sets the path, whereas folder, name and format are remembered after a
        // cancel as well.
        if (accepted)
            outcome.path = file;
    }
    // After a cancel with the name untouched, the selected file may not reflect where the user
    // browsed, so the dialog's own folder is taken. If the filter changed too, a generated name is
    // kept without its extension, so a .png name is not offered next time under the JPEG filter.
    if (dialog && !accepted &&
        (file.isEmpty() ||
         QDir::cleanPath(file).compare(proposedPath, Qt::CaseInsensitive) == 0)) {
        const QString current = dialog->directoryUrl().toLocalFile();
        if (QDir::isAbsolutePath(current))
            outcome.folder = current;
        if (!named && outcome.format != *format)
            outcome.fileName = base;
    }
    // The guarded pointer is null if the dialog has already gone, and deleting null does nothing.
    delete dialog.data();
    session.saveFolder = outcome.folder;
    session.saveName = outcome.fileName;
    session.saveFormat = outcome.format;
    // No guard refresh is needed here: the output lock still holds the hotkeys off, and unlock
    // refreshes the guards.
    promptOpen_ = false;

    if (outcome.path.isEmpty()) {
        recordOperation(QStringLiteral("save"), run.trigger, QStringLiteral("cancel"), -1,
                        QString());
        unlock();
        finishFeedbackRequest(run.request);
        return false;
    }
    QString chosen = outcome.path;
    // A bare name takes the filter's format, so photo under the JPEG filter becomes photo.jpg. A
    // name such as photo.v2 already has a suffix and is refused below.
    if (QFileInfo(chosen).suffix().isEmpty())
        chosen += QLatin1Char('.') + outcome.format;
    const QString suffix = QFileInfo(chosen).suffix().toLower();
    if (suffix != QLatin1String("png") && suffix != QLatin1String("jpg") &&
        suffix != QLatin1String("jpeg")) {
        unlock();
        feedback(QStringLiteral("请使用 PNG 或 JPEG 文件扩展名。"), true, true, run.editor,
                 run.retry, run.area, QString(), run.request);
        return false;
    }
    // The extension decides what is written, not the filter.
    *path = chosen;
    *format = suffix == QLatin1String("png") ? QStringLiteral("png") : QStringLiteral("jpg");
    return true;
}

void Controller::finishOutput(const std::shared_ptr<OutputRun>& run) {
    const OutputResult result = outputWatcher_.result();
    // The empty future makes the watcher let go of the finished result, which may hold a full
    // image.
    outputWatcher_.setFuture(QFuture<OutputResult>());
    if (toast_) {
        toast_->hide();
        toast_->deleteLater();
        toast_.clear();
    }
    ui::Editor* editor = run->editor.data();
    // A vanished editor does not count as a change, but an editor that now shows another session
    // does.
    const bool unchanged = (!editor || editor->session == run->session) &&
                           run->session->document->revision == run->revision;
    // A committed file is on disk whatever happened to the editor or its content since: it is
    // reported as saved, and only an unchanged document takes the output record.
    if (!result.saved) {
        // Cancellation is tested before the error text, so a canceled task that also reports an
        // error does not raise a failure message.
        if (result.canceled || run->cancel->load() == outputCanceled || !editor) {
            recordOperation(run->operation, run->trigger, QStringLiteral("cancel"), -1,
                            QString());
            unlock();
            finishFeedbackRequest(run->request);
            return;
        }
        if (!result.error.isEmpty()) {
            failOutput(*run, result.error);
            return;
        }
        // Checked before the clipboard is written, so an outdated image does not replace what the
        // clipboard holds.
        if (!unchanged) {
            failOutput(*run, QStringLiteral("内容已变化，请重新输出。"));
            return;
        }
        if (!run->save &&
            !(clipboardImageWriter_ && clipboardImageWriter_(result.image, editor))) {
            failOutput(*run, QStringLiteral("未能写入剪贴板，请重试或保存为文件。"));
            return;
        }
    }
    recordOperation(run->operation, run->trigger, QStringLiteral("success"),
                    run->elapsed.elapsed(), QString());
    // Swapped in while the lock is still held, before editing can resume on the old document.
    if (unchanged)
        run->session->document = run->recorded;
    unlock();
    if (editor)
        dismissOwnerFeedback(editor);
    feedback(run->save ? QStringLiteral("已保存") : QStringLiteral("已复制"), false, false, editor,
             {}, run->area);
    if (editor && unchanged) {
        // A finished capture closes, while a pin only refreshes. The recovery data is taken and
        // the permission to close is entered first, because close() acts immediately.
        if (editor->capture) {
            retainRecovery(editor, run->request);
            closeAllowed_.push_back(editor);
            editor->close();
        } else {
            editor->refresh();
        }
    } else if (editor && !editor->capture) {
        editor->refresh();
    }
    finishFeedbackRequest(run->request);
}

void Controller::failOutput(const OutputRun& run, const QString& text) {
    recordOperation(run.operation, run.trigger, QStringLiteral("failure"), -1,
                    run.save ? QStringLiteral("file_write") : QStringLiteral("clipboard_write"));
    // The lock is released before the feedback offers a retry, since output refuses to start while
    // it is held.
    unlock();
    feedback(text, true, true, run.editor.data(), run.retry, run.area, QString(), run.request);
}

} // namespace sorvani::application
