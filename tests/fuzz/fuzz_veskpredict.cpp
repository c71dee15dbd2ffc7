// veskpredict as a whole on an arbitrary model file and example file: the program's source is compiled
// into this harness with its main renamed, and called as the command line would call it, with every
// file it reads or writes in the scratch folder.
//
// Input: one byte of switches (bit 0: -t 1, bit 1: -e, bit 2: -v 1, bit 3: predictions to standard
// output instead of -o), one byte giving the length of the model text, the model text, and the rest
// as the example file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

int veskpredict_main(int argc, char** argv);

namespace {

using std::string_view_literals::operator""sv;

// Each: the switches and the model's length, the model, the examples.
constexpr std::string_view seeds[] = {
    "\x02\x0d"
    "1.0\n-1.0\n0.5\n"
    "+1 1:1 2:0.5\n-1 2:3\n"sv,
    "\x03\x0e"
    "1 0 0 \n0 1 1 \n"
    "1 1:1\n3 2:1\n7 1:2 2:2\n"sv,
    "\x06\x04"
    "0.5\n"
    "1 \n-1 \n"sv,
    "\x03\x0d"
    "1.0\n-1.0\n0.5\n"
    "+1\t1:1\t2:0.5\n-1 \t2:3\t\n"sv,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_initialize(*argc, *argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned switches = data[0];
  const std::size_t model_size = std::min<std::size_t>(data[1], size - 2);
  const temp_dir& dir = fuzz_scratch();
  const std::string model = dir.write("model.txt", fuzz_text(data + 2, model_size));
  const std::string examples = dir.write("examples.txt", fuzz_text(data + 2 + model_size, size - 2 - model_size));
  const std::string predictions = dir.file("predictions.txt");

  std::vector<std::string> args{"veskpredict", "-t", switches & 1 ? "1" : "0", "-v", switches & 4 ? "1" : "0"};
  if (switches & 2) args.emplace_back("-e");
  if (!(switches & 8)) args.insert(args.end(), {"-o", predictions});
  args.insert(args.end(), {examples, model});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int status = veskpredict_main(static_cast<int>(args.size()), argv.data());
  fuzz_expect(status == 0 || status == 1, "exit status 0 or 1");
  return 0;
}
