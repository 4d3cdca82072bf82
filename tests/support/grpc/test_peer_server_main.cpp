// The test peer server as a program, for tests in another process:
//
//   tavoro-test-peer-server-program
//
// Listens on 127.0.0.1 on a port of the system's choice and prints "listening on {endpoint}".
// Query streams are held until the client cancels them; DbStats answers at once with basis 7,
// 3 datoms, 2 entities and 1 attribute. It then answers the commands of server_control.hpp on
// standard input and stops when the input ends.
#include <exception>
#include <iostream>

#include "server_control.hpp"
#include "tavoro/v1/peer_server.pb.h"
#include "test_peer_server.hpp"

int main() {
  try {
    tavoro::testing::TestPeerServer server;
    server.query({{tavoro::testing::hold()}});
    tavoro::v1::DbStatsResponse stats;
    stats.set_basis_t(7);
    stats.set_datom_count(3);
    stats.set_entity_count(2);
    stats.set_attribute_count(1);
    server.stats({{tavoro::testing::send_reply(stats)}});
    std::cout << "listening on " << server.endpoint() << std::endl;
    tavoro::testing::serve_control(server.server(), std::cin, std::cout);
    server.server().shutdown();
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 1;
  }
  return 0;
}
