#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "ui_YErrorForm.h"

namespace Ui
{
namespace Gantrel
{

// The error page: the error's summary, and the setup log on request.
class YErrorPage : public YPageBase, public ::Ui::YErrorForm
{
    Q_OBJECT

public:
    // View Log shows at most this much of the log's end.
    static constexpr long long kMaxLogView = 4LL * 1024 * 1024;

    YErrorPage(YMainWindow* window, const Zyn::Exception::YError& error);
    ~YErrorPage() override;

    const Zyn::Exception::YError& GetError() const { return m_error; }

public Q_SLOTS:
    void SlotViewLog();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Zyn::Exception::YError m_error;
};

} // namespace Gantrel
} // namespace Ui
