/*
 * Registers two CJK families with Qt as substitutes, listed in the order they are tried.
 */
#include "platform/fonts.h"

#include <QFont>
#include <QStringList>

namespace sorvani::platform {

void installFontSubstitutes() {
    QFont::insertSubstitutions(
        QStringLiteral("Microsoft YaHei UI"),
        {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
}

} // namespace sorvani::platform
