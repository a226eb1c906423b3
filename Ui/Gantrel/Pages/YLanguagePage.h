#pragma once

#include <QObject>

#include "Ui/Gantrel/Pages/YPageBase.h"
#include "ui_YLanguageForm.h"

namespace Ui
{
namespace Gantrel
{

// The language page: a message only. The series does not include it.
class YLanguagePage : public YPageBase, public ::Ui::YLanguageForm
{
    Q_OBJECT

public:
    explicit YLanguagePage(YMainWindow* window);
    ~YLanguagePage() override;
};

} // namespace Gantrel
} // namespace Ui
