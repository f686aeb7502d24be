// The headless LAN node of the tests: see lan/node.hpp.
#include <iostream>

#include "lan/node.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  return lan::run_node(std::cin, std::cout);
}
