// The wizard under QTest on Qt's offscreen platform, with the agent installer
// of libPellick on a package of the test, in the overlay machine: the page
// series in the situations a person meets, the error and cancel paths, the
// shutdown signal, and the forms. The progress and error pages are
// photographed (wizard-*.png beside the test) once every label on them is
// seen to hold its whole text.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QFontMetrics>
#include <QImage>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include "Ostrel/Rules/YFileRule.h"
#include "Pellick/Unix/Linux/YPellick.h"
#include "SetupTest.h"
#include "Ui/Gantrel/Pages/YCompletePage.h"
#include "Ui/Gantrel/Pages/YErrorPage.h"
#include "Ui/Gantrel/Pages/YEulaPage.h"
#include "Ui/Gantrel/Pages/YLanguagePage.h"
#include "Ui/Gantrel/Pages/YPathDiscoveryPage.h"
#include "Ui/Gantrel/Pages/YProgressPage.h"
#include "Ui/Gantrel/YGantrelApp.h"
#include "Ui/Gantrel/YGantrelMain.h"
#include "Ui/Gantrel/YMainWindow.h"
#include "Ui/Gantrel/YPellickSetupInstaller.h"
#include "Ui/Gantrel/YSetupRunLock.h"
#include "Ui/Gantrel/bkperr.h"
#include "Ui/Gantrel/bkpmsg.h"
#include "Zyn/Application/YMain.h"
#include "Zyn/Environment/HostInfo.h"
#include "Zyn/File/PathMap.h"
#include "Zyn/Log/GlobalLogger.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Log/YLog.h"
#include "Zyn/Log/YRegistrar.h"
#include "Zyn/Signal/OsSignals.h"

namespace
{
using namespace Ui::Gantrel;
using GantrelTest::After;
using GantrelTest::MakeDirectories;

// The leftovers are compared as one text, so that a failure shows each entry on a line of its own
// and no entries give "".
std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The arguments, kept for the main object (which does not copy them).
struct ArgumentStore
{
    // The object must be neither copied nor moved after this: the pointers lead into the strings
    // of this very object, and a short string keeps its characters inside itself.
    explicit ArgumentStore(std::vector<std::string> arguments)
        : m_arguments(std::move(arguments))
    {
        // The reference matters: a copy of the string would be gone after each turn and leave its
        // pointer dangling.
        for (auto& a : m_arguments)
            m_pointers.push_back(&a[0]);
        // argv ends with a null pointer by convention. It is not part of the count, which TestMain
        // takes from m_arguments.
        m_pointers.push_back(nullptr);
    }
    std::vector<std::string> m_arguments;
    std::vector<char*> m_pointers;
};

// ArgumentStore has to stay the first base. Bases are built in the order of this list and
// destroyed in reverse, so the strings and pointers exist before YMain receives them and are still
// there while it is destroyed.
class TestMain : private ArgumentStore, public Zyn::Application::YMain
{
public:
    explicit TestMain(std::vector<std::string> arguments)
        : ArgumentStore(std::move(arguments))
        , YMain(static_cast<int>(m_arguments.size()), m_pointers.data())
    {
    }
    // Nothing runs through the main object: the tests call the application's own methods, step by
    // step or through its Exec.
    void Main() override {}
};

// The agent installer, but an installed agent whose information cannot be
// read, though it is there.
class UnreadableInstaller : public Pellick::YPellick
{
public:
    // Saying yes here is what makes the wizard ask for the information, and so reach the exception
    // below.
    bool IsProductInstalled() const override { return true; }
    void GetInstalledProductInformation(Zyn::File::YPath&, Zyn::YString&,
                                        unsigned int&) const override
    {
        throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, BKPMSG_INS_EXC,
                                         BKPERR_FILE_NOT_FOUND, __LINE__, "Wizard", "Get",
                                         "File not found");
    }
};

// The agent installer, but the installed agent lies around this program.
class InstalledAroundSelf : public Pellick::YPellick
{
public:
    // The real method runs first, so version and build come from the configuration written by
    // MarkInstalled. Only the path is replaced, by the directory of the running test program: for
    // /x/y/test it is /x/y, and the program then lies inside the installed location.
    void GetInstalledProductInformation(Zyn::File::YPath& path, Zyn::YString& version,
                                        unsigned int& buildNumber) const override
    {
        Pellick::YPellick::GetInstalledProductInformation(path, version, buildNumber);
        const std::string self = Zyn::Environment::GetPathToSelf().AsUnixPath();
        path = Zyn::File::YPath(Zyn::YString(self.substr(0, self.rfind('/'))));
    }
};

// A situation's name as a file name's stem: "a person's cancel" is
// "a-person-s-cancel".
std::string Stem(const std::string& name)
{
    // The result becomes part of a file name and one field of the report, so it must hold no
    // blanks or slashes. Two situations need different stems, and no stem may be the beginning of
    // another followed by "-", or PicturesOf would count the other's pictures as well.
    std::string stem;
    for (const char c : name)
    {
        // Plain ASCII ranges, so the names do not depend on the locale.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool capital = c >= 'A' && c <= 'Z';
        if (plain || capital)
            stem += capital ? static_cast<char>(c - 'A' + 'a') : c;
        else if (!stem.empty() && stem.back() != '-')
            stem += '-';
    }
    // A name that ends in a sign would otherwise end in a dash.
    while (!stem.empty() && stem.back() == '-')
        stem.pop_back();
    return stem;
}

// Processes events until done() holds or the time-out passes.
bool WaitFor(const std::function<bool()>& done, int milliseconds = 60000)
{
    // The steady clock does not jump when the machine's time is set, so the wait keeps its length.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is tested before any event is processed: if it already holds, the function
    // returns at once and leaves the queue alone.
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The wizard's poll timer fires only while events are processed, so a plain sleep would
        // never see the page change. The call returns as soon as nothing is pending, and the short
        // sleep after it keeps the loop from using a whole processor.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every test that builds the application runs it in the overlay machine: the
// agent installer works on the fixed places of this machine's copy, and the
// application and its QApplication live in the machine's process only. A
// check failing there is reported by that process (on the shared standard
// output) and fails the body's status.
class Wizard : public ::testing::Test
{
protected:
    // The platform has to be chosen before a QApplication is made. GoogleTest calls this again for
    // the suite of the derived fixture SilentStop, so the steps here have to bear a repetition.
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        bkp_msg_register();
        Zyn::Log::InitializeGlobalLogger();
        Zyn::Log::GetGlobalRegistrar().SetEnabledMessages({"CRITICAL", "INS_EXC", "ZYN_EXC"});
    }

    // Each test gets a package in a temporary directory of its own. TheSituationsAPersonMeets
    // writes it again for each of its rows.
    void SetUp() override { WritePackage(); }

    // The package: the test daemon as Tollimer, its data, the licence and
    // the agent's install.ini.
    void WritePackage() const
    {
        // Run again over a used package, this brings back what a situation changed: a broken
        // install.ini, an agent.dat of 8 MiB, an added install.png. A situation that changes
        // another file has to be matched by a line here, or the rows after it inherit the change.
        const std::string contents = Contents();
        MakeDirectories(contents + "/MacOS");
        MakeDirectories(contents + "/Resources/ConfigTemplates");
        MakeDirectories(contents + "/Resources/resource");
        {
            // The inner block closes both streams before the mode is set. A file created by
            // ofstream is not executable, hence the chmod that follows.
            std::ifstream in(ZYN_SERVICE_DAEMON, std::ios::binary);
            std::ofstream(contents + "/MacOS/Tollimer", std::ios::binary | std::ios::trunc)
                << in.rdbuf();
        }
        ::chmod((contents + "/MacOS/Tollimer").c_str(), 0755);
        ZynTest::WriteFile(contents + "/Resources/resource/agent.dat", "agent data\n");
        ZynTest::WriteFile(contents + "/Resources/resource/license_eng.htm",
                           "<html><body>The licence</body></html>\n");
        ZynTest::WriteFile(contents + "/Resources/ConfigTemplates/install.ini",
                           GantrelTest::kAgentInstallIni);
        ::unlink((contents + "/Resources/resource/install.png").c_str());
    }

    std::string Contents() const { return m_dir / "Pkg/Contents"; }

    // The package's path ids (the main object points id 3 at the program's
    // directory).
    void SetPathIds() const
    {
        // Has to run after the main object is made, because that object sets id 3 itself, and
        // before rules are loaded, because their paths are looked up through these ids.
        const std::string contents = Contents();
        Zyn::File::SetPathMap(3, Zyn::File::YPath(Zyn::YString(m_dir / "Pkg")));
        Zyn::File::SetPathMap(
            6, Zyn::File::YPath(Zyn::YString(contents + "/Resources/ConfigTemplates")));
        Zyn::File::SetPathMap(4, Zyn::File::YPath(Zyn::YString(contents + "/Resources/resource")));
    }

    // Runs body (and prepare before it) in the overlay machine with the
    // package bound; the setup log is /tmp's. What Photograph takes comes
    // back in the outcome's report.
    ZynTest::OverlayMachine::Outcome InMachine(const std::function<void()>& body,
                                               const std::function<void()>& prepare = nullptr)
    {
        // The lambdas hold body and prepare by reference, which is enough because the call returns
        // only after both have run. A missing prepare is passed on as null; wrapped in a lambda it
        // would be called as an empty function and throw. What body stores in the fixture stays in
        // the machine's process, so results have to come back through the outcome.
        return GantrelTest::RunInMachineWithReport(
            [this, &body](std::ostream& report) {
                m_report = &report;
                OpenLog();
                body();
                // The application goes before its main object, which it was given by reference,
                // and while it is still in the machine. PApp is a plain pointer and is cleared so
                // that it does not outlive the object. A body that has reset m_app itself loses
                // nothing by the second reset.
                m_app.reset();
                PApp = nullptr;
                m_report = nullptr;
            },
            prepare ? std::function<void(std::ostream&)>([&prepare](std::ostream&) { prepare(); })
                    : nullptr,
            GantrelTest::MachineOptions({m_dir.Path()}));
    }

    // In the machine: every label the window shows holds its whole text
    // inside its own room and inside the window: no line is wider than the
    // label (a wrapping label breaks at spaces only), and the label is as
    // high as its lines need, by its own measure.
    void ExpectWholeLabels(const std::string& page) const
    {
        const QRect window = Window().rect();
        // The search goes through the whole tree of children, so it also finds the labels of pages
        // that are not showing. isVisibleTo passes over those, and labels without text, such as
        // one that holds a picture, are passed over too.
        for (const QLabel* label : Window().findChildren<QLabel*>())
        {
            const QString text = label->text();
            if (!label->isVisibleTo(&Window()) || text.isEmpty())
                continue;
            const int margin = label->margin();
            // What is left for the text: the label's rectangle without its frame, less the margin
            // on each of the four sides.
            const QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
            int widest = 0;
            // The same decision that QLabel makes: with AutoText, text that looks like markup is
            // drawn as rich text. Measured as plain text, its tags would count as visible
            // characters.
            const bool rich = label->textFormat() == Qt::RichText ||
                              (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
            if (rich)
            {
                // QLabel gives no width for its rich text, so a document of the same font is laid
                // out in its place. Its own margin, which is not zero by default, is taken away
                // because the label's margin has been subtracted already.
                QTextDocument document;
                document.setDefaultFont(label->font());
                document.setDocumentMargin(0);
                document.setHtml(text);
                if (label->wordWrap())
                    document.setTextWidth(room.width());
                // The width is a fraction and the cast cuts it off, so this rounds up: 120.2
                // becomes 121, while 120.0 stays 120.
                widest = static_cast<int>(document.idealWidth() + 0.999);
            }
            else
            {
                // The height of 1 << 20 is merely large enough not to limit the layout. With word
                // wrap, a word longer than the room cannot be broken and comes out wider than
                // room.width(); without it, the whole line counts. Either way text that is cut off
                // gives a width above the limit.
                widest = QFontMetrics(label->font())
                             .boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                           static_cast<int>(label->alignment()) |
                                               (label->wordWrap() ? Qt::TextWordWrap : 0),
                                           text)
                             .width();
            }
            // The height of a wrapping label depends on the width it was given, so its size hint
            // would be the wrong measure.
            const int high = label->wordWrap() ? label->heightForWidth(label->width())
                                               : label->sizeHint().height();
            // Moves the label's rectangle into the window's coordinates, to find a label that is
            // large enough itself but reaches past the window's edge.
            const QRect placed(label->mapTo(&Window(), QPoint(0, 0)), label->size());
            EXPECT_TRUE(widest <= room.width() && high <= label->height() &&
                        window.contains(placed))
                << page << ": the label " << label->objectName().toStdString() << " needs "
                << widest << " wide and " << high << " high for \"" << text.toStdString()
                << "\" and has " << room.width() << " of " << label->width() << "x"
                << label->height() << " at " << placed.x() << "," << placed.y()
                << " in a window of " << window.width() << "x" << window.height();
        }
    }

    // In the machine: checks the window's labels and photographs the window
    // (Qt's offscreen platform draws it) as wizard-<name>.png; KeepPictures
    // keeps the picture beside the test.
    void Photograph(const std::string& name) const
    {
        // The report exists only while a body runs inside InMachine; a call from outside would
        // write through a null pointer.
        ASSERT_NE(nullptr, m_report);
        QCoreApplication::processEvents();
        ExpectWholeLabels(name);
        // The picture is encoded in memory and travels through the report. Base64 as QByteArray
        // writes it has no blanks or line breaks, so a picture is one line of five fields: the
        // word "picture", the name, the width, the height and the data. KeepPictures reads them in
        // this order.
        QByteArray png;
        QBuffer buffer(&png);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(Window().grab().save(&buffer, "PNG")) << name;
        *m_report << "picture wizard-" << name << " " << Window().width() << " "
                  << Window().height() << " " << png.toBase64().constData() << "\n";
    }

    // The pictures named wizard-<stem>-*.png in the working directory.
    static std::set<std::string> PicturesOf(const std::string& stem)
    {
        // A set is sorted, so the order in which the directory lists its files does not matter
        // when KeepPictures compares. A directory that cannot be opened gives an empty set.
        std::set<std::string> names;
        const std::string prefix = "wizard-" + stem + "-";
        if (DIR* directory = ::opendir("."))
        {
            while (const dirent* entry = ::readdir(directory))
            {
                const std::string name = entry->d_name;
                // The size check demands at least one character between the prefix and ".png":
                // "wizard-second-run-.png" is not counted, "wizard-second-run-error.png" is.
                if (name.compare(0, prefix.size(), prefix) == 0 &&
                    name.size() > prefix.size() + 4 &&
                    name.compare(name.size() - 4, 4, ".png") == 0)
                    names.insert(name);
            }
            ::closedir(directory);
        }
        return names;
    }

    // Keeps the pictures of the machine's report beside the test and checks
    // them: of the stem's pictures there are exactly the pages given, each
    // loads back at the window's size and is not one flat colour.
    static void KeepPictures(const std::string& report, const std::string& stem,
                             const std::vector<std::string>& pages)
    {
        std::istringstream lines(report);
        std::string line;
        while (std::getline(lines, line))
        {
            // Lines with another first word or with fewer than five fields are passed over, so the
            // report may carry other lines as well.
            std::istringstream fields(line);
            std::string word, name, data;
            int width = 0;
            int height = 0;
            if (!(fields >> word >> name >> width >> height >> data) || word != "picture")
                continue;
            const std::string file = name + ".png";
            {
                // The stream closes at the end of this block, before the file is loaded again. The
                // explicit flush makes a failed write show here and not as a picture that cannot
                // be read.
                const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(data));
                std::ofstream out(file, std::ios::binary | std::ios::trunc);
                out.write(png.constData(), png.size());
                ASSERT_TRUE(out.flush()) << file;
            }
            QImage image;
            ASSERT_TRUE(image.load(QString::fromStdString(file))) << file;
            EXPECT_EQ(QSize(width, height), image.size()) << file;
            // One pixel that differs from the corner is enough, and both loops stop at it. A
            // window that was never drawn would be of one colour throughout.
            const QRgb first = image.pixel(0, 0);
            bool coloured = false;
            for (int y = 0; y < image.height() && !coloured; ++y)
                for (int x = 0; x < image.width() && !coloured; ++x)
                    coloured = image.pixel(x, y) != first;
            EXPECT_TRUE(coloured) << file << " is one flat colour";
        }
        // Comparing whole sets reports a missing page and a surplus one alike. A surplus could
        // also be left from an earlier run, which is why callers use RemovePictures first. An
        // empty list of pages demands that there are no pictures.
        std::set<std::string> expected;
        for (const std::string& page : pages)
            expected.insert("wizard-" + stem + "-" + page + ".png");
        EXPECT_EQ(expected, PicturesOf(stem));
    }

    // Removes the stem's pictures of an earlier run.
    static void RemovePictures(const std::string& stem)
    {
        for (const std::string& name : PicturesOf(stem))
            std::remove(name.c_str());
    }

    // Called at the start of each body, so the file is opened inside the machine. The logger is
    // one global object and may be open already, so it is closed before it gets its new path.
    static void OpenLog()
    {
        Zyn::Log::YLog* log = Zyn::Log::GetGlobalFileLogger();
        ASSERT_NE(nullptr, log);
        log->Close();
        Zyn::Log::YLog::Param param{Zyn::File::YPath(Zyn::YString(kLog))};
        param.writeHeader = false;
        log->Open(param);
    }

    // In the machine: an agent of the given build whose files are not there.
    static void MarkInstalled(unsigned int build)
    {
        // Leaves a directory and a configuration but no program, data or service. That is enough
        // for the wizard to see an installed agent, and a successful run afterwards has to bring
        // all the files itself. The build is written as an unsigned number: 0xFFFFFFFF becomes
        // 4294967295.
        MakeDirectories(GantrelTest::kBundle);
        MakeDirectories(GantrelTest::kConfigDir);
        ZynTest::WriteFile(GantrelTest::kConfigDir + "/config.ini",
                           "[installControl]\ninstalledVersion=6.6.03\nbuildNumber=" +
                               std::to_string(build) + "\n");
    }

    // In the machine: the package installed by the agent installer, its
    // service running.
    void InstallPackage() const
    {
        // The ids come first, because LoadConfig finds its file through id 6.
        SetPathIds();
        Pellick::YPellick installer;
        installer.LoadConfig(Zyn::File::GetPathMap(6) + "install.ini");
        installer.DoInstall(Zyn::Install::MODE_INSTALL);
        // DoInstall hands the work to the installer's thread. Join waits for its end, and an
        // exception it throws becomes a failed check here.
        EXPECT_NO_THROW(installer.GetInstallerThread().Join());
        EXPECT_TRUE(GantrelTest::ServiceRunsTheAgent());
    }

    using MakeInstaller = std::function<std::unique_ptr<Pellick::YPellickBase>()>;

    // The application with its own installer (the agent installer of
    // libPellick) or the agent installer made by make (once the path ids
    // are set), its rule file loaded, the window built and shown.
    void Start(std::vector<std::string> arguments = {}, const MakeInstaller& make = nullptr)
    {
        // The program's name takes the place of argv[0], so callers give the options only.
        arguments.insert(arguments.begin(), "Gantrel");
        m_main = std::make_unique<TestMain>(arguments);
        // The order of these steps counts: the main object, then the ids it would overwrite, then
        // the application or the installer that uses them, then the rules, and last the pages.
        // Exec is not called; the tests process the events themselves between their checks.
        SetPathIds();
        if (make)
            m_app = std::make_unique<YGantrelApp>(*m_main,
                                                  std::make_unique<YPellickSetupInstaller>(make()));
        else
            m_app = std::make_unique<YGantrelApp>(*m_main);
        // The application's code reaches the running application through this pointer, so it is
        // set before the rules are loaded and the pages built.
        PApp = m_app.get();
        Installer().LoadConfig(Zyn::File::GetPathMap(6) + "install.ini");
        m_app->SetupPageSeries();
        Window().show();
        QCoreApplication::processEvents();
    }

    // Needs an application with a window, so it is called after Start or once Exec has built the
    // window. The application keeps the window when it is closed, and tests still ask it for its
    // visibility and its failure then.
    YMainWindow& Window() const { return *m_app->GetMainWindow(); }
    YSetupInstaller& Installer() const { return *m_app->GetInstaller(); }
    QPushButton* Button(const char* name) const
    {
        // Gives null for an unknown name. Click reports that as a failure; direct calls on the
        // result rely on the name being right.
        return Window().findChild<QPushButton*>(QString::fromLatin1(name));
    }
    // Null means that the showing page is of another type, so the same call serves as a check of
    // the page and as the condition to wait for.
    template <typename Page>
    Page* Current() const
    {
        return dynamic_cast<Page*>(Window().GetCurrentPage());
    }
    void Click(QAbstractButton* button) const
    {
        ASSERT_NE(nullptr, button);
        // The click is delivered before the call returns, so the button's work is done and the
        // following lines already see the new page. A disabled button ignores the click, as it
        // does for a person.
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Waits for the installation to end and the page after the progress
    // page to show.
    bool WaitForEnd() const
    {
        // Any other page ends the wait, be it the completion page or the error page; callers have
        // to check which one came. Before the progress page is up it would return true at once, so
        // it belongs after the click that starts the run.
        return WaitFor([this] { return Current<YProgressPage>() == nullptr; });
    }
    void ExpectFinalButtons() const
    {
        // The buttons are hidden, not just disabled. The "&" in the text marks the letter for the
        // keyboard shortcut and is not drawn as such.
        EXPECT_FALSE(Button("m_pNextButton")->isVisible());
        EXPECT_FALSE(Button("m_pBackButton")->isVisible());
        EXPECT_EQ(QStringLiteral("&Exit"), Button("m_pCancelButton")->text());
    }
    // Ticks the licence box and starts the installation from the location
    // page.
    void InstallFromTheLicence() const
    {
        // A failed ASSERT_ leaves this helper only and the caller goes on, so callers check the
        // page they expect next for themselves.
        ASSERT_NE(nullptr, Current<YEulaPage>());
        Click(Current<YEulaPage>()->m_pAgreeCheckBox);
        Click(Button("m_pNextButton"));
        ASSERT_NE(nullptr, Current<YPathDiscoveryPage>());
        Click(Button("m_pNextButton"));
    }
    void ExpectNoCompletionPage() const
    {
        // The page may already exist in the series; what counts is that it is not shown.
        for (int i = 0; i < Window().GetPageCount(); ++i)
            if (auto* complete = dynamic_cast<YCompletePage*>(Window().GetPage(i)))
            {
                EXPECT_FALSE(complete->isVisible());
            }
    }

    // The file that OpenLog opens, and that the large log of the View Log test is written to.
    static constexpr const char* kLog = "/tmp/Tarvik Backup Agent Setup Log.txt";
    ZynTest::TempDir m_dir;
    // The machine's report while a body runs there.
    std::ostream* m_report = nullptr;
    // The pictures' stem of the situation at hand.
    std::string m_stem;
    // Declared before m_app and so destroyed after it, because the application works with the main
    // object it was given.
    std::unique_ptr<TestMain> m_main;
    std::unique_ptr<YGantrelApp> m_app;
};

// What a situation leaves of the agent on the machine.
enum class Left
{
    Unchanged, // byte for byte as before
    Installed, // the package's files, its configuration, the service running
    Removed    // neither files nor configuration nor service
};

// A table of situations, each a package, a prepared machine, the person's actions and the expected
// end. One loop at the bottom runs them all in the same way: reset the package, run in a new
// machine, check status and service inside, then check files, leftovers and pictures outside.
TEST_F(Wizard, TheSituationsAPersonMeets)
{
    const std::string bundle = GantrelTest::kBundle;
    const std::string service = "/etc/qov/services/" + GantrelTest::kService + ".service";
    struct Situation
    {
        const char* name;
        // In the package, before the machine is made.
        std::function<void()> package;
        // In the machine, before the wizard.
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        // Null: the application's own installer.
        MakeInstaller installer;
        // The person's part and what the wizard shows, in the machine.
        std::function<void()> drive;
        Left left;
        // The process's exit status once the window has closed: -1 not
        // checked, kOwnCode the status of the error page's own code.
        int status = -1;
        // The pages drive photographs, in the order taken.
        std::vector<std::string> pictures = {};
    };
    // A negative value cannot be mistaken for one of the error codes in the table, and it differs
    // from the -1 that means not checked.
    constexpr int kOwnCode = -2;

    const auto fresh = [this, bundle] {
        EXPECT_EQ(QStringLiteral("Tarvik Backup Agent Installation 6.6.04-300021-rel"),
                  Window().windowTitle());
        // The window keeps one size on every page.
        const QSize size = Window().size();
        // ASSERT_ stops the lambda on the wrong page, where the checks after it would go through a
        // null pointer.
        YEulaPage* eula = Current<YEulaPage>();
        ASSERT_NE(nullptr, eula);
        EXPECT_EQ(QStringLiteral("I accept the terms specified in the Software License Agreement"),
                  eula->m_pAgreeCheckBox->text());
        EXPECT_TRUE(eula->m_pEula->toPlainText().contains(QStringLiteral("The licence")));
        EXPECT_FALSE(Button("m_pNextButton")->isEnabled());
        // Ticked, unticked and ticked again: Next has to follow the box in both directions. The
        // third click leaves it ticked, which the click on Next below needs.
        Click(eula->m_pAgreeCheckBox);
        EXPECT_TRUE(Button("m_pNextButton")->isEnabled());
        Click(eula->m_pAgreeCheckBox);
        EXPECT_FALSE(Button("m_pNextButton")->isEnabled());
        Click(eula->m_pAgreeCheckBox);
        // Accepting the licence takes its page out of the series, so the count drops by one. There
        // is then nothing to go back to, and the Back button is checked to be disabled on the
        // location page.
        const int pages = Window().GetPageCount();
        Click(Button("m_pNextButton"));
        EXPECT_EQ(pages - 1, Window().GetPageCount());

        YPathDiscoveryPage* location = Current<YPathDiscoveryPage>();
        ASSERT_NE(nullptr, location);
        EXPECT_EQ(size, Window().size());
        EXPECT_EQ(QString::fromStdString(bundle), location->m_pPath->text());
        // The path is shown but cannot be edited, and there is no Browse button: the place is
        // fixed. The two options stay hidden because nothing is installed that could be upgraded
        // or removed.
        EXPECT_TRUE(location->m_pPath->isVisible());
        EXPECT_FALSE(location->m_pPath->isEnabled());
        EXPECT_FALSE(location->m_pBrowse->isVisible());
        EXPECT_FALSE(location->m_pOptionInstallUpgrade->isVisible());
        EXPECT_FALSE(location->m_pOptionRemove->isVisible());
        EXPECT_FALSE(Button("m_pBackButton")->isEnabled());
        EXPECT_EQ(
            QStringLiteral("Tarvik Backup Agent will be installed in the following location:"),
            location->m_pMessage->text());
        Click(Button("m_pNextButton"));
        EXPECT_EQ(Zyn::Install::MODE_INSTALL, Installer().GetMode());

        ASSERT_TRUE(WaitForEnd());
        YCompletePage* complete = Current<YCompletePage>();
        ASSERT_NE(nullptr, complete);
        EXPECT_EQ(size, Window().size());
        EXPECT_EQ(QStringLiteral("Tarvik Backup Agent was successfully installed."),
                  complete->m_pMessage->text());
        ExpectFinalButtons();
        // No failure together with the completion page; the status 0 in the table is checked after
        // this lambda returns.
        EXPECT_EQ(nullptr, Window().GetFailure());
        Click(Button("m_pCancelButton"));
        EXPECT_FALSE(Window().isVisible());
        // Join throws the run's error if there was one, so this asks the installer itself and not
        // just its pages.
        EXPECT_NO_THROW(Installer().Join());
    };

    // Builds the drive function for the rows that differ only in the installed build. The inner
    // lambda copies its values, since it is called long after this one has returned; option and
    // done are string literals and live on.
    const auto installed = [this, bundle](unsigned int build, const char* option,
                                          Zyn::Install::MODE mode, const char* done) {
        return [=] {
            YPathDiscoveryPage* location = Current<YPathDiscoveryPage>();
            ASSERT_NE(nullptr, location) << "the licence page is passed over";
            // The licence page keeps its place at index 0 and is merely skipped, unlike in the
            // fresh installation, where Next removes it.
            EXPECT_EQ(1, Window().GetPageIndex());
            EXPECT_EQ(QString::fromLatin1(option), location->m_pOptionInstallUpgrade->text());
            EXPECT_EQ(QStringLiteral("Remove Tarvik Backup Agent"),
                      location->m_pOptionRemove->text());
            EXPECT_TRUE(location->m_pOptionInstallUpgrade->isVisible());
            EXPECT_TRUE(location->m_pOptionRemove->isVisible());
            EXPECT_FALSE(location->m_pPath->isVisible());
            // Neither option is chosen in advance, so Next stays disabled until the person
            // decides.
            EXPECT_FALSE(location->m_pOptionInstallUpgrade->isChecked());
            EXPECT_FALSE(location->m_pOptionRemove->isChecked());
            EXPECT_EQ(QString::fromStdString("Tarvik Backup Agent is installed at " + bundle +
                                             " and has a version of 6.6.03-" +
                                             std::to_string(build)),
                      location->m_pMessage->text());
            EXPECT_FALSE(Button("m_pNextButton")->isEnabled());
            Click(location->m_pOptionInstallUpgrade);
            EXPECT_TRUE(Button("m_pNextButton")->isEnabled());
            Click(Button("m_pNextButton"));
            // The mode follows from the build compared with the package's 300021: 300020 is an
            // upgrade, 300021 a repair and 300022 a downgrade. The row with 0xFFFFFFFF checks that
            // the comparison is unsigned; as a signed number it would be -1 and pass for an older
            // build.
            EXPECT_EQ(mode, Installer().GetMode());
            ASSERT_TRUE(WaitForEnd());
            ASSERT_NE(nullptr, Current<YCompletePage>());
            EXPECT_EQ(QString::fromStdString(std::string("Tarvik Backup Agent was successfully ") +
                                             done + "."),
                      Current<YCompletePage>()->m_pMessage->text());
        };
    };
    const auto markInstalled = [](unsigned int build) { return [=] { MarkInstalled(build); }; };

    // Every row runs in a machine of its own with a freshly written package, so rows can be added,
    // removed or moved freely. The values follow the order of Situation's members; a row that
    // leaves out the status or the pictures gets -1 and an empty list.
    const Situation situations[] = {
        {"a fresh machine", nullptr, nullptr, {}, nullptr, fresh, Left::Installed, 0},
        {"build 300020 installed",
         nullptr,
         markInstalled(300020),
         {},
         nullptr,
         installed(300020, "Upgrade the existing installation", Zyn::Install::MODE_UPGRADE,
                   "upgraded"),
         Left::Installed},
        {"build 300021 installed",
         nullptr,
         markInstalled(300021),
         {},
         nullptr,
         installed(300021, "Repair the existing installation", Zyn::Install::MODE_REPAIR,
                   "repaired"),
         Left::Installed},
        {"build 300022 installed",
         nullptr,
         markInstalled(300022),
         {},
         nullptr,
         installed(300022, "Downgrade the existing installation", Zyn::Install::MODE_DOWNGRADE,
                   "downgraded"),
         Left::Installed},
        {"build 0xFFFFFFFF installed",
         nullptr,
         markInstalled(0xFFFFFFFFu),
         {},
         nullptr,
         installed(0xFFFFFFFFu, "Downgrade the existing installation", Zyn::Install::MODE_DOWNGRADE,
                   "downgraded"),
         Left::Installed},
        {"removal asked in capitals",
         nullptr,
         [this] { InstallPackage(); },
         {"-REMOVE=YES"},
         nullptr,
         [this] {
             // The capitals of "-REMOVE=YES" have to lead to the removal page all the same. The
             // agent was really installed by prepare, so there is a running service to stop and
             // there are files to delete.
             YPathDiscoveryPage* location = Current<YPathDiscoveryPage>();
             ASSERT_NE(nullptr, location);
             EXPECT_EQ(QStringLiteral("Press next to uninstall Tarvik Backup Agent"),
                       location->m_pMessage->text());
             EXPECT_FALSE(location->m_pOptionInstallUpgrade->isVisible());
             EXPECT_FALSE(location->m_pOptionRemove->isVisible());
             EXPECT_FALSE(location->m_pPath->isVisible());
             Click(Button("m_pNextButton"));
             EXPECT_EQ(Zyn::Install::MODE_REMOVE, Installer().GetMode());
             ASSERT_TRUE(WaitForEnd());
             ASSERT_NE(nullptr, Current<YCompletePage>());
             EXPECT_EQ(QStringLiteral("Tarvik Backup Agent was successfully uninstalled."),
                       Current<YCompletePage>()->m_pMessage->text());
         },
         Left::Removed},
        {"the setup program inside the installed location",
         nullptr,
         markInstalled(300020),
         {},
         [] { return std::make_unique<InstalledAroundSelf>(); },
         [this] {
             YPathDiscoveryPage* location = Current<YPathDiscoveryPage>();
             ASSERT_NE(nullptr, location);
             // With the same build 300020 the row for an ordinary upgrade shows this option, so it
             // is the program's own place that hides it here. Removal is still offered.
             EXPECT_FALSE(location->m_pOptionInstallUpgrade->isVisible());
             EXPECT_TRUE(location->m_pOptionRemove->isVisible());
         },
         Left::Unchanged},
        {"unreadable installed information",
         nullptr,
         nullptr,
         {},
         [] { return std::make_unique<UnreadableInstaller>(); },
         [this] {
             // The error page comes up in place of the first page, with no click needed: the
             // exception is met while the series is built.
             YErrorPage* error = Current<YErrorPage>();
             ASSERT_NE(nullptr, error);
             EXPECT_EQ(static_cast<unsigned int>(BKPERR_FILE_NOT_FOUND),
                       error->GetError().GetCcode());
             // Only the start is compared, because the rest is made from the details of the
             // exception.
             EXPECT_TRUE(error->m_pMessage->text().startsWith(
                 QStringLiteral("Installation has failed with the following error: Exception - ")));
             ExpectFinalButtons();
             Photograph(m_stem + "-error");
             Click(Button("m_pCancelButton"));
         },
         Left::Unchanged,
         BKPERR_FILE_NOT_FOUND,
         {"error"}},
        {"rules that fail to load on the location page's Next",
         [this] {
             ZynTest::WriteFile(Contents() + "/Resources/ConfigTemplates/install.ini",
                                "[install]\nbogus=rule,text\n");
         },
         nullptr,
         {},
         nullptr,
         [this] {
             // Start has loaded the same file without an error, so the bad rule does not show
             // until Next on the location page. The error page is there as soon as the click
             // returns, without a wait and without a progress page.
             InstallFromTheLicence();
             YErrorPage* error = Current<YErrorPage>();
             ASSERT_NE(nullptr, error);
             EXPECT_EQ(static_cast<unsigned int>(Zyn::ZYNERR_INVALID_PARAM),
                       error->GetError().GetCcode());
             Photograph(m_stem + "-error");
             Click(Button("m_pCancelButton"));
         },
         Left::Unchanged,
         Zyn::ZYNERR_INVALID_PARAM,
         {"error"}},
        {"a person's cancel on the licence page",
         nullptr,
         nullptr,
         {},
         nullptr,
         [this] {
             ASSERT_NE(nullptr, Current<YEulaPage>());
             // Nothing has been started, so Cancel closes the window directly and no error page is
             // shown. The run still counts as cancelled in its exit status.
             Click(Button("m_pCancelButton"));
             EXPECT_FALSE(Window().isVisible());
         },
         Left::Unchanged,
         BKPERR_OPERATOR_CANCEL},
        {"a failing installation",
         [this] {
             // The service is installed before the copy that fails.
             ZynTest::WriteFile(
                 Contents() + "/Resources/ConfigTemplates/install.ini",
                 "[install]\n"
                 "directory=create,$pathTargetBinRoot$\n"
                 "file=copy,$execName$,$pathBinRoot$,$pathTargetBinRoot$\n"
                 "service=install,$serviceName$,$product$,root,$pathTargetBinRoot$/$execName$\n"
                 "service=start,$serviceName$\n"
                 "file=copy,missing.dat,$pathResource$,$pathTargetResource$\n");
         },
         nullptr,
         {},
         nullptr,
         [this] {
             // The first four rules succeed and leave a running service; missing.dat is not in the
             // package, so the last one fails. The roll-back therefore has a service, a file and a
             // directory to take back.
             InstallFromTheLicence();
             ASSERT_TRUE(WaitForEnd());
             YErrorPage* error = Current<YErrorPage>();
             ASSERT_NE(nullptr, error);
             // The text is built from the page's own error, so the check does not depend on which
             // code the missing file gives.
             EXPECT_EQ(QStringLiteral("Installation has failed with the following error: ") +
                           QString::fromUtf8(error->GetError().GetSummary().c_str()),
                       error->m_pMessage->text());
             ASSERT_NE(nullptr, Window().GetFailure());
             EXPECT_NE(0u, Window().GetFailure()->GetCcode());
             // The page and the window have to name the same error, because the row's kOwnCode
             // takes the expected exit status from the window's.
             EXPECT_EQ(error->GetError().GetCcode(), Window().GetFailure()->GetCcode());
             EXPECT_FALSE(GantrelTest::ServiceRunsTheAgent());
             ExpectNoCompletionPage();
             ExpectFinalButtons();
             Photograph(m_stem + "-error");

             // View Log, twice while the log grows.
             EXPECT_FALSE(error->m_pErrorLog->isVisible());
             // The log is hidden until it is asked for, and the click has to read the file at that
             // moment.
             Click(error->m_pViewLog);
             EXPECT_TRUE(error->m_pErrorLog->isVisible());
             Photograph(m_stem + "-error-log");
             const QString first = error->m_pErrorLog->toPlainText();
             EXPECT_TRUE(first.contains(QStringLiteral("Install failed")));
             ZYN_LOG(510, Zyn::Log::GetLogPrefix("WizardTest"),
                     "a line written after the first view");
             // A second click reads the file again and does not hide the view, so the line written
             // in between appears.
             Click(error->m_pViewLog);
             const QString second = error->m_pErrorLog->toPlainText();
             EXPECT_GT(second.size(), first.size());
             EXPECT_TRUE(second.contains(QStringLiteral("a line written after the first view")));
             // The view opens at the end, where the reason is.
             EXPECT_EQ(error->m_pErrorLog->verticalScrollBar()->maximum(),
                       error->m_pErrorLog->verticalScrollBar()->value());
             Click(Button("m_pCancelButton"));
         },
         Left::Unchanged,
         kOwnCode,
         {"error", "error-log"}},
        {"cancel during a slow copy",
         [this] {
             // 8 << 20 bytes are 8 MiB, or 128 steps of 64 KiB. At 20 ms each the copy takes at
             // least 2.5 seconds, which leaves time to see it in progress and to cancel it.
             ZynTest::WriteFile(Contents() + "/Resources/resource/agent.dat",
                                std::string(8 << 20, 'a'));
         },
         nullptr,
         {},
         nullptr,
         [this, bundle] {
             // 8 MiB in steps of 64 KiB, 20 ms each.
             Zyn::Install::YFileRule::SetCopyChunkDelayForTest(20);
             InstallFromTheLicence();
             ASSERT_NE(nullptr, Current<YProgressPage>());
             // Waits until the progress page names agent.dat, so that the cancel falls into this
             // copy, after earlier rules have changed the machine. The page is tested for null in
             // each round because a run that ended early would have replaced it.
             ASSERT_TRUE(WaitFor([this] {
                 return Current<YProgressPage>() != nullptr &&
                        Current<YProgressPage>()->m_pCurrentFile->toolTip().contains(
                            QStringLiteral("agent.dat"));
             }));
             // The message wraps in the window; the copy's line (the
             // package's path, longer than the window is wide) keeps its
             // start and end, the whole of it in the tool tip.
             const YProgressPage* progress = Current<YProgressPage>();
             EXPECT_EQ(QStringLiteral("Tarvik Backup Agent is currently being installed."),
                       progress->m_pMessage->text());
             const QString whole = QString::fromStdString("Copy agent.dat to " + bundle +
                                                          "/Contents/Resources/resource");
             EXPECT_EQ(whole.toStdString(), progress->m_pCurrentFile->toolTip().toStdString());
             // 0x2026 is the ellipsis character that stands for the part left out in the middle.
             // The shown text has to be shorter than the whole one and still have both ends.
             const QString shown = progress->m_pCurrentFile->text();
             EXPECT_TRUE(shown.startsWith(QStringLiteral("Copy agent.dat to /")) &&
                         shown.endsWith(QStringLiteral("/Resources/resource")) &&
                         shown.contains(QChar(0x2026)) && shown.size() < whole.size())
                 << shown.toStdString();
             Photograph(m_stem + "-progress");
             Click(Button("m_pCancelButton"));
             YErrorPage* error = Current<YErrorPage>();
             ASSERT_NE(nullptr, error);
             // Code and message type are those of a cancel, and the page shows its own sentence
             // for it in place of the usual one about a failure.
             EXPECT_EQ(static_cast<unsigned int>(BKPERR_OPERATOR_CANCEL),
                       error->GetError().GetCcode());
             EXPECT_EQ(static_cast<unsigned int>(BKPMSG_INS_EXC),
                       error->GetError().GetMessageMask());
             EXPECT_EQ(QStringLiteral("Installation was cancelled."), error->m_pMessage->text());
             EXPECT_EQ(nullptr, Window().GetFailure()) << "a cancel is no failure";
             ExpectNoCompletionPage();
             // The poll timer stopped: no further page comes.
             const int pages = Window().GetPageCount();
             // qWait goes on processing events, so a poll timer still running would fire in this
             // time and could put another page on top. Count and page have to be the same
             // afterwards.
             QTest::qWait(100);
             EXPECT_EQ(pages, Window().GetPageCount());
             EXPECT_EQ(error, Current<YErrorPage>());
             Photograph(m_stem + "-error");
             Click(Button("m_pCancelButton"));
         },
         Left::Unchanged,
         BKPERR_OPERATOR_CANCEL,
         {"progress", "error"}},
        {"a cancel after the run finished",
         nullptr,
         nullptr,
         {},
         nullptr,
         [this] {
             Click(Current<YEulaPage>()->m_pAgreeCheckBox);
             Click(Button("m_pNextButton"));
             // Next starts the installation; the run ends before any poll
             // sees it.
             Click(Button("m_pNextButton"));
             // Still the progress page: no events have been processed since the click, so the poll
             // timer has had no chance to move on.
             YProgressPage* progress = Current<YProgressPage>();
             ASSERT_NE(nullptr, progress);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             // Sleeps on purpose and does not use WaitFor: processing events would let the poll
             // timer see the finished run and change the page before the cancel comes.
             while (!Installer().IsComplete() && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             // Called directly in place of a click. The run is already over and cannot be taken
             // back, so the result must be the completion page and exit status 0, not a cancel.
             progress->Cancel();
             ASSERT_NE(nullptr, Current<YCompletePage>());
             EXPECT_EQ(nullptr, Window().GetFailure());
             Click(Button("m_pCancelButton"));
         },
         Left::Installed,
         0},
        {"a missing install.png",
         nullptr,
         nullptr,
         {},
         nullptr,
         [this] {
             // The label itself has to exist even without a picture; only its pixmap is empty.
             // WritePackage has deleted the file of any other row.
             const QLabel* image = Window().findChild<QLabel*>(QStringLiteral("m_pImage"));
             ASSERT_NE(nullptr, image);
             EXPECT_TRUE(image->pixmap(Qt::ReturnByValue).isNull());
         },
         Left::Unchanged},
        {"an install.png",
         [this] {
             // The size 40 by 60 comes back unchanged in the check below, so the picture has to be
             // shown without scaling.
             QImage picture(40, 60, QImage::Format_RGB32);
             picture.fill(Qt::darkBlue);
             ASSERT_TRUE(picture.save(
                 QString::fromStdString(Contents() + "/Resources/resource/install.png"), "PNG"));
         },
         nullptr,
         {},
         nullptr,
         [this] {
             const QLabel* image = Window().findChild<QLabel*>(QStringLiteral("m_pImage"));
             ASSERT_NE(nullptr, image);
             EXPECT_EQ(QSize(40, 60), image->pixmap(Qt::ReturnByValue).size());
         },
         Left::Unchanged},
    };

    for (const Situation& situation : situations)
    {
        // Adds the situation's name to the message of a check that fails in this round.
        SCOPED_TRACE(situation.name);
        m_stem = Stem(situation.name);
        // Old pictures have to go before the run, since KeepPictures would count them as surplus
        // pages.
        RemovePictures(m_stem);
        WritePackage();
        // Runs outside the machine and after WritePackage, whose files it replaces.
        if (situation.package)
            situation.package();
        const auto outcome = InMachine(
            [&] {
                Start(situation.arguments, situation.installer);
                situation.drive();
                if (situation.status != -1)
                {
                    // What the process would exit with, from the one place
                    // that decides it.
                    const Zyn::Exception::YError outcome = m_app->GetRunOutcome();
                    // For kOwnCode the expected status comes from the failure that the window
                    // holds. If there is none, the value is 0 and the next check fails, because a
                    // row with kOwnCode has to end with an error.
                    const int expected =
                        situation.status == kOwnCode
                            ? ExitStatusForResult(static_cast<int>(
                                  Window().GetFailure() ? Window().GetFailure()->GetCcode() : 0))
                            : ExitStatusForResult(situation.status);
                    // Exactly one of the two may be true: status 0 in the table goes with exit
                    // status 0, and any other with a non-zero one. It catches an error code that
                    // would turn into success on its way to the exit status.
                    EXPECT_NE(situation.status == 0, expected != 0);
                    EXPECT_EQ(expected, ExitStatusForResult(static_cast<int>(outcome.GetCcode())))
                        << outcome.GetSummary();
                }
                // The service can only be asked while the machine is running; the files are
                // compared below, from the outcome. For Unchanged there is nothing to ask here.
                if (situation.left == Left::Installed)
                {
                    EXPECT_TRUE(GantrelTest::ServiceRunsTheAgent());
                }
                else if (situation.left == Left::Removed)
                {
                    EXPECT_FALSE(GantrelTest::ServiceRunsTheAgent());
                }
            },
            situation.prepare);
        // By now the machine is gone, and After describes an entry as it was at the end of the
        // run.
        switch (situation.left)
        {
        case Left::Unchanged:
            EXPECT_EQ("", GantrelTest::AgentChanges(outcome));
            break;
        case Left::Installed:
            // The installed file is compared with the package's by their descriptions, so a file
            // that merely exists is not enough.
            EXPECT_EQ(ZynTest::DescribeEntry(Contents() + "/MacOS/Tollimer"),
                      After(outcome, bundle + "/Contents/MacOS/Tollimer"));
            EXPECT_EQ(ZynTest::DescribeEntry(Contents() + "/Resources/resource/agent.dat"),
                      After(outcome, bundle + "/Contents/Resources/resource/agent.dat"));
            EXPECT_EQ("file", After(outcome, service).substr(0, 4));
            EXPECT_EQ("file", After(outcome, GantrelTest::kConfigDir + "/config.ini").substr(0, 4));
            break;
        case Left::Removed:
            // The same four places that the Installed case looks at, so a removal that forgets one
            // of them fails.
            EXPECT_EQ("absent", After(outcome, bundle + "/Contents/MacOS/Tollimer"));
            EXPECT_EQ("absent", After(outcome, bundle + "/Contents/Resources/resource/agent.dat"));
            EXPECT_EQ("absent", After(outcome, GantrelTest::kConfigDir + "/config.ini"));
            EXPECT_EQ("absent", After(outcome, service));
            break;
        }
        EXPECT_EQ("", Join(outcome.leftovers));
        KeepPictures(outcome.report, m_stem, situation.pictures);
    }
}

// Paths are compared name by name, not as text. "/A/BC/x" starts with the characters of "/A/B" but
// is not inside it. Repeated and trailing slashes count for nothing, so "/A/B//" is the location
// itself, and the location itself is not inside.
TEST(WizardPages, TheInsideRuleComparesComponents)
{
    const struct
    {
        const char* program;
        const char* location;
        bool inside;
    } cases[] = {
        {"/A/B/x", "/A/B", true},    {"/A//B///x", "/A/B", true}, {"/A/B/x", "/A/B/", true},
        {"/A/B", "/A/B", false},     {"/A/B/", "/A/B", false},    {"/A/BC/x", "/A/B", false},
        {"/A/C/x", "/A/B", false},   {"/A", "/A/B", false},       {"/A/B//", "/A/B/", false},
        {"/A/B/x/y", "/A//B", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.inside, YPathDiscoveryPage::IsInside(c.program, c.location))
            << c.program << " in " << c.location;
}

TEST_F(Wizard, ViewLogShowsOnlyTheEndOfALargeLogFromALineStart)
{
    InMachine([this] {
        // The unreadable installation brings up the error page at once, which gives a View Log
        // button without running an installation.
        Start({}, [] { return std::make_unique<UnreadableInstaller>(); });
        YErrorPage* error = Current<YErrorPage>();
        ASSERT_NE(nullptr, error);
        const std::string line(99, 'x');
        std::string big;
        // Each line is its number, 99 times "x" and a newline, so the 50000 lines come to a little
        // over 5 MB.
        for (int i = 0; i < 50000; ++i)
            big += std::to_string(i) + line + "\n";
        Zyn::Log::YLog* log = Zyn::Log::GetGlobalFileLogger();
        // The logger lets go of the file before the test replaces it, and OpenLog takes it up
        // again. Opening has to keep the content, since the last line is looked for below.
        log->Close();
        ZynTest::WriteFile(kLog, big + "last line \xE2\x9C\x93\n");
        OpenLog();
        Click(error->m_pViewLog);
        const QString text = error->m_pErrorLog->toPlainText();
        // Measured in bytes of UTF-8, as the limit is one of the file's bytes. The 200 leave room
        // for the notice in the first line.
        EXPECT_LE(text.toUtf8().size(), YErrorPage::kMaxLogView + 200);
        EXPECT_TRUE(text.startsWith(QStringLiteral("[The start of the log is not shown")));
        const QString second = text.section(QLatin1Char('\n'), 1, 1);
        EXPECT_TRUE(second.endsWith(QString::fromStdString(line))) << "a whole line follows";
        // The check mark is three bytes in UTF-8 and one character on the page; read byte by byte
        // it would come out as three others.
        EXPECT_TRUE(text.contains(QString::fromUtf8("last line \xE2\x9C\x93"))) << "read as UTF-8";
    });
}

TEST_F(Wizard, TheFormsHaveTheirNamesSizesAndWidgets)
{
    InMachine([this] {
        Start();
        // Each make creates a page with the window as its parent, without putting it into the
        // series, so the forms are seen as they are built.
        const struct
        {
            std::function<QDialog*()> make;
            const char* name;
            QSize size;
            std::vector<const char*> children;
        } cases[] = {
            {[this] { return new YEulaPage(&Window()); },
             "YEulaForm",
             QSize(434, 431),
             {"m_pEula", "m_pAgreeCheckBox", "verticalLayout"}},
            {[this] { return new YLanguagePage(&Window()); },
             "YLanguageForm",
             QSize(485, 179),
             {"m_pMessage", "gridLayout"}},
            {[this] { return new YPathDiscoveryPage(&Window()); },
             "YPathDiscoveryForm",
             QSize(545, 267),
             {"m_pMessage", "m_pOptionInstallUpgrade", "m_pOptionRemove", "m_pPath", "m_pBrowse",
              "gridLayout", "verticalLayout", "horizontalLayout"}},
            {[this] { return new YProgressPage(&Window()); },
             "YProgressForm",
             QSize(462, 168),
             {"m_pMessage", "m_pCurrentFile", "m_pProgress", "gridLayout"}},
            {[this] { return new YCompletePage(&Window()); },
             "YCompleteForm",
             QSize(485, 179),
             {"m_pMessage", "gridLayout"}},
            {[this] {
                 return new YErrorPage(
                     &Window(), Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE, 15,
                                                           194, 1, "f", "g", "File"));
             },
             "YErrorForm",
             QSize(485, 329),
             {"m_pMessage", "m_pErrorLog", "m_pViewLog", "gridLayout"}},
        };
        for (const auto& c : cases)
        {
            // The page is deleted here at the end of each round, before the window. A Qt child
            // that is deleted first takes itself off its parent, so the window does not delete it
            // again.
            std::unique_ptr<QDialog> page(c.make());
            EXPECT_EQ(QString::fromLatin1(c.name), page->objectName());
            EXPECT_EQ(c.size, page->size()) << c.name;
            EXPECT_EQ(QStringLiteral("Dialog"), page->windowTitle()) << c.name;
            // Searched as QObject because the layouts among the names are not widgets.
            for (const char* child : c.children)
                EXPECT_NE(nullptr, page->findChild<QObject*>(QString::fromLatin1(child)))
                    << c.name << " " << child;
            // Forms without a label of this name are passed over.
            if (auto* label = page->findChild<QLabel*>(QStringLiteral("m_pMessage")))
            {
                EXPECT_EQ(QStringLiteral("background-image: url(:/Images/blank_background);"),
                          label->styleSheet());
            }
        }
        // A style sheet that names a missing image gives no error, so the resource itself is
        // loaded here to show that it is built in.
        EXPECT_FALSE(QPixmap(QStringLiteral(":/Images/blank_background")).isNull());
        // A page that has only been made: the bar stands at its first value, and timer id 0 means
        // that polling has not begun.
        auto* progress = new YProgressPage(&Window());
        EXPECT_EQ(24, progress->m_pProgress->value());
        EXPECT_EQ(0, progress->GetTimerId());
        delete progress;
    });
}

// Silent runs in the machine's process, stopped through the shutdown signal
// that SIGTERM and SIGINT raise.
class SilentStop : public Wizard
{
protected:
    // Unlike Start, this loads no rules and builds no pages; that is left to Exec. A test can
    // therefore act between the two calls.
    void StartSilent()
    {
        m_main = std::make_unique<TestMain>(
            std::vector<std::string>{"Gantrel", "-silent=Yes", "-install=Yes"});
        SetPathIds();
        m_app = std::make_unique<YGantrelApp>(*m_main);
        PApp = m_app.get();
    }
    // Exec's error code (0 when it returns).
    unsigned int Exec()
    {
        // Only the product's own error type is turned into a code. Any other exception goes on to
        // the test and fails it.
        try
        {
            m_app->Exec();
        }
        catch (const Zyn::Exception::YError& error)
        {
            return error.GetCcode();
        }
        return 0;
    }
    void MakeTheCopySlow() const
    {
        // The same 8 MiB as in the wizard's slow copy. It takes effect only with the chunk delay,
        // which each test sets inside the machine.
        ZynTest::WriteFile(Contents() + "/Resources/resource/agent.dat", std::string(8 << 20, 'a'));
    }
};

TEST_F(SilentStop, SigtermOrSigintDuringACopyRollsBackAndEndsWith237)
{
    // Once is enough for both rounds, since nothing writes the package again in between.
    MakeTheCopySlow();
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        const auto outcome = InMachine([this, signal] {
            Zyn::Install::YFileRule::SetCopyChunkDelayForTest(20);
            // As the start-up does: the signals raise the shutdown event.
            Zyn::Signal::InitializeOsSignals();
            StartSilent();
            // Exec blocks this thread, so another one has to send the signal. It waits until the
            // current rule names agent.dat, when earlier rules have already changed the machine.
            // At the deadline it sends the signal anyway, so that the test ends and reports a
            // failure rather than hanging.
            std::thread signaller([this, signal] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (std::chrono::steady_clock::now() < deadline &&
                       std::string(Installer().GetCurrentRuleDescription()).find("agent.dat") ==
                           std::string::npos)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ::kill(::getpid(), signal);
            });
            const unsigned int code = Exec();
            // The thread reads the installer through m_app, so it has to be finished before the
            // application is reset.
            signaller.join();
            EXPECT_EQ(static_cast<unsigned int>(BKPERR_OPERATOR_CANCEL), code);
            EXPECT_EQ(237, ExitStatusForResult(static_cast<int>(code)));
            // Reset here and not left to InMachine, so that the application is gone before the
            // signal handling is taken down.
            m_app.reset();
            Zyn::Signal::DeinitializeOsSignals();
        });
        EXPECT_EQ("", GantrelTest::AgentChanges(outcome)) << "rolled back";
        EXPECT_EQ("", Join(outcome.leftovers));
    }
}

TEST_F(SilentStop, AShutdownWhileTheRulesLoadStopsTheRunAsSoonAsItStarts)
{
    MakeTheCopySlow();
    const auto outcome = InMachine([this] {
        Zyn::Install::YFileRule::SetCopyChunkDelayForTest(20);
        StartSilent();
        // Raised directly, before Exec has begun, so there is no run yet that could be stopped.
        // The application has to remember it. If it were lost, the slow copy would simply finish
        // and Exec would give 0.
        Zyn::Signal::ApplicationShutdownEvent();
        EXPECT_EQ(static_cast<unsigned int>(BKPERR_OPERATOR_CANCEL), Exec());
    });
    EXPECT_EQ("", GantrelTest::AgentChanges(outcome));
}

TEST_F(SilentStop, ARunThatEndsUndisturbedReportsItsOwnOutcome)
{
    const auto outcome = InMachine([this] {
        StartSilent();
        // The counterpart of the two tests above: without a shutdown the run has to end with 0 and
        // a running service.
        EXPECT_EQ(0u, Exec());
        EXPECT_TRUE(GantrelTest::ServiceRunsTheAgent());
        // A shutdown after the end changes nothing of the outcome.
        Zyn::Signal::ApplicationShutdownEvent();
    });
    EXPECT_EQ(ZynTest::DescribeEntry(Contents() + "/MacOS/Tollimer"),
              After(outcome, GantrelTest::kBundle + "/Contents/MacOS/Tollimer"));
}

// A second run while another holds the setup lock: the wizard shows why on
// its error page, and the run ends with that error once the person exits.
TEST_F(Wizard, ASecondRunShowsTheOtherRunOnItsErrorPageAndEndsWith525)
{
    RemovePictures("second-run");
    const auto outcome = InMachine([this] {
        // Held by the test itself, in the same process as the run it blocks, so the lock has to
        // refuse a second holder even there. That is also why the message is expected to name this
        // process's own id. It is released when the body ends.
        const YSetupRunLock held;
        m_main = std::make_unique<TestMain>(std::vector<std::string>{"Gantrel"});
        SetPathIds();
        m_app = std::make_unique<YGantrelApp>(*m_main);
        PApp = m_app.get();
        // Stays empty if the error page is not showing when the timer fires, and the check on the
        // text then fails.
        QString shown;
        // Exec blocks until the wizard closes, so the person's part is put into a timer that fires
        // within its event loop. The click on the last button closes the window and lets Exec
        // return.
        QTimer::singleShot(200, [this, &shown] {
            if (YErrorPage* error = Current<YErrorPage>())
            {
                shown = error->m_pMessage->text();
                Photograph("second-run-error");
                Click(Button("m_pCancelButton"));
            }
        });
        // Should the page not come, the test ends the wizard itself, late.
        QTimer::singleShot(20000, [this] {
            // The window may not have been built, so it is tested before it is closed.
            if (m_app->GetMainWindow())
                m_app->GetMainWindow()->CloseSeries();
        });
        unsigned int code = 0;
        try
        {
            m_app->Exec();
        }
        catch (const Zyn::Exception::YError& error)
        {
            code = error.GetCcode();
        }
        EXPECT_EQ(static_cast<unsigned int>(BKPERR_ALREADY_BEING_UPGRADED), code);
        // The number is this process's id, put in place of %1.
        EXPECT_TRUE(shown.contains(
            QStringLiteral("Another setup run (process %1)").arg(static_cast<qint64>(::getpid()))))
            << shown.toStdString();
    });
    EXPECT_EQ("", GantrelTest::AgentChanges(outcome));
    KeepPictures(outcome.report, "second-run", {"error"});
}

TEST_F(Wizard, TheShutdownSignalPressesTheCurrentPagesCancel)
{
#if defined(__SANITIZE_THREAD__)
    // The signal thread queues the Cancel through Qt, which hands the queued
    // slot object over by reference counts inside the prebuilt Qt libraries.
    GTEST_SKIP() << "ThreadSanitizer: a call queued from another thread is handed over inside "
                    "the prebuilt Qt libraries, which the sanitizer cannot see";
#endif
    const auto outcome = InMachine([this] {
        m_main = std::make_unique<TestMain>(std::vector<std::string>{"Gantrel"});
        SetPathIds();
        m_app = std::make_unique<YGantrelApp>(*m_main);
        PApp = m_app.get();
        // Declared outside the timer's lambda, so that the thread can be joined after Exec has
        // returned.
        std::thread signaller;
        // Once the wizard is up, the signal thread's event arrives.
        QTimer::singleShot(200, [&signaller] {
            // A thread of its own, because the real event also arrives on another thread than the
            // wizard's; the Cancel has to find its way into the event loop from there.
            signaller = std::thread([] { Zyn::Signal::ApplicationShutdownEvent(); });
        });
        // Should the signal do nothing, the test ends the wizard itself, late.
        QTimer::singleShot(20000, [this] {
            if (m_app->GetMainWindow())
                m_app->GetMainWindow()->CloseSeries();
        });
        const auto start = std::chrono::steady_clock::now();
        // The cancel is the run's outcome and status.
        unsigned int code = 0;
        try
        {
            m_app->Exec();
        }
        catch (const Zyn::Exception::YError& error)
        {
            code = error.GetCcode();
        }
        EXPECT_EQ(static_cast<unsigned int>(BKPERR_OPERATOR_CANCEL), code);
        // The emergency end above comes after 20 seconds, so a run shorter than 15 was ended by
        // the signal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        // If the timer never fired there is no thread to join. One that did start has to be
        // joined, as destroying a std::thread that is still joinable ends the program.
        if (signaller.joinable())
            signaller.join();
        EXPECT_FALSE(Window().isVisible());
        // The licence page is still the current one: no installation had begun, so the cancel
        // leads to no error page.
        EXPECT_NE(nullptr, dynamic_cast<YEulaPage*>(Window().GetCurrentPage()))
            << "the licence page's Cancel closed the window";
    });
    EXPECT_EQ("", GantrelTest::AgentChanges(outcome));
}
} // namespace
