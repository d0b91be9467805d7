// A browser for sign-in tests: python3's urllib loads the address, trusting the run's CA, and
// follows its redirects (to the program's loopback listener); what goes wrong is printed.
#pragma once

#include <cstdlib>
#include <string>

namespace talvick::test {

inline void browse(const std::string& url, const std::string& ca_file) {
  const std::string command =
      "python3 -c 'import sys,ssl,urllib.request\n"
      "ctx=ssl.create_default_context(cafile=sys.argv[2])\n"
      "try: urllib.request.urlopen(sys.argv[1],context=ctx,timeout=10).read()\n"
      "except Exception as e: print(\"browser:\",e,file=sys.stderr)' '" +
      url + "' '" + ca_file + "'";
  (void)std::system(command.c_str());
}

}  // namespace talvick::test
