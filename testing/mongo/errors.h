#pragma once
// Server error codes and the exception that carries one out of command
// processing to the dispatcher, which turns it into an {ok: 0} reply. Wire
// decoding never throws; only the commands built on decoded documents do.

#include <stdexcept>
#include <string>
#include <string_view>

#include "testing/mongo/value.h"

namespace testkit::mongo {

namespace code {
inline constexpr int BadValue = 2;
inline constexpr int HostUnreachable = 6;
inline constexpr int FailedToParse = 9;
inline constexpr int Unauthorized = 13;
inline constexpr int TypeMismatch = 14;
inline constexpr int AuthenticationFailed = 18;
inline constexpr int IllegalOperation = 20;
inline constexpr int NamespaceNotFound = 26;
inline constexpr int IndexNotFound = 27;
inline constexpr int PathNotViable = 28;
inline constexpr int ConflictingUpdateOperators = 40;
inline constexpr int CursorNotFound = 43;
inline constexpr int NamespaceExists = 48;
inline constexpr int DollarPrefixedFieldName = 52;
inline constexpr int InvalidIdField = 53;
inline constexpr int NotSingleValueField = 54;
inline constexpr int EmptyFieldName = 56;
inline constexpr int CommandNotFound = 59;
inline constexpr int ImmutableField = 66;
inline constexpr int CannotCreateIndex = 67;
inline constexpr int InvalidOptions = 72;
inline constexpr int InvalidNamespace = 73;
inline constexpr int IndexOptionsConflict = 85;
inline constexpr int IndexKeySpecsConflict = 86;
inline constexpr int CannotIndexParallelArrays = 171;
inline constexpr int NotImplemented = 238;
inline constexpr int MechanismUnavailable = 334;
inline constexpr int CannotGrowDocumentInCappedNamespace = 10003;
inline constexpr int NotWritablePrimary = 10107;
inline constexpr int BSONObjectTooLarge = 10334;
inline constexpr int DuplicateKey = 11000;
inline constexpr int NotPrimaryNoSecondaryOk = 13435;
inline constexpr int MissingField = 40414;
inline constexpr int UnknownField = 40415;
inline constexpr int InvalidRegex = 51091;
}  // namespace code

// The server's name for a code ("BadValue"); empty when it has none.
std::string_view code_name(int code);

// Immutable after construction.
class CmdError : public std::runtime_error {
 public:
  CmdError(int code, std::string message, Document extra = {})
      : std::runtime_error(std::move(message)), code_(code), extra_(std::move(extra)) {}
  int code() const { return code_; }
  // Fields a write error carries beside code and errmsg (keyPattern, keyValue).
  const Document& extra() const { return extra_; }

 private:
  int code_;
  Document extra_;
};

[[noreturn]] inline void fail(int code, std::string message) { throw CmdError(code, std::move(message)); }

}  // namespace testkit::mongo
