// Every change to node, policy or settings state leaves a writer through
// this one publisher, whichever transport asked for it: the netmap streams
// of every node must hear of it, and sharing events beyond this process is
// then a change in one place.
#pragma once

#include <memory>
#include <string>

#include "pkg/server/notifier/notifier.h"

namespace korvel::server {

class Publisher {
 public:
  explicit Publisher(std::shared_ptr<notifier::Notifier> n) : n_(std::move(n)) {}
  // Called after the change is committed, never inside a transaction.
  void Publish(const char* type, const std::string& payload) const {
    if (n_) n_->Publish({type, payload});
  }
  notifier::Notifier* notifier() const { return n_.get(); }

 private:
  std::shared_ptr<notifier::Notifier> n_;
};

}  // namespace korvel::server
