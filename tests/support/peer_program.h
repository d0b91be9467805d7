// Test support for the stand-ins run as programs: the run's CA written where the client reads it.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/test_ca.h"

namespace talvick::test {

// Writes the CA's certificate to FOLDER/ca.pem; false (after saying why) when it can't.
inline bool write_run_ca(TestCa& ca, const std::string& folder, const char* program) {
  std::ofstream out(folder + "/ca.pem");
  out << ca.ca_pem();
  if (!out) std::cerr << program << ": can't write " << folder << "/ca.pem\n";
  return static_cast<bool>(out);
}

// Returns once the test that started the program closes its standard input.
inline void wait_until_stdin_closes() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace talvick::test
