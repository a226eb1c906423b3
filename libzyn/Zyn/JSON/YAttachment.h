#pragma once

#include "Zyn/Memory/YHeap.h"
#include "Zyn/String/YString.h"

#include <boost/shared_ptr.hpp>

#include <utility>
#include <vector>

namespace Zyn
{
namespace JSON
{

// One binary attachment: the name of the member that refers to it (empty once
// it has been gathered or received) and its bytes.
typedef std::pair<YString, boost::shared_ptr<Memory::YHeap<unsigned char>>> Attachment;

// The attachments that travel with an object, numbered by position.
typedef std::vector<Attachment> AttachmentList;

} // namespace JSON
} // namespace Zyn
