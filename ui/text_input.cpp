// The in-place text input: Esc, deferred focus loss, input-method composition, the placeholder
// and the admission of text before it goes in.

#include "ui/text_input.h"

#include <QFont>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QTimer>

namespace sorvani::ui {

TextInput::TextInput(QWidget* parent) : QPlainTextEdit(parent) {}

TextInput::~TextInput() = default;

bool TextInput::admit(qsizetype removed, qsizetype added) const {
    return added <= 0 || !admitChange || admitChange(removed, added);
}

void TextInput::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && !composing) {
        if (onCancel)
            onCancel();
        e->accept();
        return;
    }
    // Paste reaches insertFromMimeData, which admits it there.
    if (!composing && !e->matches(QKeySequence::Paste)) {
        qsizetype added = 0;
        const QString typed = e->text();
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
            added = 1;
        else if (!typed.isEmpty() && (typed.front().isPrint() || typed.front() == u'\t'))
            added = typed.size();
        if (!admit(textCursor().selectedText().size(), added)) {
            e->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(e);
}

void TextInput::focusOutEvent(QFocusEvent* e) {
    QPlainTextEdit::focusOutEvent(e);
    // A turn later, so focus moving to the frame and back, or a composition ending, does not
    // commit early.
    QTimer::singleShot(0, this, [this] {
        if (!hasFocus() && !composing && onFocusLost)
            onFocusLost();
    });
}

void TextInput::inputMethodEvent(QInputMethodEvent* e) {
    composing = !e->preeditString().isEmpty();
    const qsizetype removed = e->replacementLength() + textCursor().selectedText().size();
    if (!e->commitString().isEmpty() && !admit(removed, e->commitString().size())) {
        // The composition goes on; only its refused result stays out.
        QInputMethodEvent kept(e->preeditString(), e->attributes());
        QPlainTextEdit::inputMethodEvent(&kept);
    } else {
        QPlainTextEdit::inputMethodEvent(e);
    }
    if (onCompositionChanged)
        onCompositionChanged();
}

void TextInput::insertFromMimeData(const QMimeData* source) {
    if (source && source->hasText() &&
        !admit(textCursor().selectedText().size(), source->text().size()))
        return;
    QPlainTextEdit::insertFromMimeData(source);
}

void TextInput::paintEvent(QPaintEvent* e) {
    QPlainTextEdit::paintEvent(e);
    if (composing || !document()->isEmpty())
        return;
    QPainter painter(viewport());
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    font.setHintingPreference(QFont::PreferFullHinting);
    painter.setFont(font);
    painter.setPen(QColor(0x76, 0x7B, 0x75));
    painter.drawText(viewport()->rect().adjusted(0, 0, -2, -2), Qt::AlignLeft | Qt::AlignTop,
                     placeholderText());
}

} // namespace sorvani::ui
