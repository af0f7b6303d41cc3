#pragma once

// sorvani-ui-gallery writes PNGs of the interface's pieces so they can be reviewed by eye.
//
//   sorvani-ui-gallery [directory]      (default ./gallery; any QPA platform, offscreen too)
//
// Each page is one source file of tools/ that registers itself, so new pages need no change
// to the existing ones:
//
//   // tools/ui_gallery_toolbar.cpp
//   #include "tools/ui_gallery.h"
//   namespace {
//   void writeToolbar(const QDir& out) {
//       QImage image = ...;
//       sorvani::gallery::savePng(image, out, QStringLiteral("toolbar-light.png"));
//   }
//   const sorvani::gallery::GalleryRegistrar registrar({"toolbar", writeToolbar});
//   } // namespace
//
// and in tools/CMakeLists.txt:
//
//   target_sources(sorvani-ui-gallery PRIVATE ui_gallery_toolbar.cpp)
//
// Pages run in name order on the GUI thread after the QApplication exists and the font
// substitutes are installed. Each page gets its own folder, <directory>/<page name>, already
// created. A page reports a file it could not write through savePng (or fail); the program
// then exits with 1.

#include <QDir>
#include <QImage>
#include <QString>

#include <functional>
#include <vector>

namespace sorvani::gallery {

struct GalleryPage {
    const char* name;
    std::function<void(const QDir& out)> write;
};

/// Every registered page, in registration order.
std::vector<GalleryPage>& galleryPages();

/// Registers a page from a static object of the page's source file.
struct GalleryRegistrar {
    explicit GalleryRegistrar(GalleryPage page) { galleryPages().push_back(std::move(page)); }
};

/// Writes the image as out/fileName; a failure is reported and makes the program fail.
bool savePng(const QImage& image, const QDir& out, const QString& fileName);

/// Reports a failure of the running page; the program exits with 1 at the end.
void fail(const QString& message);

} // namespace sorvani::gallery
