// The properties row: the controls of the current tool's style, their syncs from the style the
// editor reports, and the requests an edit raises.

#include "ui/toolbar.h"

#include "ui/toolbar_buttons.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOptionSpinBox>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvani::ui {

using toolbar_detail::ColorButton;
using toolbar_detail::NumberField;
using toolbar_detail::PropertySlider;
using toolbar_detail::ToolButton;

namespace {

// On the 0 to 1 scale one step of an 8-bit channel is about 0.0039, so a colour one step off still
// matches its swatch, and one two steps off does not.
constexpr double kSwatchTolerance = 0.005;

bool isShape(Tool tool) {
    return tool == Tool::Rectangle || tool == Tool::Ellipse || tool == Tool::Line;
}

// Style values are doubles an editor computed; a field shows them cut toward zero.
int truncated(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    // Casting a double outside the range of int is undefined behaviour, so the value is limited
    // first; 12.9 then gives 12 and 1e12 gives 2147483647.
    constexpr double limit = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(value, -limit, limit));
}

// For values that carry floating point error: 0.29 * 100 is a little under 29, which cutting would
// show as 28.
int rounded(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    constexpr double limit = std::numeric_limits<int>::max();
    return qRound(std::clamp(value, -limit, limit));
}

QString rangeHint(const QSpinBox* field) {
    return QStringLiteral("请输入 %1 - %2").arg(field->minimum()).arg(field->maximum());
}

QFont controlFont() {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

} // namespace

namespace toolbar_detail {

// ---- NumberField --------------------------------------------------------------------------------

NumberField::NumberField(QWidget* parent)
    : QSpinBox(parent) {
    // With tracking off, valueChanged waits for Enter, a step or the loss of focus, so typing 12
    // makes one change and not first a 1 and then a 12.
    setKeyboardTracking(false);
    setAlignment(Qt::AlignLeft);
    lineEdit()->setFrame(false);
    lineEdit()->setTextMargins(0, 0, 0, 0);
    lineEdit()->setStyleSheet(
        QStringLiteral("QLineEdit{background:transparent;border:none;padding:0;margin:0;}"));
}

NumberField::~NumberField() = default;

// False also for text that could still become valid, such as an empty field or a 1 in a field for
// 12 to 72.
bool NumberField::inputAcceptable() const {
    return hasAcceptableInput();
}

bool NumberField::event(QEvent* event) {
    // The base class may place the line edit in these events, so it runs first and its geometry is
    // then replaced. 7 pixels stay free at the left and 16 at the right for the arrows, so a field
    // 43 wide leaves 20 for text.
    const bool handled = QSpinBox::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Polish:
    case QEvent::LayoutRequest:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        lineEdit()->setGeometry(QRect(7, 2, std::max(width() - 23, 1), std::max(height() - 4, 1)));
        break;
    default:
        break;
    }
    return handled;
}

void NumberField::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // value() still holds the last accepted number while text is being typed, so the text is
        // rebuilt from it, or from the special text that stands for the minimum.
        const bool special = !specialValueText().isEmpty() && value() == minimum();
        lineEdit()->setText(special ? specialValueText()
                                    : prefix() + textFromValue(value()) + suffix());
        QToolTip::hideText();
        selectAll();
        event->accept();
        return;
    }
    // The base class would replace unacceptable text on Enter; here it stays as typed, and a
    // tooltip names the allowed range.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !inputAcceptable()) {
        window()->activateWindow();
        setFocus(Qt::OtherFocusReason);
        QToolTip::showText(mapToGlobal(QPoint(0, height())), rangeHint(this), this);
        event->accept();
        return;
    }
    QSpinBox::keyPressEvent(event);
}

void NumberField::focusInEvent(QFocusEvent* event) {
    setProperty("keyboardFocus", event->reason() != Qt::MouseFocusReason);
    QSpinBox::focusInEvent(event);
    window()->update();
}

void NumberField::focusOutEvent(QFocusEvent* event) {
    // The spin box would replace unacceptable text by the old value; keep it as typed so the
    // next flush can point at it.
    if (inputAcceptable()) {
        // This also takes over pending text and emits valueChanged, so leaving the field commits
        // the edit.
        QSpinBox::focusOutEvent(event);
    } else {
        QWidget::focusOutEvent(event);
    }
    window()->update();
}

void NumberField::paintEvent(QPaintEvent* event) {
    QSpinBox::paintEvent(event);
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const bool dark = window()->property("dark").toBool();
    // An arrow is dimmed when a step that way is impossible, as for up at 16 in a field from 1 to
    // 16.
    const StepEnabled steps = stepEnabled();
    const bool editable = isEnabled() && !isReadOnly();
    const auto paintArrow = [&](QStyle::SubControl control, bool up, bool possible) {
        const QRect area = style()->subControlRect(QStyle::CC_SpinBox, &option, control, this);
        QColor colour(dark ? QStringLiteral("#B4BCAC") : QStringLiteral("#767B75"));
        if (!possible) {
            colour.setAlphaF(0.35);
        }
        painter.setBrush(colour);
        const QPointF centre = QRectF(area).center();
        const double cx = centre.x();
        const double cy = centre.y();
        const double tip = up ? -2 : 2;
        const QPointF points[] = {{cx - 3, cy - tip}, {cx + 3, cy - tip}, {cx, cy + tip}};
        painter.drawPolygon(points, 3);
    };
    paintArrow(QStyle::SC_SpinBoxUp, true, editable && (steps & StepUpEnabled));
    paintArrow(QStyle::SC_SpinBoxDown, false, editable && (steps & StepDownEnabled));
}

// ---- PropertySlider -----------------------------------------------------------------------------

PropertySlider::PropertySlider(QWidget* parent)
    : QSlider(Qt::Horizontal, parent) {}

PropertySlider::~PropertySlider() = default;

// The knob's centre travels from 10 to 120 on a track 130 wide. x = 65 is half way, which gives 20
// in a range of 8 to 32, and points beyond the ends are clamped. paintEvent uses the same 110
// pixels; change both together or the knob leaves the pointer.
int PropertySlider::valueAt(double x) const {
    const double fraction = std::clamp((x - 10.0) / 110.0, 0.0, 1.0);
    return minimum() + qRound((maximum() - minimum()) * fraction);
}

void PropertySlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    // Must precede setValue: it emits sliderPressed, where buildSlider's handler saves the style
    // to return to, and it makes the following valueChanged a preview and not a commit.
    setSliderDown(true);
    setValue(valueAt(event->position().x()));
    event->accept();
}

void PropertySlider::mouseMoveEvent(QMouseEvent* event) {
    // A slider let go by finishStyleInput ignores further moves even though the button is still
    // held.
    if (!isSliderDown() || !(event->buttons() & Qt::LeftButton)) {
        event->ignore();
        return;
    }
    setValue(valueAt(event->position().x()));
    event->accept();
}

void PropertySlider::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (isSliderDown()) {
        // Emits sliderReleased, which leads to finishStyleInput and commits the drag as one
        // change.
        setSliderDown(false);
    }
    event->accept();
}

void PropertySlider::focusInEvent(QFocusEvent* event) {
    setProperty("keyboardFocus", event->reason() != Qt::MouseFocusReason);
    QWidget::focusInEvent(event);
    window()->update();
}

void PropertySlider::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    window()->update();
}

void PropertySlider::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = window()->property("dark").toBool();
    if (!isEnabled()) {
        painter.setOpacity(0.4);
    }
    const int span = maximum() - minimum();
    // A range of one value has no span to divide by, so its knob stays at the left. The fill ends
    // 10 pixels further, at the knob's centre: value 50 of 0 to 100 gives a knob at 55 and a fill
    // of 65.
    const double knob = span == 0 ? 0.0 : double(value() - minimum()) / span * 110.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(dark ? QStringLiteral("#575757") : QStringLiteral("#E2E6DE")));
    painter.drawRoundedRect(QRectF(0, 5, 130, 6), 3, 3);
    painter.setBrush(QColor(QStringLiteral("#D8EB55")));
    painter.drawRoundedRect(QRectF(0, 5, 10 + knob, 6), 3, 3);
    painter.setPen(QPen(QColor(dark ? QStringLiteral("#BBC797") : QStringLiteral("#A6B33F")), 1));
    painter.setBrush(QColor(dark ? QStringLiteral("#F4F5ED") : QStringLiteral("#FFFFFF")));
    painter.drawRoundedRect(QRectF(knob + 0.5, 0.5, 19, 15), 7.5, 7.5);
}

} // namespace toolbar_detail

// ---- The row ------------------------------------------------------------------------------------

void Toolbar::rebuildProperties() {
    // While syncing is set, the value handlers do not take a change for an edit by the user; both
    // ways out of this method have to clear it.
    syncing = true;
    propertiesCurrent = true;
    propertySyncs.clear();
    // A handler may still be running on one of the old controls: hide them now, delete later.
    while (QLayoutItem* item = propertiesLayout->takeAt(0)) {
        // Controls are children of their group widget, since adding them to its layout reparents
        // them, so dropping the group removes them too. Spacings have no widget and are only
        // deleted as items.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (tool == Tool::None || hideProperties) {
        propertiesRow->hide();
        propertiesRow->setFixedHeight(0);
        propertiesLayout->addStretch();
        syncing = false;
        return;
    }
    // Room for the 13 pixel margin from setPropertiesAbove plus the 35 pixel variant buttons, or
    // the 25 pixel number fields.
    propertiesRow->setFixedHeight(isShape(tool) && shapeVariantsOpen ? 48 : 38);
    propertiesRow->show();

    bool first = true;
    const auto group = [&](int gap, int shift, int spacing) {
        QHBoxLayout* layout = addPropertyGroup(first, gap, shift, spacing);
        first = false;
        return layout;
    };
    const bool variants = isShape(tool) && shapeVariantsOpen;
    if (variants) {
        buildShapeVariants(group(25, 0, 3));
    }
    if (tool != Tool::Mosaic) {
        buildPalette(group(variants ? 27 : 25, 0, 6), false);
    }
    switch (tool) {
    case Tool::Rectangle:
    case Tool::Ellipse:
    case Tool::Line:
    case Tool::Arrow:
    case Tool::Pen:
        buildStyleNumber(group(25, 0, 6), QStringLiteral("粗细"), &Style::width, 1, 16);
        break;
    case Tool::Highlighter:
        buildSlider(group(27, 1, 0), true);
        break;
    case Tool::Text: {
        buildStyleNumber(group(25, 0, 6), QStringLiteral("字号"), &Style::textSize, 12, 72);
        QHBoxLayout* background = group(25, 0, 6);
        background->addWidget(new QLabel(QStringLiteral("底色"), propertiesRow));
        // buildPalette sets the spacing of the layout it gets to 9, so the swatches have their own
        // layout and the 6 between label and palette stays.
        auto* palette = new QWidget(propertiesRow);
        auto* paletteLayout = new QHBoxLayout(palette);
        paletteLayout->setContentsMargins(0, 0, 0, 0);
        background->addWidget(palette);
        buildPalette(paletteLayout, true);
        break;
    }
    case Tool::Mosaic:
        buildSlider(group(25, 0, 0), false);
        break;
    case Tool::NumberedMarker:
        buildNextNumber(group(25, 0, 6));
        buildStyleNumber(group(25, 0, 6), QStringLiteral("大小"), &Style::textSize, 16, 96);
        break;
    case Tool::None:
        break;
    }
    propertiesLayout->addStretch();
    // A layout shows new children of a visible row only from the event loop; show them now so a
    // flush or paint right after this rebuild sees them.
    for (int i = 0; i < propertiesLayout->count(); ++i) {
        if (QWidget* widget = propertiesLayout->itemAt(i)->widget()) {
            widget->show();
        }
    }
    syncing = false;
}

QHBoxLayout* Toolbar::addPropertyGroup(bool first, int gap, int shift, int spacing) {
    // The gap is split around the separator and the two parts add up to gap - 1. A gap of 25 gives
    // 12 and 12; 27 with a shift of 1 gives 14 and 12.
    if (!first) {
        propertiesLayout->addSpacing(((gap - 1) >> 1) + shift);
        propertiesLayout->addWidget(toolbar_detail::separator(propertiesRow, dark, 20));
        propertiesLayout->addSpacing((gap >> 1) - shift);
    }
    auto* group = new QWidget(propertiesRow);
    group->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    propertiesLayout->addWidget(group);
    return layout;
}

void Toolbar::buildShapeVariants(QHBoxLayout* group) {
    static constexpr const char* icons[] = {"shape", "ellipse", "line"};
    static constexpr const char* labels[] = {"矩形", "椭圆", "直线"};
    static constexpr Tool variants[] = {Tool::Rectangle, Tool::Ellipse, Tool::Line};
    for (int i = 0; i < 3; ++i) {
        auto* button = new ToolButton(propertiesRow);
        button->compact = true;
        button->iconName = QString::fromLatin1(icons[i]);
        button->label = QString::fromUtf8(labels[i]);
        button->setAccessibleName(button->label);
        button->setToolTip(button->label);
        button->setFixedSize(36, 35);
        button->setMouseTracking(true);
        button->setCursor(Qt::ArrowCursor);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setFont(controlFont());
        button->setCheckable(true);
        const Tool variant = variants[i];
        button->setChecked(variant == tool);
        group->addWidget(button);
        connect(button, &QAbstractButton::clicked, this, [this, button, variant] {
            // The click has already toggled the button, so when the flush fails the check mark
            // goes back to the tool in use.
            if (!flushPendingInputs()) {
                button->setChecked(variant == tool);
                return;
            }
            shapeVariantsOpen = true;
            propertiesCurrent = false;
            if (onToolChosen) {
                onToolChosen(variant);
            }
        });
    }
}

void Toolbar::buildPalette(QHBoxLayout* layout, bool background) {
    static constexpr const char* strokeEntries[] = {"#E61B1B", "#FFE600", "#44C8F4",
                                                    "#26E600", "#111111", "#FFFFFF"};
    static constexpr const char* backgroundEntries[] = {"none",    "#FFE600", "#FFFFFF", "#F7A3A3",
                                                        "#A1E0F8", "#95F280", "#111111"};
    layout->setSpacing(9);
    std::vector<const char*> entries;
    if (background) {
        entries.assign(std::begin(backgroundEntries), std::end(backgroundEntries));
    } else {
        entries.assign(std::begin(strokeEntries), std::end(strokeEntries));
    }
    for (const char* entry : entries) {
        const bool none = qstrcmp(entry, "none") == 0;
        const QColor colour = QColor::fromString(none ? "#FFFFFF" : entry);
        auto* swatch = new ColorButton(colour, none, propertiesRow);
        swatch->setFixedSize(20, 20);
        swatch->setCheckable(true);
        swatch->setFocusPolicy(Qt::StrongFocus);
        const QString name = none         ? QStringLiteral("无填充")
                             : background ? QStringLiteral("底色 ") + colour.name()
                                          : colour.name();
        swatch->setAccessibleName(name);
        swatch->setToolTip(name);
        layout->addWidget(swatch);

        // The closures can outlive the button, which a rebuild deletes later, so they reach it
        // through a QPointer that turns null with it.
        const QPointer<ColorButton> guarded(swatch);
        const auto check = [this, guarded, background] {
            if (!guarded) {
                return;
            }
            bool checked = false;
            if (guarded->noFill) {
                // With no background set, only the swatch without a fill is checked; the colour
                // swatches need a background to compare with.
                checked = !style.background.has_value();
            } else if (!background || style.background.has_value()) {
                const Color target = background ? *style.background : style.color;
                checked = std::abs(target.r - guarded->colour.redF()) < kSwatchTolerance &&
                          std::abs(target.g - guarded->colour.greenF()) < kSwatchTolerance &&
                          std::abs(target.b - guarded->colour.blueF()) < kSwatchTolerance;
            }
            {
                const QSignalBlocker blocker(guarded.data());
                guarded->setChecked(checked);
            }
            guarded->update();
        };
        check();
        propertySyncs.push_back(check);
        connect(swatch, &QAbstractButton::clicked, this, [this, guarded, background, check] {
            // Pending input is settled before the style is copied below, otherwise a refused
            // colour would roll back to a style without that input.
            if (!flushPendingInputs()) {
                check();
                return;
            }
            if (!guarded) {
                return;
            }
            const Style previous = style;
            const Color picked{guarded->colour.redF(), guarded->colour.greenF(),
                               guarded->colour.blueF(), 1.0};
            if (!background) {
                style.color = picked;
            } else if (guarded->noFill) {
                style.background.reset();
            } else {
                style.background = picked;
            }
            if (!publishStyle(previous)) {
                return;
            }
            // Typing goes on in the editor after a colour was picked.
            if (editorWindow && editorWindow->isVisible() && editorWindow->isEnabled()) {
                editorWindow->activateWindow();
                editorWindow->setFocus(Qt::OtherFocusReason);
            }
        });
    }
}

void Toolbar::buildStyleNumber(QHBoxLayout* group, const QString& label, double Style::*field,
                               int minimum, int maximum) {
    group->addWidget(new QLabel(label, propertiesRow));
    auto* number = new NumberField(propertiesRow);
    number->setFixedSize(43, 25);
    number->setRange(minimum, maximum);
    // setValue keeps to the field's range: a style width of 40 shows as 16 and 2.7 as 2, but the
    // style keeps its own value until the user edits the field.
    number->setValue(truncated(style.*field));
    number->setAccessibleName(label);
    group->addWidget(number);

    const QPointer<NumberField> guarded(number);
    propertySyncs.push_back([this, guarded, field] {
        if (guarded) {
            const QSignalBlocker blocker(guarded.data());
            guarded->setValue(truncated(style.*field));
        }
    });
    connect(number, &QSpinBox::valueChanged, this, [this, field](int value) {
        if (syncing) {
            return;
        }
        // The copy has to be taken before the write, as publishStyle puts it back when the change
        // is refused.
        const Style previous = style;
        style.*field = value;
        publishStyle(previous);
    });
}

void Toolbar::buildNextNumber(QHBoxLayout* group) {
    const QString label = numberSelected ? QStringLiteral("编号") : QStringLiteral("下一编号");
    group->addWidget(new QLabel(label, propertiesRow));
    auto* number = new NumberField(propertiesRow);
    number->setFixedSize(43, 25);
    number->setFixedWidth(53);
    number->setAccessibleName(label);
    const QPointer<NumberField> guarded(number);
    const auto sync = [this, guarded] {
        if (!guarded) {
            return;
        }
        const QSignalBlocker blocker(guarded.data());
        // Range and special text come before the value, since setValue clamps to the range in
        // force. 0 means there is no number to show and appears as the dash; from 1 on the special
        // text must be empty, or 1, then the minimum, would show as a dash too.
        guarded->setRange(nextNumber != 0 ? 1 : 0, 999);
        guarded->setSpecialValueText(nextNumber == 0 ? QStringLiteral("—") : QString());
        guarded->setValue(nextNumber);
    };
    sync();
    group->addWidget(number);
    propertySyncs.push_back(sync);
    connect(number, &QSpinBox::valueChanged, this, [this](int value) {
        if (value < 1 || syncing) {
            return;
        }
        // Unlike the style, nextNumber is written only after the request is granted, so a refusal
        // needs no rollback: the sync puts the old number back in the field.
        if (requestNextNumber && !requestNextNumber(value)) {
            inputRefused = true;
            syncProperties();
            return;
        }
        nextNumber = value;
        // During a flush the flag stays as it is, so an accepted value cannot wipe out a refusal
        // noted before.
        if (!flushing) {
            inputRefused = false;
        }
        if (onNextNumberChanged) {
            onNextNumberChanged(value);
        }
    });
}

void Toolbar::buildSlider(QHBoxLayout* group, bool opacity) {
    const QString label = opacity ? QStringLiteral("不透明度") : QStringLiteral("颗粒");
    group->addWidget(new QLabel(label, propertiesRow));
    group->addSpacing(8);
    auto* slider = new PropertySlider(propertiesRow);
    slider->setFixedSize(130, 16);
    slider->setAccessibleName(label);
    if (opacity) {
        slider->setRange(0, 100);
    } else {
        slider->setRange(8, 32);
    }
    group->addWidget(slider);
    group->addSpacing(8);
    auto* valueLabel = new QLabel(propertiesRow);
    valueLabel->setFixedWidth(31);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    group->addWidget(valueLabel);

    const QPointer<PropertySlider> guardedSlider(slider);
    const QPointer<QLabel> guardedLabel(valueLabel);
    const auto showValue = [guardedLabel, opacity](int value) {
        if (guardedLabel) {
            guardedLabel->setText(opacity ? QStringLiteral("%1%").arg(value)
                                          : QString::number(value));
        }
    };
    const auto sync = [this, guardedSlider, opacity, showValue] {
        if (!guardedSlider) {
            return;
        }
        const int value = opacity ? rounded(style.opacity * 100.0) : rounded(style.mosaicCell);
        {
            const QSignalBlocker blocker(guardedSlider.data());
            guardedSlider->setValue(value);
        }
        // The label takes the slider's value and not the style's, so both show the same number
        // when the range cuts it: a cell of 40 gives 32 in each.
        showValue(guardedSlider->value());
    };
    sync();
    propertySyncs.push_back(sync);

    connect(slider, &QAbstractSlider::sliderPressed, this, [this, guardedSlider] {
        // A copy of the style at the press: previews overwrite style during the drag, and this is
        // what a refusal or a revert goes back to.
        styleBeforeInput = style;
        styleInputActive = true;
        inputSlider = guardedSlider.data();
    });
    connect(slider, &QAbstractSlider::valueChanged, this,
            [this, guardedSlider, opacity, showValue](int value) {
                showValue(value);
                if (syncing || !guardedSlider) {
                    return;
                }
                const Style previous = style;
                if (opacity) {
                    style.opacity = value / 100.0;
                } else {
                    style.mosaicCell = value;
                }
                // A change with the slider up, as from the arrow keys, has no release to wait for
                // and is committed at once; a drag only previews.
                if (!guardedSlider->isSliderDown()) {
                    publishStyle(previous);
                    return;
                }
                if (requestStylePreview && !requestStylePreview(style)) {
                    // Goes back to the style at the press, not to the last step, which also undoes
                    // the previews accepted so far.
                    style = styleInputActive ? styleBeforeInput : previous;
                    inputRefused = true;
                    syncProperties();
                    return;
                }
                if (!flushing) {
                    inputRefused = false;
                }
                if (onStylePreviewed) {
                    onStylePreviewed(style);
                }
            });
    connect(slider, &QAbstractSlider::sliderReleased, this,
            [this] { finishStyleInput(false, true); });
}

void Toolbar::syncProperties() {
    // If a caller had already set the flag, it must still be set afterwards, so the old state is
    // restored rather than cleared.
    const bool wasSyncing = syncing;
    syncing = true;
    // A copy: a sync never rebuilds the row, but a hook it reaches might.
    const auto syncs = propertySyncs;
    for (const auto& sync : syncs) {
        sync();
    }
    syncing = wasSyncing;
    update();
}

// Expects style to hold the new value already and previous the one to fall back to. Without a
// request hook the change counts as accepted.
bool Toolbar::publishStyle(const Style& previous) {
    // The hooks get a copy, so the commit reports the same style that was requested even if a hook
    // changes the member.
    const Style current = style;
    if (requestStyleCommit && !requestStyleCommit(current)) {
        style = previous;
        inputRefused = true;
        syncProperties();
        return false;
    }
    if (!flushing) {
        inputRefused = false;
    }
    if (onStyleCommitted) {
        onStyleCommitted(current);
    }
    return true;
}

bool Toolbar::finishStyleInput(bool revert, bool finish) {
    if (!styleInputActive) {
        return true;
    }
    const Style base = styleBeforeInput;
    const QPointer<QAbstractSlider> slider = inputSlider;
    // Cleared before setSliderDown, whose sliderReleased signal calls this method again; the
    // nested call then returns at the top and nothing is committed twice.
    styleInputActive = false;
    inputSlider = nullptr;
    if (slider) {
        slider->setSliderDown(false);
    }
    // The gesture ends without a commit, and style stays at the last preview.
    if (!finish) {
        return true;
    }
    if (inputRefused) {
        // The editor may still show a preview step it accepted before the refusal: commit the
        // base again so that it and the toolbar agree on the style. The refusal stays pending,
        // so the next flush still fails once.
        style = base;
        publishStyle(base);
        inputRefused = true;
        syncProperties();
        return false;
    }
    if (revert) {
        style = base;
    }
    // base serves as the fallback too, so a refused commit drops the whole drag. The sync
    // afterwards brings the slider and its label in line.
    const bool result = publishStyle(base);
    syncProperties();
    return result;
}

void Toolbar::setPropertiesAbove(bool above) {
    if (propertiesAbove == above) {
        return;
    }
    propertiesAbove = above;
    // The cast relies on the toolbar's own layout being a QBoxLayout; reversing its direction
    // swaps the row and the main panel without taking them out.
    static_cast<QBoxLayout*>(layout())->setDirection(above ? QBoxLayout::BottomToTop
                                                           : QBoxLayout::TopToBottom);
    // The 13 pixels belong on the side facing the main panel, so they change ends with the row.
    if (above) {
        propertiesLayout->setContentsMargins(5, 0, 5, 13);
    } else {
        propertiesLayout->setContentsMargins(5, 13, 5, 0);
    }
    // resolvePosition moves the widget right after this call, so the new arrangement is applied
    // now and not from the event loop.
    layout()->activate();
    update();
}

} // namespace sorvani::ui
