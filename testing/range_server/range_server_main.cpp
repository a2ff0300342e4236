// Serves files on 127.0.0.1 for the demo and benchmarks:
//   range_server [--tls] [--throttle BYTES_PER_S] [--no-ranges] NAME=HOST_FILE... | --pattern NAME=SIZE
// Prints the base URL (and the CA file with --tls) and runs until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/range_server/range_server.h"

// Exits with 2 for unusable arguments, 1 when the server cannot start or a file cannot be read,
// and 0 once standard input ends.
int main(int argc, char** argv) {
  bool tls = false;
  range_server::Faults faults;
  std::vector<std::pair<std::string, std::string>> files, patterns;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--no-ranges") {
      faults.no_ranges = true;
    } else if (arg == "--throttle" && i + 1 < argc) {
      // ++i consumes the value along with the option. As the last argument, --throttle fails the i
      // + 1 test, reaches the final branch and, having no '=', gets the usage message.
      faults.throttle_bytes_per_second = std::atoll(argv[++i]);
    } else if (arg == "--pattern" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos) return 2;
      patterns.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        std::cerr << "usage: range_server [--tls] [--throttle N] [--no-ranges] NAME=FILE | --pattern NAME=SIZE\n";
        return 2;
      }
      // Only the first '=' splits, so a=/tmp/x=y serves /tmp/x=y as /a.
      files.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
  }
  std::string error;
  auto server = range_server::RangeServer::Start(tls, &error);
  if (!server) {
    std::cerr << "range_server: " << error << "\n";
    return 1;
  }
  server->SetFaults(faults);
  for (const auto& [name, path] : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "range_server: cannot read " << path << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    server->AddFile("/" + name, ss.str());
  }
  for (const auto& [name, size] : patterns) server->AddPatternFile("/" + name, std::atoll(size.c_str()));
  // Printed after the files are added, so a caller that waits for this line can request them at
  // once; endl flushes it through a pipe.
  std::cout << server->Url("/") << std::endl;
  if (tls) std::cout << server->ca_file() << std::endl;
  std::string line;
  // Input lines are dropped; the loop just keeps the process alive until end of file.
  while (std::getline(std::cin, line)) {
  }
  server->Stop();
  return 0;
}
