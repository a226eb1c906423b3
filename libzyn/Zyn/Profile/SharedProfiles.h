#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "Zyn/File/YPath.h"
#include "Zyn/Profile/YProfile.h"
#include "Zyn/String/YString.h"
#include "Zyn/Time/YDuration.h"

namespace Zyn
{
namespace Profile
{
// The process's one shared profile of that file, without command-line
// overrides; opened (time-out 10 s) on first use.
boost::shared_ptr<YProfile> Open(const Zyn::File::YPath& path);
// The shared system profile: GetSystemProfileName() in path id 6, with the
// recorded command line as overrides.
boost::shared_ptr<YProfile> OpenSystem();
// The cache lookup behind both: a cached, unreleased profile of the path, or
// a new one read with arguments and timeout. The profile lock is not held
// while a locked file is waited for, so other profile users go on meanwhile;
// when two threads open one path at once the first to finish is kept.
boost::shared_ptr<YProfile> OpenShared(const Zyn::File::YPath& path,
                                       const std::vector<Zyn::YString>& arguments,
                                       Zyn::Time::YDuration timeout);
// Empties the cache, then unhooks every registered configuration from the
// old system profile. Profiles handed out stay valid for their holders.
void ClearShared();
Zyn::YString GetSystemProfileName();
// Takes effect for the next OpenSystem; the cache is left alone.
void SetSystemProfileName(Zyn::YString name);
} // namespace Profile
} // namespace Zyn
