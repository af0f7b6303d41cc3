#pragma once

// The buttons every utility window and dialog shares: one look, and a focus border that shows
// only after the user moved the focus with the keyboard.

#include <QPushButton>
#include <QString>

#include <functional>

class QWidget;

namespace sorvani::ui {

enum class ActionRole : int {
    Normal = 0,
    Primary = 1,     ///< object name "primary": the accent fill
    Destructive = 2, ///< object name "discard": red text
};

struct ActionAppearance {
    ActionRole role = ActionRole::Normal;
    int height = 28;
    int minimumWidth = 70;
    bool shadow = false;
    /// The window draws keyboard focus with a ring of its own; the button never shows it.
    bool untracked = false;
};

/// The push-button rules of every dialog: white with a thin border, the accent fill for
/// "primary", red text for "discard", and a 2 px "#53651D" border while "keyboardFocus" holds.
extern const char* const dialogButtonStyle;

/// A push button with the dynamic property "keyboardFocus": true after keyboard focus or a key
/// press, false after a mouse press, mouse focus or hiding. An untracked button keeps it false
/// and never paints focus.
class DialogActionButton : public QPushButton {
    Q_OBJECT
public:
    DialogActionButton(const QString& text, QWidget* parent);
    ~DialogActionButton() override;

    bool untracked = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setKeyboardFocus(bool keyboardFocus);
};

/// A new button owned by `parent` with the appearance's role, fixed height, minimum width,
/// optional soft shadow and focus tracking.
DialogActionButton* dialogAction(const QString& text, QWidget* parent, ActionAppearance appearance);

/// Fits a framed window's width once its frame is known: sets the fixed width so that the frame
/// and the client together are `wholeWidth` wide (the client at least `minimumWidth`), then runs
/// `then`. An X11 window manager reports the frame only after the map, so this waits until
/// `frameGeometry()` differs from `geometry()` and acts that one time; without a window manager
/// there is no frame and it never acts. Call it from the first show event.
void fitWidthOnceFramed(QWidget* window, int wholeWidth, int minimumWidth,
                        std::function<void()> then = {});

} // namespace sorvani::ui
