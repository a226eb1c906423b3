/*
 * Passes construction to QDialog and supplies a default Initialize that succeeds without any
 * preparation.
 */
#include "Ui/Gui/YDialogBase.h"

namespace Ui
{
namespace Gui
{

YDialogBase::YDialogBase(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags)
{
}

YDialogBase::~YDialogBase() = default;

bool YDialogBase::Initialize()
{
    return true;
}

} // namespace Gui
} // namespace Ui
