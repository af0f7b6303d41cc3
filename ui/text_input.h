#pragma once

// The plain-text input of the editor's in-place text entry. It reports to the editor through
// the hooks below and never touches the document itself.

#include <QPlainTextEdit>

#include <functional>

namespace sorvani::ui {

class TextInput : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TextInput(QWidget* parent = nullptr);
    ~TextInput() override;

    std::function<void()> onCancel;
    std::function<void()> onFocusLost;
    std::function<void()> onCompositionChanged;
    // Asked before typed, composed, pasted or dropped text goes in; false keeps the text as it
    // was. Removals, undo and redo only take away or bring back text that was admitted.
    std::function<bool(qsizetype removed, qsizetype added)> admitChange;
    bool composing = false;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    bool admit(qsizetype removed, qsizetype added) const;
};

} // namespace sorvani::ui
