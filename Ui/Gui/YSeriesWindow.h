#pragma once

#include <vector>

#include <QDialog>

#include "Zyn/String/YString.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace Ui
{
namespace Gui
{

class YSeriesDialog;

// A wizard window: a picture on the left, the current page beside it, and
// Back, Next and Cancel along the bottom. It owns its pages and shows one at a
// time; the buttons call the current page's Back, Next and Cancel.
//
// Moving to a page gives Back, Next and Cancel their defaults (Back enabled
// when a page that shows precedes it, every button visible, Cancel reading
// "&Cancel"); the page's showEvent then adjusts them.
class YSeriesWindow : public QDialog
{
    Q_OBJECT

public:
    YSeriesWindow(QWidget* parent, QFlags<Qt::WindowType> flags);
    ~YSeriesWindow() override;

    // Shows the first page that shows; false when there is none. Called once
    // after the pages are added.
    virtual bool Initialize();

    // Appends a page and takes ownership of it.
    void AddPage(YSeriesDialog* page);
    // Takes a page out of the series and deletes it once control has returned
    // to the event loop (it may be the caller). When it was current, the page
    // that followed it (or the next one after it that shows) becomes current.
    // False when the page is not in the series.
    bool RemovePage(YSeriesDialog* page);
    int GetPageCount() const;
    // Shows the page at a 0-based index; false for an index out of range.
    bool SetPageIndex(int index);
    // The index of the current page; -1 before Initialize.
    int GetPageIndex() const { return m_current; }
    YSeriesDialog* GetCurrentPage() const;
    YSeriesDialog* GetPage(int index) const;

    void SetNextEnabled(bool enabled);
    void SetBackEnabled(bool enabled);
    void SetNextVisible(bool visible);
    void SetBackVisible(bool visible);
    // The cancel button's text, from UTF-8.
    void SetCancelText(const Zyn::YString& text);

    // Moves from page by one step in the direction (+1 or -1) to the nearest
    // page that shows. False, and nothing happens, when page is not current
    // or no page lies in that direction.
    bool MoveFrom(YSeriesDialog* page, int direction);
    // Ends the window's exec() with Rejected.
    void CloseSeries();

public Q_SLOTS:
    // The current page's Cancel (the close button, a shutdown request); the
    // window itself closes when it has no current page.
    void CancelCurrentPage();
    void reject() override;

protected:
    QLabel* m_pImage;
    QPushButton* m_pBackButton;
    QPushButton* m_pNextButton;
    QPushButton* m_pCancelButton;

private Q_SLOTS:
    void SlotNext();
    void SlotBack();

private:
    // The nearest index from start on in the direction whose page shows; -1
    // when there is none.
    int FindShowing(int start, int direction) const;
    void ShowIndex(int index);

    QStackedWidget* m_pStack;
    std::vector<YSeriesDialog*> m_pages;
    int m_current;
};

} // namespace Gui
} // namespace Ui
