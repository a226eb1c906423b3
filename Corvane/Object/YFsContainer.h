#pragma once

#include "Corvane/Object/YFsContainerBase.h"

// The file-systems object of this platform: one case-sensitive tree from
// "/", whose filters are the rules of every other object kind the job's
// class factory makes.
class YFsContainer : public YFsContainerBase
{
public:
    YFsContainer(YObjectBase* parent, boost::shared_ptr<YObjectInfo> objectInfo);
    ~YFsContainer() override;

    // Instantiates a separate tree of every object kind with everything
    // selected and takes each other object's rules over as exclusions.
    void BuildFilters(bool backup) override;
    bool UseCaseSensitiveDescriptors() const override;
    // "/" with the any rule over the whole tree, included.
    std::vector<Backup::File::YSelectionPathDescriptor>
    GetDescriptorsForAllOfFilesystems() const override;
    void UpdateSelectionsForMountPoints() override;
    void CheckSelectionValidity(const Zyn::File::YPath& path) override;

    // Adds other's rules as exclusions (not primary) to both selection sets,
    // unless other is this object's kind and name.
    void AddExcludesFromObject(const boost::shared_ptr<YObject>& other);
};
