/*
 * Gives a page its default answers and hands moving and closing to its window, by direction +1 or
 * -1.
 */
#include "Ui/Gui/YSeriesDialog.h"

#include "Ui/Gui/YSeriesWindow.h"

namespace Ui
{
namespace Gui
{

YSeriesDialog::YSeriesDialog(YSeriesWindow* window)
    : YDialogBase(window, Qt::Widget)
    , m_window(window)
{
}

YSeriesDialog::~YSeriesDialog() = default;

bool YSeriesDialog::ShouldShow() const
{
    return true;
}

bool YSeriesDialog::PageDone()
{
    return true;
}

bool YSeriesDialog::Next()
{
    return m_window->MoveFrom(this, +1);
}

bool YSeriesDialog::Cancel()
{
    m_window->CloseSeries();
    return true;
}

bool YSeriesDialog::Back()
{
    return m_window->MoveFrom(this, -1);
}

void YSeriesDialog::reject()
{
    // Cancel is virtual, so a page's override also runs on Escape; QDialog::reject is not called.
    Cancel();
}

} // namespace Gui
} // namespace Ui
