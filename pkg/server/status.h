// Control-protocol status codes as error sentinels, so handlers return the
// ordinary Error type and the gRPC layer maps it in one place.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace korvel::server::rpc {

enum class Code {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// An error that carries a status code and a client-facing message.
Error Status(Code code, std::string message);
// The same, also matching reason (for callers that must tell this refusal
// from others with the same code without reading its text).
Error Status(Code code, std::string message, const Sentinel& reason);
// The code of an error (walking its causes); kUnknown when it has none.
Code CodeOf(const Error& e);
// The canonical name ("NotFound", "Unauthenticated").
const char* CodeName(Code c);

}  // namespace korvel::server::rpc
