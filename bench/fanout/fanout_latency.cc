// Notification latency between two instances, alone: an event published on
// instance A until it is delivered to a subscriber on instance B, through a
// real PostgreSQL. Both fan-outs run in this process, so one clock times
// both ends; netmap building is not included (control_load measures that).
//
//   fanout_latency --db=DSN [--events=1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/server/fanout/pgfanout.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {
std::string Flag(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return def;
}
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
}  // namespace

int main(int argc, char** argv) {
  const std::string dsn = Flag(argc, argv, "db", "");
  const int events = std::stoi(Flag(argc, argv, "events", "1000"));
  if (dsn.empty()) {
    std::fprintf(stderr, "usage: fanout_latency --db=<PostgreSQL DSN> [--events=N]\n");
    return 2;
  }
  auto localA = std::make_shared<notifier::Notifier>(events + 10);
  auto localB = std::make_shared<notifier::Notifier>(events + 10);
  auto a = fanout::PgFanout::Start({.dsn = dsn, .instanceID = "bench-a"}, localA);
  auto b = fanout::PgFanout::Start({.dsn = dsn, .instanceID = "bench-b"}, localB);
  if (!a || !b) {
    std::fprintf(stderr, "fanout: %s\n", (!a ? a.error() : b.error()).message().c_str());
    return 1;
  }
  localA->SetOutbox([f = a->get()](const notifier::Event& e) { f->Send(e); });
  auto sub = localB->Subscribe("bench");
  std::vector<double> lat;
  for (int i = 0; i < events; ++i) {
    auto start = Clock::now();
    localA->Publish({notifier::kNetmapUpdate, std::to_string(i)});
    while (true) {
      auto e = sub.queue->TryPop();
      if (e && e->Payload == std::to_string(i)) break;
      if (Clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "event %d never arrived\n", i);
        return 1;
      }
      if (!e) std::this_thread::yield();
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf(
      "notification latency, publish on A to delivery on B, %d events one at a time: p50 %.0f us, p99 %.0f "
      "us, max %.0f us\n",
      events, Percentile(lat, 0.5), Percentile(lat, 0.99), Percentile(lat, 1.0));
  return 0;
}
