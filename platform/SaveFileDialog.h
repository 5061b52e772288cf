#pragma once

#include <QString>

namespace nimbrel
{

// The save-file dialog of the Log File command.
class SaveFileDialog
{
public:
    virtual ~SaveFileDialog() = default;
    // Modal; returns when the operator closes it.
    virtual void showSave() = 0;
    // The chosen path, kept from one showing to the next and unchanged on cancel; empty
    // until a file has been chosen once.
    virtual QString fileName() const = 0;
};

} // namespace nimbrel
