#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "ui_YEulaForm.h"

namespace Ui
{
namespace Gantrel
{

// The licence page: shown while the product is not installed; Next only
// while the box is ticked, and then the page leaves the series.
class YEulaPage : public YPageBase, public ::Ui::YEulaForm
{
    Q_OBJECT

public:
    explicit YEulaPage(YMainWindow* window);
    ~YEulaPage() override;

    bool ShouldShow() const override;
    bool Next() override;

public Q_SLOTS:
    void SlotAgreeCheckBoxClicked();

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace Gantrel
} // namespace Ui
