// The control service's handlers and the catch-all for unknown methods.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <memory>

#include "pkg/exec/pool.h"
#include "pkg/server/grpc/frame.h"

namespace korvel::server {

struct Services {
  std::unique_ptr<grpc::Service> control;
  std::unique_ptr<grpc::CallbackGenericService> unknown;
};
// Unary handlers run on blocking (the callback thread when null).
Services MakeServices(const Frame& frame, exec::BlockingPool* blocking);

}  // namespace korvel::server
