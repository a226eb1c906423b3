#pragma once

#include "Zyn/String/YStream.h"

namespace Zyn
{
namespace Log
{
class YLogBase;

// One thread's log context: the text builder in which that thread composes its
// messages. A flush (EndLine or Flush) hands the text to the owning logger,
// which writes and resets it. Used by its own thread only.
class YLogCtx : public YStream
{
public:
    // An empty context bound to owner (not owned; may be null).
    explicit YLogCtx(YLogBase* owner);
    ~YLogCtx() override;

    // Hands this context to the owner's FlushInternal; without an owner the
    // text stays.
    void FlushInternal() override;

    YLogBase* GetOwner() const;

    // Whether a log statement (YLogLine) is composing in this context now.
    bool IsBuildingLine() const { return m_buildingLine; }
    void SetBuildingLine(bool building) { m_buildingLine = building; }

private:
    YLogBase* m_owner;
    bool m_buildingLine;
};
} // namespace Log
} // namespace Zyn
