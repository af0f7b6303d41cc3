#pragma once

// The toolbar's own hint bubble: a small dark pill with one line of text that floats above
// everything, never takes focus or input and is kept out of screen captures.

#include <QString>
#include <QWidget>

namespace sorvani::ui {

class DiscoveryHint : public QWidget {
    Q_OBJECT
public:
    DiscoveryHint();
    ~DiscoveryHint() override;

    /// Sets the text (and the accessible name) and sizes the window to it; returns the size.
    QSize prepare(const QString& text);
    /// Moves the window to a global point, keeps it out of captures and shows it.
    void showAt(const QPoint& global);

    QString text() const { return hintText; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString hintText;
};

} // namespace sorvani::ui
