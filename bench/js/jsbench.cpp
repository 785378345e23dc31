// Runs a script file with the project's interpreter (print() writes a line to standard output); used by
// bench/js/run.sh to compare with other embeddable interpreters.
#include <fstream>
#include <iostream>
#include <sstream>

#include "vyx-harness/js/interp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: jsbench FILE\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream src;
  src << in.rdbuf();
  vyx::js::HostMap host = {
      {"print", [](vyx::js::Interp&, const std::vector<vyx::js::Value>& args) {
         for (size_t i = 0; i < args.size(); ++i) {
           std::cout << (i ? " " : "") << vyx::js::ToString(args[i]);
         }
         std::cout << "\n";
         return base::Result<vyx::js::Value>(vyx::js::Value());
       }}};
  auto interp = vyx::js::New(std::move(host));
  auto r = interp->RunEvalCtx(base::Context::Background(), src.str());
  if (!r) {
    std::cerr << r.error().Message() << "\n";
    return 1;
  }
  return 0;
}
