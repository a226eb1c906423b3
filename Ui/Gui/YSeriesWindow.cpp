/*
 * Runs a series of pages inside one dialog: a vector holds their order, a stacked widget displays
 * one of them, and an index names the current one. Button clicks go to the current page rather
 * than straight to navigation; MoveFrom then accepts a step from that page alone, looks for the
 * nearest page willing to show and hands its index to ShowIndex. ShowIndex resets the buttons
 * before the page is displayed, so whatever the page sets in its showEvent wins. Pages are added
 * first and Initialize picks the starting one; until then the index is -1 and Next and Back do
 * nothing.
 */
#include "Ui/Gui/YSeriesWindow.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Ui/Gui/YSeriesDialog.h"

namespace Ui
{
namespace Gui
{

YSeriesWindow::YSeriesWindow(QWidget* parent, QFlags<Qt::WindowType> flags)
    : QDialog(parent, flags)
    , m_pImage(new QLabel(this))
    , m_pBackButton(new QPushButton(QStringLiteral("&Back"), this))
    , m_pNextButton(new QPushButton(QStringLiteral("&Next"), this))
    , m_pCancelButton(new QPushButton(QStringLiteral("&Cancel"), this))
    , m_pStack(new QStackedWidget(this))
    , m_current(-1)
{
    // Until Initialize picks the first page, the stack shows an empty widget:
    // a page must not see a show before the series reaches it.
    m_pStack->addWidget(new QWidget(m_pStack));
    setObjectName(QStringLiteral("YSeriesWindow"));
    m_pImage->setObjectName(QStringLiteral("m_pImage"));
    m_pBackButton->setObjectName(QStringLiteral("m_pBackButton"));
    m_pNextButton->setObjectName(QStringLiteral("m_pNextButton"));
    m_pCancelButton->setObjectName(QStringLiteral("m_pCancelButton"));
    m_pStack->setObjectName(QStringLiteral("m_pStack"));

    m_pImage->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    m_pImage->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // Enter must not press a button by itself: a page's field may hold the
    // focus.
    for (QPushButton* button : {m_pBackButton, m_pNextButton, m_pCancelButton})
    {
        // Push buttons in a QDialog are auto-default from the start, and the dialog would promote
        // one of them on Enter, so clearing the default flag alone would not be enough.
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    auto* top = new QHBoxLayout;
    top->addWidget(m_pImage);
    top->addWidget(m_pStack, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_pBackButton);
    buttons->addWidget(m_pNextButton);
    buttons->addSpacing(12);
    buttons->addWidget(m_pCancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);

    connect(m_pNextButton, &QPushButton::clicked, this, &YSeriesWindow::SlotNext);
    connect(m_pBackButton, &QPushButton::clicked, this, &YSeriesWindow::SlotBack);
    connect(m_pCancelButton, &QPushButton::clicked, this, &YSeriesWindow::CancelCurrentPage);
}

YSeriesWindow::~YSeriesWindow() = default;

bool YSeriesWindow::Initialize()
{
    const int first = FindShowing(0, +1);
    if (first < 0)
        return false;
    ShowIndex(first);
    return true;
}

void YSeriesWindow::AddPage(YSeriesDialog* page)
{
    // A second entry for the same pointer would be left dangling after RemovePage, which erases
    // one entry and deletes the page.
    if (page == nullptr || std::find(m_pages.begin(), m_pages.end(), page) != m_pages.end())
        return;
    // A page is part of the window, not a window of its own.
    page->setWindowFlags(Qt::Widget);
    // The stack's own indices run one higher than these because of the empty widget added first,
    // so ShowIndex selects by widget and not by number.
    m_pages.push_back(page);
    m_pStack->addWidget(page);
}

bool YSeriesWindow::RemovePage(YSeriesDialog* page)
{
    // The pointer is only compared until it is found, so null or a page already removed gives
    // false without being touched.
    const auto it = std::find(m_pages.begin(), m_pages.end(), page);
    if (it == m_pages.end())
        return false;
    const int index = static_cast<int>(it - m_pages.begin());
    const bool wasCurrent = index == m_current;
    m_pages.erase(it);
    m_pStack->removeWidget(page);
    page->hide();
    page->deleteLater();

    // Removing index 0 while it is current moves the old index 1 to 0, so the search starts at 0;
    // starting at 1 would skip a page. Earlier pages are not tried: with none showing from here
    // on, m_current stays -1 and there is no current page.
    if (wasCurrent)
    {
        // The page that followed now has the removed page's index.
        m_current = -1;
        const int following = FindShowing(index, +1);
        if (following >= 0)
            ShowIndex(following);
    }
    else if (index < m_current)
    {
        // With index 1 current and page 0 removed, the same page is now at 0; it stays displayed
        // and gets no new show.
        --m_current;
    }
    return true;
}

int YSeriesWindow::GetPageCount() const
{
    return static_cast<int>(m_pages.size());
}

bool YSeriesWindow::SetPageIndex(int index)
{
    if (index < 0 || index >= GetPageCount())
        return false;
    // ShouldShow is not asked here: an explicit index wins over it.
    ShowIndex(index);
    return true;
}

YSeriesDialog* YSeriesWindow::GetCurrentPage() const
{
    return GetPage(m_current);
}

YSeriesDialog* YSeriesWindow::GetPage(int index) const
{
    if (index < 0 || index >= GetPageCount())
        return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

void YSeriesWindow::SetNextEnabled(bool enabled)
{
    m_pNextButton->setEnabled(enabled);
}

void YSeriesWindow::SetBackEnabled(bool enabled)
{
    m_pBackButton->setEnabled(enabled);
}

void YSeriesWindow::SetNextVisible(bool visible)
{
    m_pNextButton->setVisible(visible);
}

void YSeriesWindow::SetBackVisible(bool visible)
{
    m_pBackButton->setVisible(visible);
}

void YSeriesWindow::SetCancelText(const Zyn::YString& text)
{
    m_pCancelButton->setText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

bool YSeriesWindow::MoveFrom(YSeriesDialog* page, int direction)
{
    if (page == nullptr || page != GetCurrentPage())
        return false;
    // The search starts one step away, so the current page is never its own target. From index 0
    // going back it starts at -1 and fails at once.
    const int target = FindShowing(m_current + direction, direction);
    if (target < 0)
        return false;
    ShowIndex(target);
    return true;
}

void YSeriesWindow::CloseSeries()
{
    // Calls the base class by name: this class's reject() goes to the current page's Cancel, so a
    // plain reject() here would ask the page again instead of closing.
    QDialog::reject();
}

void YSeriesWindow::CancelCurrentPage()
{
    YSeriesDialog* page = GetCurrentPage();
    if (page == nullptr)
    {
        CloseSeries();
        return;
    }
    page->Cancel();
}

void YSeriesWindow::reject()
{
    // QDialog calls reject() for Escape and for the close button, so overriding it gives the page
    // the same say there as a click on Cancel.
    CancelCurrentPage();
}

void YSeriesWindow::SlotNext()
{
    if (YSeriesDialog* page = GetCurrentPage())
        page->Next();
}

void YSeriesWindow::SlotBack()
{
    if (YSeriesDialog* page = GetCurrentPage())
        page->Back();
}

int YSeriesWindow::FindShowing(int start, int direction) const
{
    // The direction must not be 0, or a page that does not show would be tested forever.
    for (int index = start; index >= 0 && index < GetPageCount(); index += direction)
    {
        if (m_pages[static_cast<size_t>(index)]->ShouldShow())
            return index;
    }
    return -1;
}

void YSeriesWindow::ShowIndex(int index)
{
    // Set before the stack switches, because the page's showEvent can call back into this window,
    // even to show another page. Nothing after setCurrentWidget touches the state, so such a
    // nested change stands.
    m_current = index;
    m_pBackButton->setVisible(true);
    m_pNextButton->setVisible(true);
    m_pNextButton->setEnabled(true);
    m_pBackButton->setEnabled(FindShowing(index - 1, -1) >= 0);
    m_pCancelButton->setText(QStringLiteral("&Cancel"));
    // The stack shows the page, which receives its showEvent now when the
    // window is visible, or when the window is shown.
    m_pStack->setCurrentWidget(m_pages[static_cast<size_t>(index)]);
}

} // namespace Gui
} // namespace Ui
