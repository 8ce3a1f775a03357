// A node's side of the control protocol for end-to-end tests: fresh node
// keys, and a netmap stream read on a thread of its own.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "control.grpc.pb.h"
#include "pkg/base/crypto.h"
#include "pkg/crypto/keys.h"

namespace korvel::e2e {

using namespace std::chrono_literals;

inline std::string NewNodeKey() {
  auto kp = crypto::GenerateKeyPair();
  return Base64Encode(crypto::AsBytes(kp->PublicKey));
}

// Reads a netmap stream on its own thread so the test can wait for the
// next message with a deadline.
class StreamReader {
 public:
  StreamReader(v1::ControlService::Stub& stub, const std::string& token) {
    ctx_.AddMetadata("authorization", "Bearer " + token);
    reader_ = stub.StreamNetmap(&ctx_, {});
    thread_ = std::thread([this] {
      v1::NetmapResponse r;
      while (reader_->Read(&r)) {
        std::lock_guard<std::mutex> l(mu_);
        msgs_.push_back(r);
        cv_.notify_all();
      }
      grpc::Status st = reader_->Finish();
      std::lock_guard<std::mutex> l(mu_);
      status_ = st;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    ctx_.TryCancel();
    thread_.join();
  }
  std::optional<v1::NetmapResponse> Next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, wait, [&] { return !msgs_.empty() || ended_; });
    if (msgs_.empty()) return std::nullopt;
    auto m = msgs_.front();
    msgs_.pop_front();
    return m;
  }
  // Waits for a message satisfying pred, skipping others.
  std::optional<v1::NetmapResponse> WaitFor(const std::function<bool(const v1::NetmapResponse&)>& pred,
                                            std::chrono::milliseconds wait = 8s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
    }
    return std::nullopt;
  }
  std::optional<grpc::Status> Ended(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, wait, [&] { return ended_; });
    if (!ended_) return std::nullopt;
    return status_;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<v1::NetmapResponse>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<v1::NetmapResponse> msgs_;
  bool ended_ = false;
  grpc::Status status_;
};

}  // namespace korvel::e2e
