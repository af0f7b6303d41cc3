// The pinned image's context menu, and the toolbar summoned in its place while editing.

#include "ui/editor.h"
#include "ui/options_menu.h"

#include <QContextMenuEvent>
#include <QPointer>

namespace sorvani::ui {

void Editor::contextMenuEvent(QContextMenuEvent* e) {
    if (busy || frozen || gesture != GestureKind::None || isComposing())
        return;
    if (prepareForActivation && !prepareForActivation(this))
        return;
    if (editing) {
        notify();
        if (onAction)
            onAction(this, Action::SummonToolbar);
        return;
    }
    enum class Entry { None, Edit, Copy, Save, Reset, Hide, Close };
    Entry chosen = Entry::None;
    QPointer<Editor> self(this);
    // On the heap and watched: the editor may go away while the menu runs, taking its child.
    QPointer<OptionsMenu> menu = new OptionsMenu(this);
    menu->setObjectName(QStringLiteral("pin-context-menu"));
    const auto add = [&menu, &chosen](const QString& text, Entry entry) {
        QObject::connect(menu->addAction(text), &QAction::triggered, menu,
                         [&chosen, entry] { chosen = entry; });
    };
    add(QStringLiteral("编辑"), Entry::Edit);
    add(QStringLiteral("复制"), Entry::Copy);
    add(QStringLiteral("保存…"), Entry::Save);
    add(QStringLiteral("恢复100%"), Entry::Reset);
    add(QStringLiteral("隐藏贴图"), Entry::Hide);
    menu->addSeparator();
    add(QStringLiteral("关闭"), Entry::Close);
    menu->exec(e->globalPos() - QPoint(OptionsMenu::panelInset, OptionsMenu::panelInset));
    delete menu.data();
    // The chosen entry runs only now: closing the pin from inside the menu's own event loop
    // would delete the editor, and the menu with it, under the running menu.
    if (!self)
        return;
    switch (chosen) {
    case Entry::None:
        break;
    case Entry::Edit:
        if (!busy && !frozen)
            setEditing(true);
        break;
    case Entry::Copy:
        if (onAction)
            onAction(this, Action::Copy);
        break;
    case Entry::Save:
        if (onAction)
            onAction(this, Action::Save);
        break;
    case Entry::Reset:
        resetDisplayScale();
        break;
    case Entry::Hide:
        hidePin(QStringLiteral("menu"));
        break;
    case Entry::Close:
        close();
        break;
    }
}

} // namespace sorvani::ui
