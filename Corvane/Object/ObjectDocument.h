#pragma once

#include "Zyn/String/YString.h"

// Text-level checks on the object documents the appliance sends.

namespace Corvane
{
namespace Object
{
// Log types of the object documents.
constexpr unsigned int kLogObjectDetail = 0x200001f;
constexpr unsigned int kLogObjectDoc = 0x2000021;

// ODERR_INVALID_BACKUP_COMPONENTS_DOCUMENT: a legacy document that is not
// usable.
constexpr unsigned int kErrorInvalidObjectDocument = 504;

// The deepest element nesting a legacy XML document may have. The XML
// parser descends once per level on the stack.
constexpr unsigned int kMaxXmlNesting = 64;

// Whether the text is a legacy XML document: its first five bytes are
// "<?xml" in any ASCII letter case, nothing before them.
bool IsLegacyXmlDocument(const Zyn::YString& text);

// The deepest element nesting of the text, counted without parsing it:
// comments, processing instructions, CDATA sections and declarations are
// passed over, quoted attribute values are skipped, and empty-element tags
// open nothing. Counting stops once limit is passed (limit + 1 is returned).
unsigned int XmlNestingDepth(const Zyn::YString& text, unsigned int limit);

// Raises 504 when the text nests elements deeper than kMaxXmlNesting.
void CheckXmlNesting(const Zyn::YString& text);
} // namespace Object
} // namespace Corvane
