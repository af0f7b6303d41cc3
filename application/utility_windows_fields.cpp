/*
 * Paints and runs the input controls of the settings: a field that records one key combination, a
 * drop-down list and an on/off switch. The first two share one painted frame. Key presses reach
 * the recorder's single key handler from the inner line edit, through an event filter, or from the
 * field itself, while focus changes switch a recording state that empties the text and blinks a
 * caret. The base class keeps the key sequence all the while; the text is only its display. The
 * drop-down refills its own menu from the model at each opening and reports the choice through the
 * usual combo box signals.
 */
#include "application/utility_windows_fields.h"

#include "ui/design.h"
#include "ui/options_menu.h"
#include "ui/panel_window.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

namespace sorvani::application::detail {

// An active field always gets the green border, but the tinted fill only with Highlight. The
// gradient runs from y = 0, so the rectangle should start at the top of the painter's area. The
// pen, brush and antialiasing stay set for the caller.
void paintSettingsField(QPainter& painter, const QRect& rect, bool active,
                        FieldActivation activation) {
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, rect.height());
    if (active && activation == Highlight) {
        fill.setColorAt(0, ui::rgba("#F8FBEA"));
        fill.setColorAt(1, ui::rgba("#EEF3C9"));
    } else {
        fill.setColorAt(0, Qt::white);
        fill.setColorAt(1, ui::rgba("#F5F6F1"));
    }
    painter.setBrush(fill);
    painter.setPen(QPen(ui::rgba(active ? "#849432" : "#CDD3C5"), 1));
    // The pen is centred on its path, so half a pixel of inset puts the line on whole pixels: in a
    // field 100 wide the path runs from 0.5 to 99.5 and the border fills the first and last pixel
    // columns.
    painter.drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
}

// ---- Shortcut recorder ------------------------------------------------------------------------

ShortcutRecorder::ShortcutRecorder(const QKeySequence& sequence, QWidget* parent)
    : QKeySequenceEdit(sequence, parent) {
    if (layout())
        layout()->setContentsMargins(7, 1, 7, 1);
    // The base class builds this editor itself, so it has to be looked up. If none is found, no
    // caret is created either and setRecording does nothing.
    lineEdit = findChild<QLineEdit*>();
    setCursor(Qt::IBeamCursor);

    blinkTimer = new QTimer(this);
    const int flash = QApplication::cursorFlashTime();
    // The flash time covers a full on and off cycle, so the caret toggles at half of it: 1000 ms
    // gives 500. The floor of 1 avoids a zero interval.
    blinkTimer->setInterval(flash <= 3 ? 1 : flash / 2);
    connect(blinkTimer, &QTimer::timeout, this, [this] {
        if (recording && caret)
            caret->setVisible(!caret->isVisible());
    });

    if (lineEdit) {
        lineEdit->setAlignment(Qt::AlignCenter);
        lineEdit->setCursor(Qt::IBeamCursor);
        lineEdit->installEventFilter(this);
        caret = new QWidget(lineEdit);
        caret->setObjectName(QStringLiteral("shortcut-input-caret"));
        // Clicks on the caret fall through to the line edit beneath it.
        caret->setAttribute(Qt::WA_TransparentForMouseEvents);
        caret->setAttribute(Qt::WA_StyledBackground);
        caret->setFocusPolicy(Qt::NoFocus);
        caret->setStyleSheet(QStringLiteral("background:#53651D;"));
        caret->hide();
        connect(lineEdit, &QLineEdit::textChanged, this, [this] { placeCaret(); });
    }

    setToolTip(sequence.toString(QKeySequence::NativeText));
    connect(this, &QKeySequenceEdit::keySequenceChanged, this, [this](const QKeySequence& changed) {
        setToolTip(changed.toString(QKeySequence::NativeText));
        placeCaret();
        update();
    });
    // The focus may sit on the field or on the editor inside it, and both count as recording. A
    // null widget, as when the application loses the focus, ends it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        setRecording(now && (now == this || isAncestorOf(now)));
    });
}

ShortcutRecorder::~ShortcutRecorder() = default;

// Several focus handlers may report the same change, so the text is rewritten only when the state
// really differs. Starting empties the display; stopping writes the stored sequence back, which is
// also how an abandoned recording shows the old shortcut again.
void ShortcutRecorder::setRecording(bool value) {
    if (!caret)
        return;
    if (value != recording && lineEdit) {
        // Blocked, or the editor would take the emptied text as a request to clear the sequence.
        const QSignalBlocker blocker(lineEdit);
        lineEdit->setText(value ? QString() : keySequence().toString(QKeySequence::NativeText));
        lineEdit->setPlaceholderText(QString());
        lineEdit->deselect();
        recording = value;
    }
    // The blocked signals also silence textChanged, which otherwise moves the caret, so it is
    // placed by hand here.
    if (lineEdit)
        placeCaret();
    caret->setVisible(recording);
    // A flash time of zero means that the user wants no blinking: the caret then stays visible and
    // the timer stays off.
    if (recording && QApplication::cursorFlashTime() > 0)
        blinkTimer->start();
    else
        blinkTimer->stop();
    update();
}

void ShortcutRecorder::showCaret() {
    placeCaret();
    caret->show();
    if (QApplication::cursorFlashTime() > 0)
        blinkTimer->start();
    else
        blinkTimer->stop();
    update();
}

void ShortcutRecorder::placeCaret() {
    if (!lineEdit || !caret)
        return;
    const int w = lineEdit->width();
    const int h = lineEdit->height();
    const int advance = QFontMetrics(lineEdit->font()).horizontalAdvance(lineEdit->displayText());
    const int caretHeight = std::clamp(h - 4, 1, 14);
    // Centred text ends at (advance + width) / 2, and the caret stands 2 px after it: width 200
    // and text 60 give 132, an empty text 102. The inner max keeps the upper bound from falling
    // below 2 in a very narrow editor, which std::clamp does not allow.
    const int x = std::clamp((advance + w) / 2 + 2, 2, std::max(2, w - 3));
    caret->setGeometry(x, (h - caretHeight) / 2, 1, caretHeight);
    caret->raise();
}

// Every path reports the key as consumed, which keeps the base class from recording on its own.
// The order matters: Escape leaves the field and plain Return is swallowed before anything can be
// stored, so neither can become a shortcut.
bool ShortcutRecorder::handleKey(QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (key == Qt::Key_Escape) {
        if (lineEdit)
            lineEdit->clearFocus();
        clearFocus();
        setRecording(false);
        return true;
    }
    // The keypad's Enter carries the keypad modifier and counts as plain too. With Ctrl or another
    // modifier held, the key passes on and is recorded.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
        (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier))
        return true;
    switch (key) {
    // Pressing Ctrl+S first delivers Ctrl alone. Such presses are swallowed and the field waits
    // for the key that completes the combination.
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L: // the Meta key as X11 names it
    case Qt::Key_Super_R:
    case Qt::Key_unknown:
        return true;
    default:
        break;
    }
    if (event->isAutoRepeat())
        return true;
    setRecording(true);
    // One combination, recorded here: the editor itself would wait a second for more keys.
    const Qt::KeyboardModifiers kept =
        modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // The keypad flag is not among the kept modifiers, so Ctrl with the keypad's 5 is stored as
    // Ctrl+5. The resulting change signal updates the tooltip and the caret.
    setKeySequence(QKeySequence(QKeyCombination(kept, Qt::Key(key))));
    return true;
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lineEdit) {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (handleKey(static_cast<QKeyEvent*>(event))) {
                event->accept();
                return true;
            }
            break;
        case QEvent::FocusIn:
            setRecording(true);
            break;
        case QEvent::FocusOut:
            setRecording(false);
            break;
        case QEvent::MouseButtonPress:
            if (lineEdit->hasFocus()) {
                // A new click asks for a new key: the text empties again.
                setRecording(false);
                // Since only a change of state rewrites the text, recording has to drop to false
                // first for this call to empty it. The stored sequence is untouched until a key
                // arrives.
                setRecording(true);
            }
            break;
        case QEvent::Resize:
            placeCaret();
            break;
        default:
            break;
        }
    }
    return QKeySequenceEdit::eventFilter(watched, event);
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event)) {
        event->accept();
        return;
    }
    QKeySequenceEdit::keyPressEvent(event);
}

void ShortcutRecorder::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (!caret)
        return;
    setRecording(true);
    showCaret();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    QKeySequenceEdit::focusOutEvent(event);
    if (!caret)
        return;
    setRecording(false);
    // setRecording leaves the text alone when recording had already ended, so it is written again
    // here to match the stored sequence in either case.
    if (lineEdit) {
        const QSignalBlocker blocker(lineEdit);
        lineEdit->setText(keySequence().toString(QKeySequence::NativeText));
        lineEdit->setPlaceholderText(QString());
    }
    caret->hide();
    blinkTimer->stop();
    update();
}

void ShortcutRecorder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSettingsField(painter, rect(), hasFocus() || (lineEdit && lineEdit->hasFocus()),
                       BorderOnly);
}

// ---- Combo box --------------------------------------------------------------------------------

SettingsComboBox::SettingsComboBox(QWidget* parent, bool pathMode, FieldActivation activation)
    : QComboBox(parent), pathMode(pathMode), activation(activation) {
    menu = new ui::OptionsMenu(this);
    menu->setObjectName(QStringLiteral("settings-options-menu"));
    // A choice, Escape or a click elsewhere closes the menu without passing through hidePopup, so
    // the open state is cleared here for all of them.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        setProperty("settingsPopupOpen", false);
        QComboBox::hidePopup();
        update();
        window()->update();
    });
}

SettingsComboBox::~SettingsComboBox() = default;

QString SettingsComboBox::shownText() const {
    if (currentIndex() < 0)
        return QString();
    // An item without a folder (the chooser) shows its own text.
    if (pathMode) {
        // In path mode the closed field shows the folder held in the item's data, while the menu
        // still lists the item texts.
        const QString folder = currentData().toString();
        if (!folder.isEmpty())
            return folder;
    }
    return currentText();
}

void SettingsComboBox::showPopup() {
    if (!isEnabled() || count() == 0)
        return;
    menu->clear();
    // The menu is wider than its visible panel by the inset on both sides. With an inset of 10, a
    // field 200 wide would need a menu of 220 for the panel to match it.
    menu->setMinimumWidth(width() + 2 * ui::OptionsMenu::panelInset);
    QAction* current = nullptr;
    for (int index = 0; index < count(); ++index) {
        QString text = itemText(index);
        // A single ampersand marks a mnemonic in a menu, so "R&D" has to be passed as "R&&D" to
        // read correctly.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action = menu->addAction(text);
        if (index == currentIndex()) {
            action->setIcon(ui::icon(QStringLiteral("check"), ui::rgba("#53651D"), false));
            current = action;
        }
        const QModelIndex item = model()->index(index, modelColumn(), rootModelIndex());
        action->setEnabled(model()->flags(item).testFlag(Qt::ItemIsEnabled));
        // As in a stock combo box, activated is sent even if the current item is chosen again,
        // when setCurrentIndex itself signals nothing. The text comes from the item, without the
        // doubled ampersands.
        connect(action, &QAction::triggered, this, [this, index] {
            setCurrentIndex(index);
            emit activated(index);
            emit textActivated(itemText(index));
        });
    }
    setProperty("settingsPopupOpen", true);
    // Shifting left by the inset lines the panel up with the field's edge. The call returns while
    // the menu is still open, so the clean-up cannot simply follow it.
    menu->popup(mapToGlobal(QPoint(-ui::OptionsMenu::panelInset, height() - 32)));
    if (current)
        menu->setActiveAction(current);
    // Without a compositor the transparent margin would show black: the menu is cut to its panel.
    ui::keepInputToPanel(menu, menu->panelRect().toRect(), 6);
    update();
    window()->update();
}

void SettingsComboBox::hidePopup() {
    setProperty("settingsPopupOpen", false);
    menu->hide();
    QComboBox::hidePopup();
    update();
    window()->update();
}

void SettingsComboBox::focusInEvent(QFocusEvent* event) {
    QComboBox::focusInEvent(event);
    update();
}

void SettingsComboBox::focusOutEvent(QFocusEvent* event) {
    QComboBox::focusOutEvent(event);
    update();
}

void SettingsComboBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSettingsField(painter, rect(), menu->isVisible(), activation);
    // The opacity is set after the frame is drawn, so a disabled field fades its text and icons
    // but not its border.
    if (!isEnabled())
        painter.setOpacity(0.4);
    painter.setPen(ui::rgba("#202721"));
    painter.setFont(font());
    // Both corner points are inclusive: at width 200 the text spans 8 to 175, or 168 px, and in
    // path mode 32 to 175, or 144 px. That leaves room for the arrow at 181 and the folder icon at
    // 10 to 25.
    const QRect textRect(QPoint(pathMode ? 32 : 8, 1), QPoint(width() - 25, height() - 2));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(shownText(), Qt::ElideRight, textRect.width()));
    ui::icon(QStringLiteral("chevron"), ui::rgba("#202721"), false)
        .paint(&painter, QRect(width() - 19, (height() - 12) / 2, 12, 12), Qt::AlignCenter,
               QIcon::Normal, QIcon::Off);
    if (pathMode)
        ui::icon(QStringLiteral("folder"), ui::rgba("#626761"), false)
            .paint(&painter, QRect(10, (height() - 16) / 2, 16, 16), Qt::AlignCenter,
                   QIcon::Normal, QIcon::Off);
}

// ---- Toggle -----------------------------------------------------------------------------------

Toggle::Toggle(QWidget* parent) : QAbstractButton(parent) {}

Toggle::~Toggle() = default;

// The fixed coordinates suit a control of 54 by 24: the 32 px knob covers 2 to 34 when off and 20
// to 52 when on, 2 px from the edge either way. The button must be made checkable by its user, or
// the knob stays at the left.
void Toggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ui::rgba(isChecked() ? "#D8EB55" : "#E2E6DE"));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    const QRectF knob = isChecked() ? QRectF(20, 2, 32, 20) : QRectF(2, 2, 32, 20);
    // The shadow goes first so that the white knob covers its inner part.
    ui::paintBoxShadow(painter, knob, 10, {ui::BoxShadow{QPointF(0, 1), 3, 0, ui::rgba("#20272126")}});
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(knob, 10, 10);
}

} // namespace sorvani::application::detail
