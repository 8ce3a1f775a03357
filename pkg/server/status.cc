/*
 * Maps status codes to Error values and back. Status tags an error with the sentinel at the code's
 * index in kCodes, and CodeOf recovers the code by finding which kCodes entry an error's sentinel
 * is. Both tables are indexed by the enum's numeric values, so their order must match the enum
 * from kOk = 0 to kUnauthenticated = 16.
 */
#include "pkg/server/status.h"

namespace korvel::server::rpc {

namespace {
const char* const kNames[] = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};
const Sentinel kCodes[] = {Sentinel("ok"),
                           Sentinel("cancelled"),
                           Sentinel("unknown"),
                           Sentinel("invalid argument"),
                           Sentinel("deadline exceeded"),
                           Sentinel("not found"),
                           Sentinel("already exists"),
                           Sentinel("permission denied"),
                           Sentinel("resource exhausted"),
                           Sentinel("failed precondition"),
                           Sentinel("aborted"),
                           Sentinel("out of range"),
                           Sentinel("unimplemented"),
                           Sentinel("internal"),
                           Sentinel("unavailable"),
                           Sentinel("data loss"),
                           Sentinel("unauthenticated")};
}  // namespace

Error Status(Code code, std::string message) {
  return Error::Tagged(kCodes[static_cast<int>(code)], std::move(message));
}

Error Status(Code code, std::string message, const Sentinel& reason) {
  // The reason becomes the cause, so the code sits on the outer error, where CodeOf finds it
  // first.
  return Error::Tagged(kCodes[static_cast<int>(code)], std::move(message), Error(reason));
}

Code CodeOf(const Error& e) {
  for (const Error* p = &e; p && !p->ok(); p = p->cause()) {
    const Sentinel* s = p->sentinel();
    // Matching is by identity, not text: a sentinel counts only if its address lies inside kCodes,
    // and its offset is the code, so &kCodes[5] gives kNotFound; the outermost such error wins.
    if (s >= &kCodes[0] && s <= &kCodes[16]) return static_cast<Code>(s - &kCodes[0]);
  }
  return Code::kUnknown;
}

const char* CodeName(Code c) { return kNames[static_cast<int>(c)]; }

}  // namespace korvel::server::rpc
