#pragma once

namespace sorvani::platform {

/// Maps the interface family "Microsoft YaHei UI", which this system does not ship, to the
/// installed CJK families, so texts that ask for it get Chinese glyphs and a similar face.
/// Call once after the application object exists, before the first text is laid out.
void installFontSubstitutes();

} // namespace sorvani::platform
