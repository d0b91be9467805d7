/*
 * Hands the arguments after the program name to netsvc_main and exits with its result.
 */
#include <string>
#include <vector>

#include "netsvc/service.h"

int main(int argc, char** argv) {
  return talvick::netsvc::netsvc_main(std::vector<std::string>(argv + 1, argv + argc));
}
