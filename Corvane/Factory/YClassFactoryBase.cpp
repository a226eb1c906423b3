/*
 * Turns an info into a numbered, named object held by a shared pointer. InstantiateObject calls
 * the virtual InstantiateObject_Internal, so a derived factory picks the class first and this one
 * handles what it passes on. Own supplies the deleter that stops periodic tasks before
 * destruction.
 */
#include "Corvane/Factory/YClassFactoryBase.h"

#include <boost/make_shared.hpp>

#include "Corvane/Core/JobLog.h"
#include "Corvane/Object/YObjectInfo.h"
#include "Corvane/Object/YRootContainer.h"
#include "Zyn/Log/Log.h"
#include "Zyn/Util/Numbers.h"

std::atomic<unsigned int> YClassFactoryBase::s_nextObjectIdNumber(0);

YClassFactoryBase::YClassFactoryBase()
    : m_rootInfo(boost::make_shared<YObjectInfo>())
{
    m_rootInfo->m_className = "YRootContainer";
    m_rootInfo->m_classId = 384;
    m_rootInfo->m_subClassId = 0;
}

YClassFactoryBase::~YClassFactoryBase() = default;

boost::shared_ptr<YObject>
YClassFactoryBase::InstantiateObject(YObjectBase* parent, boost::shared_ptr<YObjectInfo> info,
                                     const Zyn::YString& name,
                                     const Zyn::YString& displayName) const
{
    boost::shared_ptr<YObject> object = InstantiateObject_Internal(parent, info);
    // The atomic fetch_add returns the value before the increment, so the first object gets "o0"
    // and two threads never draw the same number at once.
    const unsigned int number = s_nextObjectIdNumber.fetch_add(1);
    object->SetObjectId("o" + Zyn::Util::NumberToString<unsigned int>(number));
    if (!name.empty())
        object->SetName(name);
    if (!displayName.empty())
        object->SetDisplayName(displayName);
    return object;
}

boost::shared_ptr<YRootContainer> YClassFactoryBase::InstantiateRootContainer() const
{
    // The cast gives null if an override builds some other type for the root info. Otherwise it
    // shares ownership, so the deleter set by Own stays in force.
    return boost::dynamic_pointer_cast<YRootContainer>(
        InstantiateObject(nullptr, m_rootInfo, Zyn::YString(), Zyn::YString()));
}

boost::shared_ptr<YObject>
YClassFactoryBase::InstantiateObject_Internal(YObjectBase* parent,
                                              boost::shared_ptr<YObjectInfo> info) const
{
    // The container gets the factory's own root info, whichever info carried this name.
    if (info->m_className == "YRootContainer")
        return Own(new YRootContainer(parent, m_rootInfo));
    ZYN_LOG(Corvane::Jobs::kLogCritical, Zyn::Log::GetLogPrefix(*this),
            "Unknown legacy table entry ");
    throw Zyn::Exception::MakeYError(Zyn::Exception::EXCEPTION_TYPE_CCODE,
                                     Corvane::Jobs::kLogCritical, Corvane::Jobs::kErrorBadParam,
                                     __LINE__, "Corvane/Factory/YClassFactoryBase",
                                     "InstantiateObject_Internal", Zyn::YString());
}

boost::shared_ptr<YObject> YClassFactoryBase::Own(YObject* object)
{
    // Stopping in the deleter comes while the object is still whole; in a base destructor the
    // derived parts a tick may use would already be gone.
    return boost::shared_ptr<YObject>(object, [](YObject* owned) {
        // The tasks below it too: theirs ask their parents.
        owned->StopPeriodicTask();
        for (const boost::shared_ptr<YObject>& below : owned->Iterate(true))
            below->StopPeriodicTask();
        delete owned;
    });
}

boost::shared_ptr<YObjectInfo> YClassFactoryBase::FindObjectInfo(unsigned int classId,
                                                                 unsigned short subClassId)
{
    return m_rootInfo->FindObjectInfo(classId, subClassId);
}
