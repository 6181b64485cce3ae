/*
 * Maps numeric server error codes to their symbolic names through one constant table and a lookup
 * that scans it, with no state that changes at run time.
 */
#include "testing/mongo/errors.h"

namespace testkit::mongo {

namespace {
struct Name {
  int code;
  std::string_view name;
};
// Order matters only if a code appears twice, since the first match wins. Entries mix constants
// from code:: with bare numbers, and both kinds are matched by value alone. A new code needs a row
// here to get a name.
constexpr Name kNames[] = {
    {1, "InternalError"},
    {code::BadValue, "BadValue"},
    {code::FailedToParse, "FailedToParse"},
    {code::Unauthorized, "Unauthorized"},
    {code::TypeMismatch, "TypeMismatch"},
    {17, "ProtocolError"},
    {code::AuthenticationFailed, "AuthenticationFailed"},
    {code::IllegalOperation, "IllegalOperation"},
    {code::NamespaceNotFound, "NamespaceNotFound"},
    {code::IndexNotFound, "IndexNotFound"},
    {code::PathNotViable, "PathNotViable"},
    {code::ConflictingUpdateOperators, "ConflictingUpdateOperators"},
    {code::CursorNotFound, "CursorNotFound"},
    {code::NamespaceExists, "NamespaceExists"},
    {code::DollarPrefixedFieldName, "DollarPrefixedFieldName"},
    {code::InvalidIdField, "InvalidIdField"},
    {code::NotSingleValueField, "NotSingleValueField"},
    {code::EmptyFieldName, "EmptyFieldName"},
    {code::CommandNotFound, "CommandNotFound"},
    {code::ImmutableField, "ImmutableField"},
    {code::CannotCreateIndex, "CannotCreateIndex"},
    {code::InvalidOptions, "InvalidOptions"},
    {code::InvalidNamespace, "InvalidNamespace"},
    {code::IndexOptionsConflict, "IndexOptionsConflict"},
    {code::IndexKeySpecsConflict, "IndexKeySpecsConflict"},
    {code::CannotIndexParallelArrays, "CannotIndexParallelArrays"},
    {code::NotImplemented, "NotImplemented"},
    {225, "TransactionTooOld"},
    {352, "UnsupportedOpQueryCommand"},
    {code::MechanismUnavailable, "MechanismUnavailable"},
    {code::CannotGrowDocumentInCappedNamespace, "CannotGrowDocumentInCappedNamespace"},
    {code::NotWritablePrimary, "NotWritablePrimary"},
    {code::BSONObjectTooLarge, "BSONObjectTooLarge"},
    {code::DuplicateKey, "DuplicateKey"},
    {code::NotPrimaryNoSecondaryOk, "NotPrimaryNoSecondaryOk"},
};
}  // namespace

// Returns an empty view for a code without a row, so callers can test for empty instead of
// handling an error. For example, 17 gives "ProtocolError". The view refers to a string literal
// and stays valid for the whole run.
std::string_view code_name(int c) {
  for (const auto& n : kNames)
    if (n.code == c) return n.name;
  return {};
}

}  // namespace testkit::mongo
