#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "ui_YCompleteForm.h"

namespace Ui
{
namespace Gantrel
{

// The completion page: the mode's success sentence, and "&Exit" alone.
class YCompletePage : public YPageBase, public ::Ui::YCompleteForm
{
    Q_OBJECT

public:
    explicit YCompletePage(YMainWindow* window);
    ~YCompletePage() override;

protected:
    void showEvent(QShowEvent* event) override;
};

} // namespace Gantrel
} // namespace Ui
