#pragma once

#include <QDialog>

namespace Ui
{
namespace Gui
{

// A dialog of the library: one to be prepared by Initialize after it is
// built.
class YDialogBase : public QDialog
{
public:
    explicit YDialogBase(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~YDialogBase() override;

    // Prepares the dialog; true when it is ready. The default does nothing.
    virtual bool Initialize();
};

} // namespace Gui
} // namespace Ui
