#pragma once

// The tray command menu: a frameless popup listing its actions as rows, on an acrylic system
// backdrop when the desktop can blend one, else on an opaque light panel.

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QListWidget;
class QListWidgetItem;

namespace sorvani::ui {

/// The operations of the acrylic binding the menu relies on. The menu uses the platform's
/// `AcrylicBackdrop` unless it is handed another (tests hand it a fake).
class AcrylicBinding {
public:
    virtual ~AcrylicBinding() = default;
    virtual bool attach(quint64 window) = 0;
    virtual bool update(const QImage& content) = 0;
    virtual void suspend() = 0;
    virtual void reset() = 0;
    virtual QString error() const = 0;
};

/// The platform's binding of the acrylic bridge library beside the program, or of the library
/// at `libraryPath`.
std::unique_ptr<AcrylicBinding> platformAcrylicBinding(const QString& libraryPath = QString());

/// What the menu asks of the desktop before it shows a system backdrop. An empty member takes
/// the platform layer's answer.
struct PopupMenuBackdrop {
    std::function<bool()> compositingActive;
    std::function<bool()> transparencyEnabled;
    std::function<bool()> highContrastEnabled;
    std::unique_ptr<AcrylicBinding> binding;
};

class PopupMenu : public QWidget {
    Q_OBJECT
public:
    explicit PopupMenu(QWidget* parent = nullptr);
    explicit PopupMenu(PopupMenuBackdrop system, QWidget* parent = nullptr);
    ~PopupMenu() override;

    /// A separator row owned by the menu.
    QAction* addSeparator();
    /// Shows the menu with its top-left corner at the global point, kept on the screen.
    void popupPanel(const QPoint& globalPoint);

    /// Makes the action's row current; null, an action without a row or a row that cannot be
    /// chosen clears the current row.
    void setActiveAction(QAction* action);
    QAction* activeAction() const;

    /// The action's row in menu coordinates; invalid when it has none.
    QRect actionGeometry(QAction* action) const;
    QRect panelGeometry() const;
    QRect panelGlobalGeometry() const;

signals:
    void aboutToShow();
    void aboutToHide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void actionEvent(QActionEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void activate(QListWidgetItem* item);
    void applySystemBackdrop();
    void queueBackdropContent();
    void updateBackdropContent();
    void queueSystemBackdrop();

    QListWidget* list = nullptr;
    bool acrylic = false;
    bool suppressRebuild = false;
    bool applyingBackdrop = false;
    bool destroying = false;
    bool contentQueued = false;
    bool renderingContent = false;
    PopupMenuBackdrop system;
    std::unique_ptr<AcrylicBinding> backdrop;
};

} // namespace sorvani::ui
