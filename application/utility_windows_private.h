#pragma once

// Classes private to the utility windows, declared here so tests can reach them.

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QRectF>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

class QTextLayout;

namespace sorvani::application::detail {

/// "Microsoft YaHei UI" at a pixel size and weight, with full hinting.
QFont interfaceFont(int pixelSize, int weight);

/// Lays `text` out as one paragraph in lines of `width` (at least 1), every line break (CR LF,
/// CR, LF) forced and every line centred in a band of `pitch`. Returns the text height, the
/// rounded-up sum of the bands; `lineTops` receives each line's top when given.
int layOutPitchedLines(QTextLayout& layout, const QString& text, const QFont& font, int width,
                       double pitch, std::vector<double>* lineTops = nullptr);

/// Draws keyboard focus for a whole window as a ring around the focused control, shown only
/// after keyboard use. Mode 0 follows key-sequence editors, combo boxes and buttons and scrolls
/// them into view; mode 1 follows push buttons, rounds by their "quitButtonRadius" and is
/// clipped by every ancestor.
class ActionFocusRing : public QWidget {
    Q_OBJECT
public:
    ActionFocusRing(QWidget* host, int mode);
    ~ActionFocusRing() override;

    struct Shape {
        QRectF ring;
        double radius = 0; ///< both radii of the ring's rounded rectangle
        QRect clip;
    };
    /// What painting draws now; nothing when no ring shows.
    std::optional<Shape> shape() const;

    const int mode;
    bool keyboardActive = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* target() const;
    void revealFocus();

    QWidget* host;
};

/// The application icon, or a painted stand-in when the resource is missing.
class ProductIcon : public QWidget {
    Q_OBJECT
public:
    explicit ProductIcon(QWidget* parent);
    ~ProductIcon() override;

    /// Paints `icon` into (0, 0, size), or the stand-in when it is null.
    static void paintIcon(QPainter& painter, const QSize& size, const QPixmap& icon);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A turning arc: 24 degrees every 60 ms, for as long as it lives.
class ProgressGlyph : public QWidget {
    Q_OBJECT
public:
    ProgressGlyph(QWidget* parent, int size);
    ~ProgressGlyph() override;

    int angle() const { return degrees; }
    void tick();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int degrees = 0;
    QTimer* timer = nullptr;
};

/// One detail line of a toast, measured for the toast's narrow text column.
class ToastDetailText : public QTextEdit {
    Q_OBJECT
public:
    ToastDetailText(const QString& line, QWidget* parent);
    ~ToastDetailText() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

/// A wrapped plain text whose lines sit on a fixed pitch; CR LF, CR and LF each break a line
/// without starting a paragraph.
class UpdateBodyLabel : public QLabel {
    Q_OBJECT
public:
    UpdateBodyLabel(double pitch, QWidget* parent);
    ~UpdateBodyLabel() override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    /// The text laid out at `width`: its height, and the number of lines.
    int textHeight(int width, int* lineCount = nullptr) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const double pitch;
};

/// Dims everything around the quit review dialog.
class QuitBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit QuitBackdrop(QWidget* parent);
    ~QuitBackdrop() override;

    QRectF dialogRect; ///< the dialog, in the backdrop's coordinates

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The quit review dialog's large soft shadow.
class QuitShadow : public QWidget {
    Q_OBJECT
public:
    explicit QuitShadow(QWidget* parent);
    ~QuitShadow() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace sorvani::application::detail
