// The font of the status line and the details window: the face the window's form uses for its
// Chinese texts (fonts-wqy-microhei), at the given pixel size.
#pragma once

#include <QFont>

namespace varnelo {

inline QFont StatusFont(int pixelSize, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(pixelSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

}  // namespace varnelo
