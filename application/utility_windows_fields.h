#pragma once

// The settings window's own controls: the shortcut recorder, the drop-down and the switch, and
// the field painter the first two share. Private to the utility windows; declared here so tests
// and the gallery can reach them.

#include <QAbstractButton>
#include <QComboBox>
#include <QKeySequenceEdit>

class QLineEdit;
class QTimer;

namespace sorvani::ui {
class OptionsMenu;
}

namespace sorvani::application::detail {

/// How an active field is drawn.
enum FieldActivation : int {
    Highlight = 0,  ///< tinted fill and dark border
    BorderOnly = 1, ///< plain fill, dark border
};

/// The rounded, softly shaded field behind a recorder or a drop-down.
void paintSettingsField(QPainter& painter, const QRect& rect, bool active,
                        FieldActivation activation);

/// Records exactly one key combination. While it has focus it shows an empty text and a blinking
/// caret; a combination replaces the sequence at once. Escape leaves it, Enter alone and a
/// modifier alone are ignored.
class ShortcutRecorder : public QKeySequenceEdit {
    Q_OBJECT
public:
    ShortcutRecorder(const QKeySequence& sequence, QWidget* parent);
    ~ShortcutRecorder() override;

    void setRecording(bool recording);
    bool isRecording() const { return recording; }
    QLineEdit* innerLineEdit() const { return lineEdit; }
    QWidget* caretWidget() const { return caret; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    /// The key table; true when the key was consumed.
    bool handleKey(QKeyEvent* event);
    void placeCaret();
    void showCaret();

    QLineEdit* lineEdit = nullptr;
    QWidget* caret = nullptr;
    QTimer* blinkTimer = nullptr;
    bool recording = false;
};

/// A drop-down that paints itself and opens an options menu; in path mode it shows the current
/// item's folder beside a folder icon. "settingsPopupOpen" is true while the menu is open.
class SettingsComboBox : public QComboBox {
    Q_OBJECT
public:
    SettingsComboBox(QWidget* parent, bool pathMode, FieldActivation activation);
    ~SettingsComboBox() override;

    ui::OptionsMenu* optionsMenu() const { return menu; }
    /// What the box shows for its current item.
    QString shownText() const;

    void showPopup() override;
    void hidePopup() override;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    const bool pathMode;
    const FieldActivation activation;
    ui::OptionsMenu* menu = nullptr;
};

/// An on/off switch: a rounded track and a white knob.
class Toggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit Toggle(QWidget* parent);
    ~Toggle() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace sorvani::application::detail
