// The series window on Qt's offscreen platform: page order, ShouldShow,
// RemovePage from a page's own Next, appended pages, buttons and Cancel.
#include <cstdlib>
#include <functional>
#include <memory>

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Ui/Gui/YSeriesDialog.h"
#include "Ui/Gui/YSeriesWindow.h"

namespace
{
using Ui::Gui::YSeriesDialog;
using Ui::Gui::YSeriesWindow;

// A page that counts what reaches it and can be scripted: m_onNext replaces the base class's Next,
// whereas m_onShow runs in addition to the base showEvent. ShouldShow simply returns m_shows.
class TestPage : public YSeriesDialog
{
public:
    TestPage(YSeriesWindow* window, const char* name, bool shows = true)
        : YSeriesDialog(window)
        , m_shows(shows)
    {
        setObjectName(QString::fromLatin1(name));
    }

    bool ShouldShow() const override { return m_shows; }
    bool Next() override
    {
        ++m_nexts;
        if (m_onNext)
            return m_onNext();
        return YSeriesDialog::Next();
    }
    bool Back() override
    {
        ++m_backs;
        return YSeriesDialog::Back();
    }

    bool m_shows;
    int m_shown = 0;
    int m_nexts = 0;
    int m_backs = 0;
    std::function<bool()> m_onNext;
    std::function<void()> m_onShow;

protected:
    void showEvent(QShowEvent* event) override
    {
        // The hook runs inside the show event, so a page change made there is nested in the one
        // that displayed this page.
        ++m_shown;
        if (m_onShow)
            m_onShow();
        YSeriesDialog::showEvent(event);
    }
};

// Exposes the buttons that derived windows set.
class TestWindow : public YSeriesWindow
{
public:
    TestWindow()
        : YSeriesWindow(nullptr, Qt::Window)
    {
    }
    QPushButton* Back() const { return m_pBackButton; }
    QPushButton* Next() const { return m_pNextButton; }
    QPushButton* Cancel() const { return m_pCancelButton; }
};

// Each test gets a fresh window, while one QApplication serves the whole suite. The fixture
// destroys its window after each test, so no window outlives the application deleted in
// TearDownTestSuite.
class SeriesWindow : public ::testing::Test
{
protected:
    // The platform variable has to be set before the QApplication is constructed, since the
    // platform plugin is chosen there.
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps referring to argc and argv for as long as it lives, so they are
        // static rather than locals that end with this function.
        static int argc = 1;
        static char name[] = "gui_SeriesWindow";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete s_app;
        s_app = nullptr;
    }

    void SetUp() override { m_window = std::make_unique<TestWindow>(); }

    TestPage* Add(const char* name, bool shows = true)
    {
        // The window owns the page, so the returned pointer is for looking only and is good until
        // the page is removed or the window goes.
        auto* page = new TestPage(m_window.get(), name, shows);
        m_window->AddPage(page);
        return page;
    }

    const char* CurrentName() const
    {
        // Static so that the returned pointer outlives the call. The next call overwrites it, so
        // two results cannot be compared with each other.
        static QByteArray name;
        name = m_window->GetCurrentPage() ? m_window->GetCurrentPage()->objectName().toLatin1()
                                          : QByteArray("(none)");
        return name.constData();
    }

    static QApplication* s_app;
    std::unique_ptr<TestWindow> m_window;
};

QApplication* SeriesWindow::s_app = nullptr;

TEST_F(SeriesWindow, StepsThroughThePagesThatShowAndPassesOverTheOthers)
{
    TestPage* skipped = Add("skipped", false);
    TestPage* first = Add("first");
    Add("hidden", false);
    TestPage* third = Add("third");
    m_window->show();
    // The search starts at index 0, passes over "skipped" and settles on index 1. The window is
    // already visible, so the show event arrives within the call and the counts can be checked
    // straight away.
    ASSERT_TRUE(m_window->Initialize());

    EXPECT_STREQ("first", CurrentName());
    EXPECT_EQ(0, skipped->m_shown);
    EXPECT_EQ(1, first->m_shown);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(m_window->Back()->isEnabled()) << "no page that shows precedes the first";

    // From index 1 the search tries 2, which does not show, and stops at 3.
    QTest::mouseClick(m_window->Next(), Qt::LeftButton);
    EXPECT_EQ(1, first->m_nexts);
    EXPECT_STREQ("third", CurrentName());
    EXPECT_EQ(1, third->m_shown);
    EXPECT_TRUE(third->isVisible());
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(m_window->Back()->isEnabled());

    // No page follows: Next changes nothing.
    EXPECT_FALSE(third->Next());
    EXPECT_STREQ("third", CurrentName());

    // Going back from 3 passes over index 2 again and lands on 1, giving "first" its second show.
    QTest::mouseClick(m_window->Back(), Qt::LeftButton);
    EXPECT_EQ(1, third->m_backs);
    EXPECT_STREQ("first", CurrentName());
    EXPECT_EQ(2, first->m_shown) << "showEvent runs whenever the page becomes the shown one";
}

TEST_F(SeriesWindow, NextFromAPageThatIsNotCurrentIsIgnored)
{
    TestPage* first = Add("first");
    TestPage* second = Add("second");
    Add("third");
    m_window->show();
    m_window->Initialize();
    QTest::mouseClick(m_window->Next(), Qt::LeftButton);
    ASSERT_STREQ("second", CurrentName());

    // MoveFrom compares the caller with the current page, so a late call from index 0 cannot move
    // the series on from index 1.
    EXPECT_FALSE(first->Next()) << "a page that is no longer current moves nothing";
    EXPECT_STREQ("second", CurrentName());
    EXPECT_FALSE(first->Back());
    EXPECT_STREQ("second", CurrentName());
    EXPECT_TRUE(second->Next());
    EXPECT_STREQ("third", CurrentName());
}

TEST_F(SeriesWindow, RemovingTheCurrentPageFromItsNextShowsThePageThatFollowed)
{
    TestPage* licence = Add("licence");
    TestPage* location = Add("location");
    Add("progress");
    QPointer<TestPage> removed(licence);
    // The page removes itself while its own Next is still running, which works because RemovePage
    // puts off the deletion.
    licence->m_onNext = [this, licence] { return m_window->RemovePage(licence); };
    m_window->show();
    m_window->Initialize();
    ASSERT_EQ(3, m_window->GetPageCount());

    // Erasing index 0 brings "location" from 1 down to 0, and that index is the one shown next.
    QTest::mouseClick(m_window->Next(), Qt::LeftButton);
    EXPECT_EQ(2, m_window->GetPageCount());
    EXPECT_STREQ("location", CurrentName()) << "the following page is not skipped";
    EXPECT_EQ(1, location->m_shown);
    EXPECT_FALSE(m_window->Back()->isEnabled()) << "the removed page cannot be reached again";
    // The page object still exists here, but it has already left the list, which is what the
    // lookup goes by.
    EXPECT_FALSE(m_window->RemovePage(licence)) << "a page not in the series";

    // The removed page goes once control is back in the event loop.
    ASSERT_FALSE(removed.isNull());
    // No event loop runs in this test, so the pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(removed.isNull());
}

TEST_F(SeriesWindow, RemovingAPageBeforeTheCurrentOneKeepsTheCurrentPage)
{
    TestPage* first = Add("first");
    Add("second");
    m_window->show();
    m_window->Initialize();
    QTest::mouseClick(m_window->Next(), Qt::LeftButton);
    ASSERT_EQ(1, m_window->GetPageIndex());
    EXPECT_TRUE(m_window->RemovePage(first));
    // The index drops from 1 to 0 along with the page it names.
    EXPECT_EQ(0, m_window->GetPageIndex());
    EXPECT_STREQ("second", CurrentName());
}

TEST_F(SeriesWindow, AnAppendedPageIsShownThroughItsIndexEvenFromAnotherPagesShow)
{
    TestPage* first = Add("first");
    Add("second");
    m_window->show();
    m_window->Initialize();

    auto* error = new TestPage(m_window.get(), "error");
    m_window->AddPage(error);
    // The third page has index 2, which is the count minus one; the count itself, 3, is already
    // out of range and refused below.
    EXPECT_TRUE(m_window->SetPageIndex(m_window->GetPageCount() - 1));
    EXPECT_STREQ("error", CurrentName());
    EXPECT_TRUE(error->isVisible());
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(m_window->SetPageIndex(m_window->GetPageCount()));
    EXPECT_FALSE(m_window->SetPageIndex(-1));

    // A page whose show appends and shows another page (a page's error
    // path): the appended page ends up shown and current.
    auto* failing = new TestPage(m_window.get(), "failing");
    m_window->AddPage(failing);
    failing->m_onShow = [this] {
        auto* second = new TestPage(m_window.get(), "error2");
        m_window->AddPage(second);
        m_window->SetPageIndex(m_window->GetPageCount() - 1);
    };
    // "failing" is index 3 of 4 pages. Its show appends "error2" as index 4 and selects it while
    // the outer ShowIndex(3) is still in setCurrentWidget; the outer call sets nothing afterwards,
    // so 4 stays current.
    m_window->SetPageIndex(m_window->GetPageCount() - 1);
    EXPECT_STREQ("error2", CurrentName());
    EXPECT_TRUE(m_window->GetCurrentPage()->isVisible());
    EXPECT_FALSE(failing->isVisible());
}

TEST_F(SeriesWindow, ButtonsTakeTheirDefaultsOnEveryPageChange)
{
    TestPage* first = Add("first");
    Add("second");
    // Set before Initialize so that it runs on the very first show. ShowIndex has enabled Next by
    // then, and the hook's values replace the defaults.
    first->m_onShow = [this] {
        m_window->SetNextEnabled(false);
        m_window->SetCancelText("&Exit \xE2\x9C\x93");
    };
    m_window->show();
    m_window->Initialize();
    EXPECT_FALSE(m_window->Next()->isEnabled());
    EXPECT_EQ(QString::fromUtf8("&Exit \xE2\x9C\x93"), m_window->Cancel()->text())
        << "the text is read as UTF-8";

    // Called on the page itself because its Next button is disabled and would ignore a click.
    first->Next();
    EXPECT_TRUE(m_window->Next()->isEnabled());
    EXPECT_EQ(QStringLiteral("&Cancel"), m_window->Cancel()->text());

    m_window->SetNextVisible(false);
    m_window->SetBackVisible(false);
    EXPECT_FALSE(m_window->Next()->isVisible());
    EXPECT_FALSE(m_window->Back()->isVisible());
    // Going back runs the first page's hook again, but that hook leaves visibility alone, so what
    // is seen here are the defaults restored by ShowIndex.
    m_window->GetCurrentPage()->Back();
    EXPECT_TRUE(m_window->Next()->isVisible());
    EXPECT_TRUE(m_window->Back()->isVisible());
}

TEST_F(SeriesWindow, CancelAndEscapeEndTheWindowsExec)
{
    Add("first");
    m_window->Initialize();
    // exec() blocks, so the click is queued beforehand and delivered once the dialog's own event
    // loop runs.
    QTimer::singleShot(0, [this] { QTest::mouseClick(m_window->Cancel(), Qt::LeftButton); });
    EXPECT_EQ(QDialog::Rejected, m_window->exec());

    // Escape on the page: its reject is its Cancel, which closes the window
    // rather than hiding the page alone.
    TestWindow* window = m_window.get();
    // The key goes to the page and not to the window, so the page's own handling of Escape is what
    // gets tested. The page is still current after the first exec, so the same window can run
    // again.
    QTimer::singleShot(0, [window] { QTest::keyClick(window->GetCurrentPage(), Qt::Key_Escape); });
    EXPECT_EQ(QDialog::Rejected, m_window->exec());
}
} // namespace
