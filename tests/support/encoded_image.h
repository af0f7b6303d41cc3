#pragma once

// An image as the bytes of a file in `format` ("PNG", "BMP", …), for readers that take bytes.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace sorvani::testing {

inline QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

} // namespace sorvani::testing
