/*
 * Gives an object info its default values, searches the tree below it by class name or by id pair,
 * compares it with a job path component and prints it. Both searches recurse through m_childInfos,
 * whose entries must not be empty pointers.
 */
#include "Corvane/Object/YObjectInfo.h"

YObjectInfoBase::YObjectInfoBase()
{
    // The plain number and bool fields have no initializers in the class, so this call gives them
    // their first values. A field added there needs a line in Reset too.
    YObjectInfoBase::Reset();
}

void YObjectInfoBase::Reset()
{
    m_name.clear();
    m_flags = 0;
    m_subClassId = 0;
    m_classId = 1815;
    m_restoreOrder = 15000;
    m_className.clear();
    m_recoverableErrors = false;
    m_defaultSize = 0;
    m_childInfos.clear();
}

boost::shared_ptr<YObjectInfo> YObjectInfoBase::FindObjectInfo(const Zyn::YString& className) const
{
    for (const boost::shared_ptr<YObjectInfo>& child : m_childInfos)
    {
        if (child->m_className == className)
            return child;
        // A child's whole subtree comes before its next sibling: with children A and B, and C
        // below A, the order is A, C, B.
        boost::shared_ptr<YObjectInfo> found = child->FindObjectInfo(className);
        if (found)
            return found;
    }
    return boost::shared_ptr<YObjectInfo>();
}

boost::shared_ptr<YObjectInfo> YObjectInfoBase::FindObjectInfo(unsigned int classId,
                                                               unsigned short subClassId) const
{
    for (const boost::shared_ptr<YObjectInfo>& child : m_childInfos)
    {
        // The stored subclass id is an unsigned char, so an argument above 255 matches nothing.
        if (child->m_classId == classId && child->m_subClassId == subClassId)
            return child;
        boost::shared_ptr<YObjectInfo> found = child->FindObjectInfo(classId, subClassId);
        if (found)
            return found;
    }
    return boost::shared_ptr<YObjectInfo>();
}

bool YObjectInfoBase::operator==(const Backup::YJobPath::Component& component) const
{
    return m_classId == component.m_classId && m_subClassId == component.m_subclassId &&
           m_name == component.m_name;
}

void YObjectInfo::Reset()
{
    YObjectInfoBase::Reset();
}

Zyn::YStream& operator<<(Zyn::YStream& stream, boost::shared_ptr<YObjectInfo> info)
{
    stream << "Object entry: " << info->m_name << "\n"
           << "   Flags: " << info->m_flags << "\n"
           << "   Sub class id: " << static_cast<unsigned int>(info->m_subClassId) << Zyn::EndLine
           << "   Class name: " << info->m_className;
    return stream;
}
