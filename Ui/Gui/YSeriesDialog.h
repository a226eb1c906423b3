#pragma once

#include "Ui/Gui/YDialogBase.h"

namespace Ui
{
namespace Gui
{

class YSeriesWindow;

// One page of a series window. The window owns it and calls Next, Cancel and
// Back when the matching button is pressed while the page is current.
class YSeriesDialog : public YDialogBase
{
public:
    explicit YSeriesDialog(YSeriesWindow* window);
    ~YSeriesDialog() override;

    // Whether the window shows the page when it comes to it; false passes it
    // over. The default shows every page.
    virtual bool ShouldShow() const;
    // Whether the page's work is done; always true.
    virtual bool PageDone();
    // Moves the window to the following page that shows; false (and nothing
    // changes) when this page is not the current one.
    virtual bool Next();
    // Closes the window, which ends its exec().
    virtual bool Cancel();
    // Moves the window to the previous page that shows; false when this page
    // is not the current one or none precedes it.
    virtual bool Back();

    YSeriesWindow* GetWindow() const { return m_window; }

    // Escape (or any rejection of the page itself) is the page's Cancel: the
    // page is part of its window and never closes alone.
    void reject() override;

private:
    YSeriesWindow* m_window;
};

} // namespace Gui
} // namespace Ui
