#include <cstdio>

#include "keldo/version.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("kel-do %s\n", keldo::base::kProgramVersion);
  return 0;
}
