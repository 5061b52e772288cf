#pragma once

#include <QIcon>

namespace nimbrel
{

// The program's icon, drawn here in the design of dist/nimbrelgate.svg so that the window
// icon needs no SVG image plugin.
QIcon appIcon();

} // namespace nimbrel
