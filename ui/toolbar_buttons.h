#pragma once

// The toolbar's own control classes. They live in the toolbar's sources only; the header exists
// because the toolbar's paint event recognises and reads them from another source file.

#include <QAbstractButton>
#include <QColor>
#include <QSlider>
#include <QSpinBox>
#include <QString>

namespace sorvani::ui::toolbar_detail {

/// A main-row button (icon, label, key letter) or a compact icon button of the properties row.
class ToolButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToolButton(QWidget* parent = nullptr);
    ~ToolButton() override;

    bool accent = false;  // filled in the accent colour (the copy button)
    QString iconName;     // the ":/icons/" resource drawn in the button
    QString label;        // text under the icon; also the accessible name
    QString key;          // the tool's shortcut letter, drawn in the corner; empty for actions
    bool compact = false; // icon only, regular icon, pressed look

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

/// A colour swatch of a palette. The toolbar paints it (rings, disc, hover zoom); the button
/// itself paints nothing.
class ColorButton : public QAbstractButton {
    Q_OBJECT
public:
    ColorButton(const QColor& colour, bool noFill, QWidget* parent = nullptr);
    ~ColorButton() override;

    QColor colour;
    bool noFill = false; // stands for "无填充", no text background

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

/// The number fields of the properties row: typed text stays as typed until it is acceptable.
class NumberField : public QSpinBox {
    Q_OBJECT
public:
    explicit NumberField(QWidget* parent = nullptr);
    ~NumberField() override;

    /// Whether the typed text is a value the field can take.
    bool inputAcceptable() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

/// The sliders of the properties row: a press jumps to the pointer; the usable track runs from
/// x = 10 to x = 120.
class PropertySlider : public QSlider {
    Q_OBJECT
public:
    explicit PropertySlider(QWidget* parent = nullptr);
    ~PropertySlider() override;

    /// The value the slider takes for a pointer at x (slider coordinates).
    int valueAt(double x) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

/// A 1-pixel bar between groups of controls, coloured for the theme.
QWidget* separator(QWidget* parent, bool dark, int height);
/// The separator's style sheet in a theme; the theme switch re-colours existing bars with it.
QString separatorStyleSheet(bool dark);

} // namespace sorvani::ui::toolbar_detail
