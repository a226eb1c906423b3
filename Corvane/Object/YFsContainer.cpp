/*
 * Supplies the platform's answers for the file-systems object: a case-sensitive tree from "/" less
 * what other object kinds handle. The base calls BuildFilters when a listing or a backup begins.
 * It builds a second, temporary object tree, selects everything in it and passes the descendants
 * to AddExcludesFromObject, which writes exclusions into this object's two selection sets.
 */
#include "Corvane/Object/YFsContainer.h"

#include <utility>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Core/YJobBase.h"
#include "Corvane/Factory/YClassFactory.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Match/AnyDescriptor.h"

using namespace Corvane::Jobs;
using Backup::File::YSelectionDescriptor;
using Backup::File::YSelectionPathDescriptor;

YFsContainer::YFsContainer(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo)
    : YFsContainerBase(parent, std::move(objectInfo))
{
}

YFsContainer::~YFsContainer() = default;

void YFsContainer::BuildFilters(bool /*backup*/)
{
    try
    {
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "Building file system filters");
        if (m_job == nullptr)
            throw MakeJobError(kErrorBadParam, "Corvane/Object/YFsContainerBase", __LINE__,
                               "BuildFilters", "Expected, but didn't find backup job");
        boost::shared_ptr<YRootContainer> root =
            m_job->GetClassFactory().InstantiateRootContainer();
        // The job is set before the selection because child objects are made through the job's
        // class factory.
        root->SetJob(m_job);
        root->SetSelection(Backup::YJobPath());
        root->Iterate(
            [this](const boost::shared_ptr<YObject>& other) { AddExcludesFromObject(other); },
            true);
        ZYN_LOG(kLogObject, Zyn::Log::GetLogPrefix(*this), "Done building file system filters");
    }
    catch (const Zyn::Exception::YError& error)
    {
        ZYN_LOG(kLogCritical, Zyn::Log::GetLogPrefix(*this),
                "Failed to add file system filters " << error);
        // Rethrown so that the base's begin, which follows BuildFilters, does not run without the
        // filters.
        throw;
    }
}

bool YFsContainer::UseCaseSensitiveDescriptors() const
{
    return true;
}

std::vector<YSelectionPathDescriptor> YFsContainer::GetDescriptorsForAllOfFilesystems() const
{
    return {YSelectionPathDescriptor(
        Zyn::File::YPath(Zyn::YString("/")), Zyn::Match::AnyDescriptor(),
        YSelectionDescriptor::RECURSION_TREE, YSelectionDescriptor::SELECTION_INCLUDE, true)};
}

void YFsContainer::UpdateSelectionsForMountPoints() {}

// Accepts any path; the base calls this before it records a selection.
void YFsContainer::CheckSelectionValidity(const Zyn::File::YPath& /*path*/) {}

void YFsContainer::AddExcludesFromObject(const boost::shared_ptr<YObject>& other)
{
    // The temporary tree has its own instance of this kind, so it is told by name and ids, not by
    // address. Without this test its "/" rule would come back as an exclusion of the whole tree.
    if (other->GetName() == GetName() && other->GetClassId() == GetClassId() &&
        other->GetSubClassId() == GetSubClassId())
        return;
    for (const YSelectionPathDescriptor& handled : other->GetHandledDescriptors())
    {
        YSelectionPathDescriptor exclusion(handled.GetPath(), handled.GetMatch(),
                                           handled.GetRecursionType(),
                                           YSelectionDescriptor::SELECTION_EXCLUDE, false);
        exclusion.SetExplicitSelection(handled.IsExplicitSelection());
        m_allSchedulesSelections.Add(exclusion);
        m_selectionManager.Add(exclusion);
    }
}
