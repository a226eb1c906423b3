#pragma once

#include <boost/enable_shared_from_this.hpp>

#include "Zyn/Profile/YConfig.h"
#include "Zyn/String/YString.h"

namespace Zyn
{
namespace Module
{

// An instance of a loadable module: a configuration of its section of the
// system profile, owned through a shared pointer, numbered process-wide from 0.
class YInstance : public Zyn::Profile::YConfig, public boost::enable_shared_from_this<YInstance>
{
public:
    explicit YInstance(Zyn::YString section);
    ~YInstance() override;

    // Hooks for derived instances; the base does nothing.
    virtual void Initialize();
    virtual void Deinitialize();

    unsigned int GetInstanceId() const { return m_instanceId; }

private:
    unsigned int m_instanceId;
};

} // namespace Module
} // namespace Zyn
