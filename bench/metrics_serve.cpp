// The metrics endpoint with the benchmark model, for load tests:
//   metrics_serve [resources]
// Prints the port it listens on (127.0.0.1) once the model is stored, and
// serves until its standard input ends.
#include <iostream>
#include <string>
#include <thread>

#include "metrics_model.hpp"
#include "platform/system.hpp"
#include "plugin/prometheus/endpoint.hpp"

namespace prom = zundar::plugin::prometheus;

int main(int argc, char** argv) {
  zundar::platform::init_process();
  const int resources = argc > 1 ? std::stoi(argv[1]) : 1000;
  prom::PrometheusConfig cfg;
  cfg.address =
      zundar::config::LocalAddress::explicit_addr(zundar::net::SocketAddrV4{{{127, 0, 0, 1}}, 0});
  prom::Prometheus endpoint(cfg);

  auto [tx, rx] = zundar::make_channel<zundar::plugin::SharedUpdate>();
  std::thread runner([&endpoint, rx = std::move(rx)]() mutable { endpoint.run(std::move(rx)); });
  for (int r = 0; r < resources; ++r) {
    tx.send(
        std::make_shared<const zundar::velk::PluginUpdate>(zundar::velk::PluginUpdate::ResourceOnly{
            zundar::velk::EventType::Exists, bench_metrics::resource(r)}));
  }
  tx.reset();
  runner.join();
  std::cout << std::get<zundar::net::SocketAddrV4>(endpoint.local_addr()).port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
