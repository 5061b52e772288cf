/*
 * Paints the program's icon with QPainter on transparent pixmaps at seven fixed sizes and gathers
 * them into one QIcon. Pixmaps need the application object, so appIcon() may be called only once
 * that exists.
 */
#include "ui/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace nimbrel
{

namespace
{

// On a 64 x 64 grid, like the SVG.
QPixmap drawIcon(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes below are in grid units. At size 16 the factor is 0.25, so the 4-unit readings line
    // comes out one pixel wide.
    p.scale(size / 64.0, size / 64.0);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x6f, 0x78));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // The logger, with its cable.
    p.setBrush(QColor(0xe8, 0xf1, 0xf2));
    p.drawRoundedRect(QRectF(8, 38, 24, 16), 3, 3);
    p.setBrush(QColor(0x1f, 0x6f, 0x78));
    p.drawRect(QRectF(12, 42, 10, 3));
    p.drawEllipse(QRectF(25, 42, 3, 3));

    // Readings rising towards the service.
    QPen readings(QColor(0xf4, 0xc5, 0x42), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(readings);
    p.setBrush(Qt::NoBrush);
    const QPointF points[] = {{10, 28}, {19, 20}, {27, 24}, {36, 13}, {44, 18}, {54, 9}};
    p.drawPolyline(points, int(std::size(points)));

    // The link: waves from the service's side.
    QPen waves(QColor(0xe8, 0xf1, 0xf2), 3, Qt::SolidLine, Qt::RoundCap);
    p.setPen(waves);
    // Angles are in sixteenths of a degree from three o'clock, counter-clockwise: both arcs are
    // upper right quarters of circles centred on (44, 40).
    p.drawArc(QRectF(38, 34, 12, 12), 0, 90 * 16);
    p.drawArc(QRectF(32, 28, 24, 24), 0, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe8, 0xf1, 0xf2));
    p.drawEllipse(QRectF(41, 43, 5, 5));
    return pixmap;
}

} // namespace

QIcon appIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(drawIcon(size));
    return icon;
}

} // namespace nimbrel
