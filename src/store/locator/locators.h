// Resource locators and the resource ids a JSON document references.
//
// Media files are named inside documents by the storage key "resource:<id>",
// by the file route "/api/resources/<id>/file" (with or without a scheme,
// host and port in front), and under some keys by the bare id. This is the
// one place that parses a locator and walks a document for the ids it
// names. `DocumentReferencedIDs` runs over every stored document during
// reference scans, so it first scans the raw bytes and decodes only when a
// candidate could be there.
//
// Pure functions over text, safe from any thread. The walk is iterative, so
// deep documents cannot exhaust the stack.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::locator {

// A set of resource ids; looks up string_views without a copy.
using IDSet = std::set<std::string, std::less<>>;

// The trimmed text when it is 1 to 80 ASCII letters, digits, "-" or "_",
// else "".
std::string ValidID(std::string_view text);
// The path segment after the first "/api/resources/" (not validated), else
// "".
std::string IDFromFileURL(std::string_view text);
// The validated id named by a storage key or a file route, else "".
std::string ResourceID(std::string_view text);

// A document that looks like JSON (an object or an array) but does not
// decode, nested too deep included: what it references cannot be known,
// so a reference check must not read it as "no reference".
inline const Error kErrUnreadableReferenceDocument =
    Error::New("reference document is not readable JSON");

// The candidates that the document references; empty when the document or
// the candidates are empty. A text that is not JSON at all is read as one
// locator; an object or array that does not decode is
// kErrUnreadableReferenceDocument (wrapping the decoder's error).
Result<IDSet> DocumentReferencedIDs(std::string_view document, const IDSet& candidates);
// Every id the document references, found as DocumentReferencedIDs finds
// them, so that DocumentReferencedIDs(d, c) is this set's part within c for
// any candidates c the document's bytes could hold; an object or array that
// does not decode is kErrUnreadableReferenceDocument.
Result<IDSet> AllDocumentReferencedIDs(std::string_view document);
// Adds every id the document references. A blank document adds nothing; a
// document that is not JSON (or holds a number beyond a double's range)
// gives the decoder's error and adds nothing.
Status CollectOwnedDocumentReferences(std::string_view document, IDSet& out);
// The same for a document already decoded from `document`; the text is
// decoded again only when its numbers need checking.
Status CollectOwnedDocumentReferencesFromDecoded(std::string_view document,
                                                 const boost::json::value& decoded, IDSet& out);

// Whether the text holds a number that may not fit a double: a run of 309
// digits, or a digit followed by an exponent, outside strings.
bool ReferenceNumbersNeedValidation(std::string_view text);
// A cheap byte scan that is never false when the walk would find a
// candidate (it may be true when the walk finds none).
bool MayReferenceAnyResourceID(std::string_view text, const IDSet& candidates);

}  // namespace zolvex::locator
