#pragma once

#include "Corvane/File/YBackupStreamBase.h"

namespace Corvane
{
namespace File
{
// The backup stream the object's stream manager creates ("bs" and a number).
class YBackupStream : public YBackupStreamBase
{
public:
    using YBackupStreamBase::YBackupStreamBase;
    // Deinitialises first (cancelling and collecting a running batch; its
    // error is dropped).
    ~YBackupStream() override;
};
} // namespace File
} // namespace Corvane
