/*
 * Builds the language page from its generated form and adds no behaviour.
 */
#include "Ui/Gantrel/Pages/YLanguagePage.h"

namespace Ui
{
namespace Gantrel
{

YLanguagePage::YLanguagePage(YMainWindow* window)
    : YPageBase(window)
{
    setupUi(this);
}

YLanguagePage::~YLanguagePage() = default;

} // namespace Gantrel
} // namespace Ui
