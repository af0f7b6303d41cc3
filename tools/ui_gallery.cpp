// Writes every registered gallery page; see ui_gallery.h.

#include "tools/ui_gallery.h"

#include "platform/fonts.h"

#include <QApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sorvani::gallery {
namespace {

// Set by fail() and never cleared, so one failure in any page decides the exit status while the
// remaining pages still run.
bool failed = false;

} // namespace

// The list is a local static because registrars in other source files run during static
// initialisation, in no fixed order between files. The first call builds it, whichever file comes
// first.
std::vector<GalleryPage>& galleryPages() {
    static std::vector<GalleryPage> pages;
    return pages;
}

void fail(const QString& message) {
    failed = true;
    std::fprintf(stderr, "sorvani-ui-gallery: %s\n", qPrintable(message));
}

bool savePng(const QImage& image, const QDir& out, const QString& fileName) {
    const QString path = out.filePath(fileName);
    if (image.isNull() || !image.save(path, "PNG")) {
        fail(QStringLiteral("Could not write %1.").arg(path));
        return false;
    }
    return true;
}

} // namespace sorvani::gallery

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    sorvani::platform::installFontSubstitutes();

    const QStringList arguments = QApplication::arguments().mid(1);
    if (arguments.size() > 1 || (arguments.size() == 1 && arguments.first().startsWith('-'))) {
        std::fprintf(stderr, "usage: sorvani-ui-gallery [directory]\n");
        return 2;
    }
    const QString directory = arguments.isEmpty() ? QStringLiteral("gallery") : arguments.first();

    // Sorts a copy by the text of the names, since comparing the pointers would mean nothing. The
    // order of output then does not depend on the order of registration.
    auto pages = sorvani::gallery::galleryPages();
    std::sort(pages.begin(), pages.end(), [](const auto& left, const auto& right) {
        return std::strcmp(left.name, right.name) < 0;
    });
    for (const auto& page : pages) {
        // A fresh QDir for each page, because cd() moves it into that page's folder. mkpath() also
        // creates the parent directory.
        QDir out(directory);
        if (!out.mkpath(QString::fromUtf8(page.name)) || !out.cd(QString::fromUtf8(page.name))) {
            sorvani::gallery::fail(
                QStringLiteral("Could not create %1.").arg(out.filePath(page.name)));
            continue;
        }
        page.write(out);
        std::printf("%s: %s\n", page.name, qPrintable(QDir::toNativeSeparators(out.path())));
    }
    return sorvani::gallery::failed ? 1 : 0;
}
