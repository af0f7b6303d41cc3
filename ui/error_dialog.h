#pragma once

// The error dialog: one queued error at a time, above other windows, with the count of further
// errors, optional details, "关闭" and, for an error that can be repeated, "重试".

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class QScrollArea;
class QToolButton;
class QTextEdit;

namespace sorvani::ui {

class DialogActionButton;

/// A framed, activatable window. `closed` runs once, on the first close by any means; the
/// dialog is never deleted on close: its owner hides it and deletes it later.
class ErrorDialog : public QWidget {
    Q_OBJECT
public:
    ErrorDialog(const QString& message, int pending, const QString& details,
                std::function<void()> retry, std::function<void()> closed);
    ~ErrorDialog() override;

    /// Lays out a dialog that is never shown, once a process, so the first real one finds its
    /// style sheet's rules, fonts and glyphs loaded: they cost the first dialog about twice
    /// what any later one costs, in the turn that shows it.
    static void prepareFirstUse();

    /// Sizes the dialog for its text and the area (screen coordinates) and puts it there:
    /// centred horizontally, its middle at 30 % of the area's height. Ignored for an invalid
    /// area or while a placement runs.
    void placeIn(const QRect& area);
    /// Runs the retry callback when the dialog is shown, open and has one.
    bool activateRetry();
    /// Closes the dialog when it is shown and open.
    bool activateClose();

    /// Runs once, when the dialog's window is first on screen: the window manager has taken
    /// it on by then.
    std::function<void()> onScreen;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool canAct() const;
    QSize frameExtras() const;
    void fitTexts(int textWidth);
    void toggleDetails(bool expanded);

    QWidget* content = nullptr;
    QScrollArea* textScroll = nullptr;
    QToolButton* detailsExpander = nullptr;
    QTextEdit* detailsText = nullptr;
    DialogActionButton* retryButton = nullptr;
    DialogActionButton* closeButton = nullptr;
    std::function<void()> retry;
    std::function<void()> closed;
    QRect lastArea;
    bool shown = false;
    bool closing = false;
    bool placing = false;
    // The frame the last placement allowed for; X11 window managers report it only after
    // the window is mapped.
    QSize placedFrame;
};

} // namespace sorvani::ui
