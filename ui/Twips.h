#pragma once

#include <QWidget>

#include <cmath>

// Header-only so that the Variable setup window, which lives with the settings, lays itself
// out by the same rule without linking the operator interface.
namespace nimbrel
{

// Window layouts are given in twips (1/1440 inch) and converted at the screen's logical
// DPI, so 15 twips make one pixel at 96 DPI.
inline constexpr int kTwipsPerInch = 1440;

inline int twipsToPixels(int twips, qreal logicalDpi)
{
    return int(std::lround(twips * logicalDpi / kTwipsPerInch));
}

inline int pixelsToTwips(int pixels, qreal logicalDpi)
{
    return int(std::lround(pixels * kTwipsPerInch / logicalDpi));
}

// Places a control at left/top with width/height, all in twips.
inline void placeInTwips(QWidget *widget, int left, int top, int width, int height)
{
    const qreal x = widget->logicalDpiX();
    const qreal y = widget->logicalDpiY();
    widget->setGeometry(twipsToPixels(left, x), twipsToPixels(top, y), twipsToPixels(width, x),
                        twipsToPixels(height, y));
}

// A size given in twips, in pixels of the widget's screen.
inline QSize twipsSize(const QWidget *widget, int width, int height)
{
    return {twipsToPixels(width, widget->logicalDpiX()),
            twipsToPixels(height, widget->logicalDpiY())};
}

} // namespace nimbrel
